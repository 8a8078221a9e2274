// Internal pieces shared by the library's sources and its white-box tests.
// Nothing here is exported from the shared library.
#ifndef VASCULON_INTERNAL_HPP
#define VASCULON_INTERNAL_HPP

#include <cstdint>

#include "vasculon.hpp"

namespace vasculon {

// One thread's share of N iterations split statically among T threads:
// contiguous blocks in thread order, the first N mod T threads taking one
// extra iteration. Every parallel loop of the library divides its work by
// this rule.
struct Block {
  std::int64_t begin;
  std::int64_t end;  // one past the last; begin == end when empty
};
Block StaticBlock(std::int64_t n, std::int64_t n_threads, std::int64_t thread);
// The calling thread's block of n iterations in the current OpenMP team.
Block ThreadBlock(std::int64_t n);

// ---- Volumes and raw buffers ----------------------------------------------------------

// A volume of the given extents, elements uninitialised, with Armadillo's
// size checks and messages. Armadillo's sizing constructors leak the element
// storage when the slice table that follows it cannot be allocated (the
// half-built volume is never destroyed), so every volume the library creates
// is made empty and then sized here.
arma::Cube<float> SizedVolume(arma::uword n_rows, arma::uword n_cols, arma::uword n_slices);

// The library's private copy of a caller's raw buffer: n_rows = the third
// argument, n_cols = the second, n_slices = the fourth, each widened by sign
// extension. Throws Armadillo's size and memory errors, and refuses extents
// whose exact product reaches 2^64 the same way.
arma::Cube<float> CopyRawToVolume(const float* input, int n_cols, int n_rows, int n_slices);

// ---- Gaussian kernel ------------------------------------------------------

// 6*sigma truncated toward zero; NaN, infinities and values outside the
// int32 range give INT32_MIN.
std::int32_t TruncateToInt32(float value);

struct GaussianKernel {
  std::int32_t kernel_size;  // odd: 2*half_width + 1
  std::int32_t half_width;
  arma::Col<float> weights;  // weights[m] belongs to offset m - half_width
  float kernel_sum;          // left-to-right float sum of the weights
};

// Throws std::logic_error (Armadillo's "requested size is too large") when
// sigma gives a negative kernel size.
GaussianKernel BuildGaussianKernel(float sigma);

// ---- Per-voxel vesselness and the per-scale loop --------------------------

struct FrangiCoefficients {
  float alpha_coefficient;
  float beta_coefficient;
  float c_coefficient;
};

// Which way ComputeVoxelVesselness may decide a voxel. kFast skips the
// eigen-decomposition where the zero rule is certain to hold; kFull always
// decomposes. Both give the same bits.
enum class VoxelPath { kFast, kFull };

void ComputeVoxelVesselness(arma::Cube<float> const& smoothed, bool bright_vessels,
                            arma::Cube<float>& scale_response, int i, int j, int k,
                            float alpha_coefficient, float beta_coefficient,
                            float c_coefficient, VoxelPath path = VoxelPath::kFast);

// The Frangi measure of one Hessian (the part of ComputeVoxelVesselness
// after the Hessian is formed).
float VesselnessOfHessian(arma::Mat<float>::fixed<3, 3> const& hessian,
                          bool bright_vessels, FrangiCoefficients const& coefficients,
                          VoxelPath path = VoxelPath::kFast);

// The measure on eigenvalues as eig_sym returns them (ascending, or NaN).
float VesselnessOfEigenvalues(float e0, float e1, float e2, bool bright_vessels,
                              FrangiCoefficients const& coefficients);

// True when the zero rule is certain to hold for the eigenvalues eig_sym
// would return for this Hessian, so that the measure is +0 without a
// decomposition.
bool ZeroRuleIsCertain(arma::Mat<float>::fixed<3, 3> const& hessian, bool bright_vessels);

struct FrangiScaleTask {
  arma::Cube<float> const* input_volume;
  arma::Cube<float>* max_response;
  arma::Cube<float>* best_scale;
  arma::Cube<float> const* smoothed;
  arma::Cube<float>* scale_response;
  float alpha_coefficient;
  float beta_coefficient;
  float c_coefficient;
  float sigma;
  bool bright_vessels;
  VoxelPath path;
};

// Body of one scale's parallel region; run by every thread of the team.
void ProcessScaleSlices(FrangiScaleTask const& task);

// Sets the six faces of `volume` to `value` through Armadillo's row, col and
// slice accessors (whose bounds checks reject a zero extent).
void FillVolumeFaces(arma::Cube<float>& volume, float value);

// The whole of ComputeFrangiResponseFromRaw, with the voxel path selectable.
void ComputeFrangiResponse(float const* input, int n_cols, int n_rows, int n_slices,
                           bool bright_vessels, float* response_out, float* scale_out,
                           float sigma_min, float sigma_max, float sigma_step,
                           float alpha, float beta, float c, VoxelPath path);

}  // namespace vasculon

#endif  // VASCULON_INTERNAL_HPP
