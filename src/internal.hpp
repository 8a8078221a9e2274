// What the library's sources share, and the few seams its white-box tests
// use. Nothing here is exported from the shared library.
#ifndef VASCULON_INTERNAL_HPP
#define VASCULON_INTERNAL_HPP

#include <cstdint>

#include "vasculon.hpp"

namespace vasculon {

// ---- Volumes (volumes.cpp) ------------------------------------------------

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

// Writes "\nerror: <message>" to standard error, as Armadillo does before it
// throws, so that the library's own refusals look like Armadillo's.
void ReportError(const char* message);

// A volume of the given extents, elements uninitialised, with Armadillo's
// size checks and messages. Armadillo's sizing constructors leak the element
// storage when the slice table that follows it cannot be allocated (the
// half-built volume is never destroyed), so every volume the library creates
// is made empty and then sized here.
arma::Cube<float> SizedVolume(arma::uword n_rows, arma::uword n_cols, arma::uword n_slices);

// The int extents of a raw buffer, widened by sign extension.
struct RawExtents {
  arma::uword n_rows;
  arma::uword n_cols;
  arma::uword n_slices;
};
RawExtents WidenExtents(int n_cols, int n_rows, int n_slices);

// The library's private copy of a caller's raw buffer: n_rows = the third
// argument, n_cols = the second, n_slices = the fourth. Throws Armadillo's
// size and memory errors, and refuses extents whose exact product reaches
// 2^64 the same way.
arma::Cube<float> CopyRawToVolume(const float* input, int n_cols, int n_rows, int n_slices);

// ---- Gaussian kernel (smoothing.cpp) --------------------------------------

// 6*sigma truncated toward zero; NaN, infinities and values outside the
// int32 range give INT32_MIN.
std::int32_t TruncateToInt32(float value);

// The kernel's tap count for sigma: 6*sigma truncated, lowest bit set.
// Negative when no kernel can be built for sigma.
std::int32_t GaussianKernelSize(float sigma);

struct GaussianKernel {
  std::int32_t kernel_size;  // odd: 2*half_width + 1
  std::int32_t half_width;
  arma::Col<float> weights;  // weights[m] belongs to offset m - half_width
  float kernel_sum;          // left-to-right float sum of the weights
};

// Throws std::logic_error (Armadillo's "requested size is too large") when
// sigma gives a negative kernel size.
GaussianKernel BuildGaussianKernel(float sigma);

// ---- The measure and the driver (frangi.cpp) ------------------------------

struct FrangiCoefficients {
  float alpha_coefficient;
  float beta_coefficient;
  float c_coefficient;
};

// -0.5 / (p * p) for each parameter, in float.
FrangiCoefficients FrangiCoefficientsOf(float alpha, float beta, float c);

// Which way a voxel may be decided. kFast skips the eigen-decomposition
// where the zero rule is certain to hold; kFull always decomposes. Both give
// the same bits.
enum class VoxelPath { kFast, kFull };

// The measure of one Hessian: eigenvalues, magnitude order, zero rule,
// Frangi terms.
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

// The whole of ComputeFrangiResponseFromRaw, with the voxel path selectable.
void ComputeFrangiResponse(float const* input, int n_cols, int n_rows, int n_slices,
                           bool bright_vessels, float* response_out, float* scale_out,
                           float sigma_min, float sigma_max, float sigma_step,
                           FrangiCoefficients const& coefficients, VoxelPath path);

}  // namespace vasculon

#endif  // VASCULON_INTERNAL_HPP
