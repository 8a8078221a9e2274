// What the library's sources share, and the few seams its white-box tests
// use. Nothing here is exported from the shared library.
#ifndef VASCULON_INTERNAL_HPP
#define VASCULON_INTERNAL_HPP

#include <cstddef>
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
// is made empty and then sized here. Large volumes get a huge-page hint.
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

// ---- Eigenvalues (eigenvalues.cpp, eigenvalues_avx2.cpp) -----------------

// How often each branch of the LAPACK path was taken; filled by the traced routine, for tests.
struct EigenPathCounts {
  std::uint64_t matrices = 0;
  std::uint64_t not_finite = 0;          // refused before any arithmetic
  std::uint64_t syevd_scale_up = 0;      // 0 < max|a| < rmin
  std::uint64_t syevd_scale_down = 0;    // max|a| > rmax
  std::uint64_t reflector_skipped = 0;   // a13 == +-0: tau = 0, no rank-2 update
  std::uint64_t slarfg_rescale = 0;      // |beta| < safmin/eps: the rescale loop ran
  std::uint64_t nrm2_small = 0;          // |a13| below snrm2's small threshold
  std::uint64_t nrm2_big = 0;            // |a13| above snrm2's big threshold
  std::uint64_t saxpy_skipped = 0;       // alpha == 0 in the tridiagonalisation's saxpy
  std::uint64_t split_zero = 0;          // an off-diagonal exactly zero at the block split test
  std::uint64_t split_relative = 0;      // an off-diagonal set to zero by the relative split test
  std::uint64_t steqr_scale_up = 0;      // block norm below ssfmin
  std::uint64_t steqr_scale_down = 0;    // block norm above ssfmax
  std::uint64_t ql_blocks = 0;
  std::uint64_t qr_blocks = 0;
  std::uint64_t ql_sweeps = 0;
  std::uint64_t qr_sweeps = 0;
  std::uint64_t slaev2 = 0;
  std::uint64_t slaev2_sum_zero = 0;     // a + c == 0: rt1 = rt/2, rt2 = -rt/2
  std::uint64_t slaev2_diff_equal = 0;   // |a - c| == |2b|: rt = |2b| sqrt(2)
  std::uint64_t slartg_g_zero = 0;       // second operand zero
  std::uint64_t slartg_f_zero = 0;       // first operand zero
  std::uint64_t slartg_plain = 0;
  std::uint64_t slartg_scaled = 0;
  std::uint64_t sort_swaps = 0;
  std::uint64_t iteration_limit = 0;     // ssteqr ran out of its 30 n sweeps

  EigenPathCounts& operator+=(const EigenPathCounts& o);
};

// Ascending eigenvalues of the symmetric 3x3 matrix whose upper triangle `h` (column-major, 9 floats: h[0],
// h[3], h[4], h[6], h[7], h[8]) holds, bit for bit as eig_sym(values, vectors, H) gives them under the reference
// LAPACK. The lower triangle is never read. Returns false, leaving `eigenvalues` unspecified, when the upper
// triangle is not finite or the QL/QR iteration does not converge: the caller then runs eig_sym.
bool SymmetricEigenvalues3(const float* h, float eigenvalues[3]);

// The same routine, also counting into `paths` (which must not be null) the branches it took.
bool SymmetricEigenvalues3Traced(const float* h, float eigenvalues[3], EigenPathCounts* paths);

// Which routine gives the eigenvalues: kAuto picks the fastest vector
// kernel this CPU runs; kScalar, kSse2 and kAvx2 force one (all give the
// same bits); kLapack sends every matrix to eig_sym.
enum class EigenKernel { kAuto, kScalar, kSse2, kAvx2, kLapack };

// The kernel of ordinary calls: kAuto, or kLapack in a build configured
// with VASCULON_OWN_EIGENVALUES=OFF (to reproduce another LAPACK's bits).
#if defined(VASCULON_LAPACK_EIGENVALUES)
constexpr EigenKernel kDefaultEigenKernel = EigenKernel::kLapack;
#else
constexpr EigenKernel kDefaultEigenKernel = EigenKernel::kAuto;
#endif

// True when this CPU can run the given kernel (all but kAvx2 always can).
bool EigenKernelAvailable(EigenKernel kernel);

// The kernel that kAuto selects on this CPU: kAvx2 when the CPU has AVX2, otherwise kSse2.
EigenKernel EigenKernelSelected();

// For n matrices stored contiguously, matrix m at matrices + 9 m (column-major 3x3, as in arma::Mat<float>::
// fixed<3,3>::memptr(); only the upper triangle is read), writes eigenvalues[m] (ascending) and reproduced[m].
// reproduced[m] == false means the values were not written and the caller must run eig_sym for matrix m.
// The vector kernels work on 4 (SSE2) or 8 (AVX2) matrices at a time and finish any lane that leaves the common
// path in SymmetricEigenvalues3; results are identical for every kernel. Forcing kAvx2 on a CPU without AVX2
// is a programming error (check EigenKernelAvailable).
void SymmetricEigenvaluesBatch(const float* matrices, std::size_t n, float (*eigenvalues)[3], bool* reproduced,
                               EigenKernel kernel = EigenKernel::kAuto);

// The ascending eigenvalues the measure uses for n matrices laid out as for
// SymmetricEigenvaluesBatch: the given kernel's, and eig_sym(values,
// vectors, H) for each matrix the kernel does not reproduce (NaN where that
// decomposition fails, with Armadillo's warnings).
void HessianEigenvalues(const float* matrices, std::size_t n, float (*eigenvalues)[3],
                        EigenKernel kernel);

// True when the zero rule is certain to hold for the eigenvalues eig_sym
// would return for this Hessian, so that the measure is +0 without a
// decomposition.
bool ZeroRuleIsCertain(arma::Mat<float>::fixed<3, 3> const& hessian, bool bright_vessels);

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
                          VoxelPath path = VoxelPath::kFast,
                          EigenKernel kernel = kDefaultEigenKernel);

// The measure on eigenvalues as eig_sym returns them (ascending, or NaN).
float VesselnessOfEigenvalues(float e0, float e1, float e2, bool bright_vessels,
                              FrangiCoefficients const& coefficients);

// The whole of ComputeFrangiResponseFromRaw, with the voxel path selectable.
void ComputeFrangiResponse(float const* input, int n_cols, int n_rows, int n_slices,
                           bool bright_vessels, float* response_out, float* scale_out,
                           float sigma_min, float sigma_max, float sigma_step,
                           FrangiCoefficients const& coefficients, VoxelPath path,
                           EigenKernel kernel = kDefaultEigenKernel);

}  // namespace vasculon

#endif  // VASCULON_INTERNAL_HPP
