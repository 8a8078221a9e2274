// Local Hessian by central finite differences.
#include <cstdint>

#include "internal.hpp"

void ComputeLocalHessianMatrix(arma::Cube<float> const& volume, int i, int j, int k,
                               arma::Mat<float>::fixed<3, 3>& hessian) {
  // Offsets in 64 bits: R between columns, S between slices.
  const std::int64_t R = static_cast<std::int64_t>(volume.n_rows);
  const std::int64_t S = static_cast<std::int64_t>(volume.n_elem_slice);
  const std::int64_t b = static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) * R +
                         static_cast<std::int64_t>(k) * S;
  const float* p = volume.memptr();

  // Twice the centre, shared by the three diagonal terms.
  const float t = p[b] + p[b];

  // Second derivatives along each axis: (back - 2*centre) + forward.
  const float h00 = (p[b - 1] - t) + p[b + 1];
  const float h11 = (p[b - R] - t) + p[b + R];
  const float h22 = (p[b - S] - t) + p[b + S];

  // Mixed derivatives: (back-back + forward-forward) minus the two crossed
  // neighbours (lower axis forward first), scaled last.
  const float h01 = (((p[b - R - 1] + p[b + R + 1]) - p[b - R + 1]) - p[b + R - 1]) * 0.25f;
  const float h02 = (((p[b - S - 1] + p[b + S + 1]) - p[b - S + 1]) - p[b + S - 1]) * 0.25f;
  const float h12 = (((p[b - S - R] + p[b + S + R]) - p[b - S + R]) - p[b + S - R]) * 0.25f;

  // Each mixed value is stored in both places, so the matrix is exactly
  // symmetric.
  float* h = hessian.memptr();
  h[0] = h00;
  h[1] = h01;
  h[2] = h02;
  h[3] = h01;
  h[4] = h11;
  h[5] = h12;
  h[6] = h02;
  h[7] = h12;
  h[8] = h22;
}
