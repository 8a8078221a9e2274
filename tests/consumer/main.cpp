// Calls each of the four exports once and checks one result of each.
// Exits with 0 when all of them hold.
#include <vasculon.hpp>

#include <cstdio>
#include <vector>

namespace {

int failures = 0;

void Expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "consumer: %s failed\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  // i^2 + 3 j^2 + 5 k^2 + 7 ij: its Hessian is exact.
  arma::Cube<float> volume(4, 4, 4);
  for (arma::uword k = 0; k < 4; ++k)
    for (arma::uword j = 0; j < 4; ++j)
      for (arma::uword i = 0; i < 4; ++i)
        volume(i, j, k) = static_cast<float>(i * i + 3 * j * j + 5 * k * k + 7 * i * j);

  arma::Mat<float>::fixed<3, 3> hessian;
  ComputeLocalHessianMatrix(volume, 1, 2, 1, hessian);
  Expect(hessian(0, 0) == 2.0f && hessian(1, 1) == 6.0f && hessian(2, 2) == 10.0f &&
             hessian(0, 1) == 7.0f && hessian(1, 0) == 7.0f && hessian(0, 2) == 0.0f &&
             hessian(1, 2) == 0.0f,
         "ComputeLocalHessianMatrix");

  std::vector<float> raw(volume.n_elem, -1.0f);
  FromArmadilloToRaw(volume, raw.data());
  Expect(raw[3 + 4 * (2 + 4 * 1)] == volume(3, 2, 1), "FromArmadilloToRaw");

  arma::Cube<float> smoothed(4, 4, 4);
  arma::Cube<float> constant(4, 4, 4);
  constant.fill(2.0f);
  SmoothVolumeWithGaussian(constant, smoothed, 1.0f);
  // Slice views take an OpenMP lock in Armadillo's inline code, so the
  // host's own objects need the OpenMP runtime as well.
  const float centre = smoothed.slice(2)(2, 2);
  Expect(centre > 1.99f && centre < 2.01f, "SmoothVolumeWithGaussian");

  std::vector<float> response(raw.size()), scale(raw.size());
  ComputeFrangiResponseFromRaw(raw.data(), 4, 4, 4, true, response.data(), scale.data(), 1.0f,
                               1.0f, 1.0f, 0.5f, 0.5f, 1.0f);
  Expect(response[0] == 0.0f && scale[0] == 1.0f, "ComputeFrangiResponseFromRaw");

  return failures == 0 ? 0 : 1;
}
