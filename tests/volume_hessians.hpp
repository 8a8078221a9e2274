// Hessians as the voxel loop sees them: a volume smoothed by the library's
// SmoothVolumeWithGaussian, optionally times sigma^2, differentiated by
// ComputeLocalHessianMatrix at every interior voxel. For the eigenvalue
// proof and benchmark, which need realistic matrices in bulk.
#ifndef VASCULON_TESTS_VOLUME_HESSIANS_HPP
#define VASCULON_TESTS_VOLUME_HESSIANS_HPP

#include <cstdint>
#include <vector>

#include "../examples/synthetic_volume.hpp"
#include "vasculon.hpp"

namespace volume_hessians {

// The demo's volume of bright tubes on a noisy background.
inline arma::Cube<float> TubeVolume(int n, unsigned seed) {
  const vasculon_demo::SyntheticVolume v = vasculon_demo::MakeSyntheticVolume(n, n, n, seed);
  return arma::Cube<float>(v.voxels.data(), static_cast<arma::uword>(n),
                           static_cast<arma::uword>(n), static_cast<arma::uword>(n));
}

// Uniform noise in [-1, 1) from a small integer generator.
inline arma::Cube<float> NoiseVolume(int n, std::uint64_t seed) {
  arma::Cube<float> v(static_cast<arma::uword>(n), static_cast<arma::uword>(n),
                      static_cast<arma::uword>(n));
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(s >> 40) * 0x1p-23f - 1.0f;
  }
  return v;
}

// Appends the 9 floats (column-major) of the Hessian at every interior voxel
// of `volume` smoothed at sigma, the volume first multiplied by sigma^2 when
// `normalise` is set, as the filter does.
inline void AppendHessians(arma::Cube<float> const& volume, float sigma, bool normalise,
                           std::vector<float>& out) {
  arma::Cube<float> smoothed(volume.n_rows, volume.n_cols, volume.n_slices);
  SmoothVolumeWithGaussian(volume, smoothed, sigma);
  if (normalise) smoothed *= sigma * sigma;
  arma::Mat<float>::fixed<3, 3> h;
  for (arma::uword k = 1; k + 1 < smoothed.n_slices; ++k)
    for (arma::uword j = 1; j + 1 < smoothed.n_cols; ++j)
      for (arma::uword i = 1; i + 1 < smoothed.n_rows; ++i) {
        ComputeLocalHessianMatrix(smoothed, static_cast<int>(i), static_cast<int>(j),
                                  static_cast<int>(k), h);
        out.insert(out.end(), h.memptr(), h.memptr() + 9);
      }
}

}  // namespace volume_hessians

#endif  // VASCULON_TESTS_VOLUME_HESSIANS_HPP
