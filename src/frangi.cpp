// The multi-scale Frangi driver: coefficients, the scale loop, the
// per-scale parallel voxel loop and the per-voxel vesselness.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "internal.hpp"

namespace vasculon {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float Exp(float x) {
#if defined(VASCULON_DOUBLE_PRECISION_EXP)
  return static_cast<float>(std::exp(static_cast<double>(x)));
#else
  return std::exp(x);
#endif
}

// One line on standard output followed by two flushes, the form of every
// progress line and of the closing line.
template <typename... Parts>
void WriteLine(Parts const&... parts) {
  (std::cout << ... << parts) << '\n';
  std::cout.flush();
  std::cout.flush();
}

}  // namespace

FrangiCoefficients FrangiCoefficientsOf(float alpha, float beta, float c) {
  return {-0.5f / (alpha * alpha), -0.5f / (beta * beta), -0.5f / (c * c)};
}

float VesselnessOfEigenvalues(float e0, float e1, float e2, bool bright_vessels,
                              FrangiCoefficients const& coefficients) {
  const float e[3] = {e0, e1, e2};
  const float m[3] = {std::fabs(e0), std::fabs(e1), std::fabs(e2)};

  // Order by magnitude with three strict comparisons (false on NaN).
  const int s = m[0] > m[1] ? 1 : 0;
  const int t = 1 - s;
  int largest = 2, mid = t;
  if (m[t] > m[2]) {
    largest = t;
    mid = 2;
  }
  int smallest = s, middle = mid;
  if (m[s] > m[mid]) {
    smallest = mid;
    middle = s;
  }
  const float lambda1 = e[smallest];
  const float lambda2 = e[middle];
  const float lambda3 = e[largest];

  // Zero rule: wrong polarity of the two larger eigenvalues, or a zero middle
  // one.
  if (bright_vessels ? (lambda2 > 0.0f || lambda3 > 0.0f) : (lambda2 < 0.0f || lambda3 < 0.0f)) {
    return 0.0f;
  }
  if (std::fabs(lambda2) == 0.0f) return 0.0f;

  const float a1 = std::fabs(lambda1);
  const float a2 = std::fabs(lambda2);
  const float a3 = std::fabs(lambda3);
  // Plate-versus-line ratio, blob ratio and structureness.
  const float Ra = a2 / a3;
  const float Rb = a1 / std::sqrt(a2 * a3);
  const float S = std::sqrt((a2 * a2 + a1 * a1) + a3 * a3);
  // The three exponential terms.
  const float E1 = Exp((coefficients.alpha_coefficient * Ra) * Ra);
  const float E2 = Exp((coefficients.beta_coefficient * Rb) * Rb);
  const float E3 = Exp((coefficients.c_coefficient * S) * S);
  // The measure.
  return ((1.0f - E1) * E2) * (1.0f - E3);
}

namespace {

// Whether tr A - 2d exceeds the smallest eigenvalue e0 of the symmetric
// matrix A (its upper triangle given in double), that is, whether
// M = A - (tr A - 2d) I is not positive semidefinite. The real eigenvalues
// of M are all >= 0 exactly when tr M, the sum of its principal 2x2 minors
// and det M are all >= 0, so one negative among them decides it. e0 < tr A
// - 2d is e1 + e2 > 2d, the sum of the two largest eigenvalues.
bool TwoLargestEigenvaluesExceed(double a00, double a11, double a22, double a01, double a02,
                                 double a12, double d) {
  const double trace = (a00 + a11) + a22;
  // tr M = 6d - 2 tr A.
  if (trace > 3.0 * d) return true;
  const double shift = trace - 2.0 * d;
  const double m00 = a00 - shift;
  const double m11 = a11 - shift;
  const double m22 = a22 - shift;
  const double minor01 = m00 * m11 - a01 * a01;
  const double minor02 = m00 * m22 - a02 * a02;
  const double minor12 = m11 * m22 - a12 * a12;
  if ((minor01 + minor02) + minor12 < 0.0) return true;
  const double det = (m00 * minor12 - a01 * (a01 * m22 - a12 * a02)) +
                     a02 * (a01 * a12 - m11 * a02);
  return det < 0.0;
}

// Frobenius norms outside this window take the full path.
constexpr double kMinShortcutNorm = 1e-30;
constexpr double kMaxShortcutNorm = 1e30;

}  // namespace

// Why the shortcut is exact. Let e0 <= e1 <= e2 be the exact eigenvalues of
// H and f0 <= f1 <= f2 the floats the solver returns. Through the magnitude
// ordering (ties keep ascending order) the zero rule gives +0 for bright
// vessels exactly when f1 + f2 >= 0, and for dark ones when f0 + f1 < 0 (or
// f0 = f1 = 0). The solver is backward stable, so each fi lies within
// eps ~ 1e-6 ||H|| of ei (measured: 1.1e-6 max|ei|). The shortcut is taken
// for bright vessels only when e1 + e2 > 2d with d = 1e-4 ||H||_F, so that
// f1 + f2 > 2d - 2 eps > 0 for any floats within eps, in any order; for dark
// ones, the same test on -H, only when e0 + e1 < -2d. Rounding in the double
// test misjudges only a shifted matrix whose smallest eigenvalue is within
// about sqrt(60 u) ||M|| < 5e-7 ||H||_F of 0 (the determinant near a double
// root at 0 is the worst case), which the margin absorbs. Margins down to
// 3e-7 ||H||_F still agree on adversarial test matrices, so 1e-4 leaves a
// headroom of about 300. The norm window keeps the solver clear of overflow
// and of subnormal results, so its error stays relative; any float entry is
// exact in double and no product of three of them leaves the double range.
// A matrix that is not finite or not exactly symmetric takes the full path,
// with whatever the solver and Armadillo make of it, warnings included.
bool ZeroRuleIsCertain(arma::Mat<float>::fixed<3, 3> const& hessian, bool bright_vessels) {
  const float* h = hessian.memptr();
  if (h[1] != h[3] || h[2] != h[6] || h[5] != h[7]) return false;
  const double sign = bright_vessels ? 1.0 : -1.0;
  const double a00 = sign * h[0], a11 = sign * h[4], a22 = sign * h[8];
  const double a01 = sign * h[3], a02 = sign * h[6], a12 = sign * h[7];
  const double norm = std::sqrt(((a00 * a00 + a11 * a11) + a22 * a22) +
                                2.0 * ((a01 * a01 + a02 * a02) + a12 * a12));
  if (!(norm >= kMinShortcutNorm && norm <= kMaxShortcutNorm)) return false;
  return TwoLargestEigenvaluesExceed(a00, a11, a22, a01, a02, a12, 1e-4 * norm);
}

float VesselnessOfHessian(arma::Mat<float>::fixed<3, 3> const& hessian, bool bright_vessels,
                          FrangiCoefficients const& coefficients, VoxelPath path) {
  // Shortcut: the zero rule holds whatever bits the solver would return.
  if (path == VoxelPath::kFast && ZeroRuleIsCertain(hessian, bright_vessels)) return 0.0f;

  // Eigen-decomposition, ascending eigenvalues. Armadillo refuses non-finite
  // matrices and zero-fills fixed-size outputs on failure; a failure means
  // NaN eigenvalues.
  arma::Col<float>::fixed<3> eigenvalues;
  arma::Mat<float>::fixed<3, 3> eigenvectors;
  if (!arma::eig_sym(eigenvalues, eigenvectors, hessian)) eigenvalues.fill(kNaN);

  return VesselnessOfEigenvalues(eigenvalues[0], eigenvalues[1], eigenvalues[2], bright_vessels,
                                 coefficients);
}

namespace {

// Refuses a scale range whose loop would never end: a scale at or below
// sigma_max, followed by a sigma that is neither NaN nor larger, which would
// itself be processed without failing (a sigma <= 0 is copied, a positive
// one needs a kernel). A loop that first meets a sigma no kernel can be
// built for leaves by the kernel's error there, so it is not refused. Walks
// the float sequence exactly as the scale loop will.
void RefuseStalledScaleLoop(float sigma_min, float sigma_max, float sigma_step) {
  for (float sigma = sigma_min; sigma <= sigma_max;) {
    if (sigma > 0.0f && GaussianKernelSize(sigma) < 0) return;
    const float next = sigma + sigma_step;
    if (!std::isnan(next) && !(next > sigma)) {
      const char* message =
          "ComputeFrangiResponseFromRaw(): sigma_step does not advance the scale "
          "from sigma_min to sigma_max";
      ReportError(message);
      throw std::invalid_argument(message);
    }
    sigma = next;
  }
}

// Sets the six faces of `volume` to `value` through Armadillo's row, col and
// slice accessors, whose bounds checks refuse a zero extent: rows first,
// then columns, then slices.
void FillVolumeFaces(arma::Cube<float>& volume, float value) {
  volume.row(0).fill(value);
  volume.row(volume.n_rows - 1).fill(value);
  volume.col(0).fill(value);
  volume.col(volume.n_cols - 1).fill(value);
  volume.slice(0).fill(value);
  volume.slice(volume.n_slices - 1).fill(value);
}

// Refuses extents that hold no voxel with the error the face fill of the
// working volumes gives them, but before anything sized by an extent
// exists: Armadillo gives even an empty volume a table of one pointer per
// slice, 16 GB for 2^31 - 1 slices, and the call would build five of them.
// A negative slice count keeps the copy-in's own refusal, which comes first
// and allocates nothing (the table's length cannot be represented).
void RefuseEmptyVolume(int n_cols, int n_rows, int n_slices) {
  const RawExtents e = WidenExtents(n_cols, n_rows, n_slices);
  if (e.n_rows != 0 && e.n_cols != 0 && e.n_slices != 0) return;
  if (n_slices < 0) SizedVolume(e.n_rows, e.n_cols, e.n_slices);
  // The same zeros, every other extent 1: the same first failing face.
  arma::Cube<float> probe = SizedVolume(std::min<arma::uword>(e.n_rows, 1),
                                        std::min<arma::uword>(e.n_cols, 1),
                                        std::min<arma::uword>(e.n_slices, 1));
  FillVolumeFaces(probe, 0.0f);
}

// What every thread of one scale's parallel region reads.
struct FrangiScaleTask {
  arma::Cube<float> const* input_volume;  // only its extents bound the loops
  arma::Cube<float>* max_response;
  arma::Cube<float>* best_scale;
  arma::Cube<float> const* smoothed;
  arma::Cube<float>* scale_response;
  FrangiCoefficients coefficients;
  float sigma;
  bool bright_vessels;
  VoxelPath path;
};

// Vesselness of voxel (i, j, k) of `smoothed`, stored in scale_response.
void ComputeVoxelVesselness(arma::Cube<float> const& smoothed, bool bright_vessels,
                            arma::Cube<float>& scale_response, int i, int j, int k,
                            FrangiCoefficients const& coefficients, VoxelPath path) {
  arma::Mat<float>::fixed<3, 3> hessian;
  ComputeLocalHessianMatrix(smoothed, i, j, k, hessian);
  scale_response.at(static_cast<arma::uword>(i), static_cast<arma::uword>(j),
                    static_cast<arma::uword>(k)) =
      VesselnessOfHessian(hessian, bright_vessels, coefficients, path);
}

// Body of one scale's parallel region, run by every thread of the team on
// its own contiguous block of interior slices.
void ProcessScaleSlices(FrangiScaleTask const& task) {
  const arma::uword n_rows = task.input_volume->n_rows;
  const arma::uword n_cols = task.input_volume->n_cols;
  const arma::uword n_slices = task.input_volume->n_slices;
  if (n_slices < 3) return;

  // This thread's block of the interior slices 1 .. n_slices-2.
  const Block block = ThreadBlock(static_cast<std::int64_t>(n_slices - 2));
  const arma::uword first = static_cast<arma::uword>(block.begin) + 1;
  const arma::uword last = static_cast<arma::uword>(block.end);

  const float* response = task.scale_response->memptr();
  float* maximum = task.max_response->memptr();
  float* scale = task.best_scale->memptr();
  for (arma::uword k = first; k <= last; ++k) {
    for (arma::uword j = 1; j + 1 < n_cols; ++j) {
      for (arma::uword i = 1; i + 1 < n_rows; ++i) {
        ComputeVoxelVesselness(*task.smoothed, task.bright_vessels, *task.scale_response,
                               static_cast<int>(i), static_cast<int>(j), static_cast<int>(k),
                               task.coefficients, task.path);
        // Keep the strictly larger response and its scale; NaN never wins.
        const arma::uword offset = i + j * n_rows + k * n_rows * n_cols;
        const float v = response[offset];
        if (v > maximum[offset]) {
          maximum[offset] = v;
          scale[offset] = task.sigma;
        }
      }
    }
  }
}

}  // namespace

void ComputeFrangiResponse(float const* input, int n_cols, int n_rows, int n_slices,
                           bool bright_vessels, float* response_out, float* scale_out,
                           float sigma_min, float sigma_max, float sigma_step,
                           FrangiCoefficients const& coefficients, VoxelPath path) {
  RefuseEmptyVolume(n_cols, n_rows, n_slices);

  // Private copy of the input; the only read of `input`.
  const arma::Cube<float> input_volume = CopyRawToVolume(input, n_cols, n_rows, n_slices);
  const arma::uword R = input_volume.n_rows, C = input_volume.n_cols, S = input_volume.n_slices;

  // Working volumes: running maximum -1 inside and 0 on the faces; best scale
  // NaN inside (kept where no scale wins) and sigma_min on the faces.
  arma::Cube<float> max_response = SizedVolume(R, C, S);
  arma::Cube<float> best_scale = SizedVolume(R, C, S);
  arma::Cube<float> smoothed = SizedVolume(R, C, S);
  arma::Cube<float> scale_response = SizedVolume(R, C, S);
  max_response.fill(-1.0f);
  FillVolumeFaces(max_response, 0.0f);
  best_scale.fill(kNaN);
  FillVolumeFaces(best_scale, sigma_min);

  RefuseStalledScaleLoop(sigma_min, sigma_max, sigma_step);

  // One slot per thread for an exception raised inside a region.
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(omp_get_max_threads()));

  for (float sigma = sigma_min; sigma <= sigma_max; sigma += sigma_step) {
    WriteLine("Frangi@scale ", static_cast<double>(sigma));

    // Smoothed (or copied) input, normalised by sigma^2.
    if (sigma > 0.0f) {
      SmoothVolumeWithGaussian(input_volume, smoothed, sigma);
    } else {
      smoothed = input_volume;
    }
    const float factor = sigma * sigma;
    float* values = smoothed.memptr();
    for (arma::uword n = 0; n < smoothed.n_elem; ++n) values[n] = values[n] * factor;

    // Vesselness at every interior voxel, folded into the running maximum.
    // A thread that meets an exception stops its block and parks it; the
    // first one in thread order is rethrown here on the calling thread.
    const FrangiScaleTask task{&input_volume, &max_response,   &best_scale,
                               &smoothed,     &scale_response, coefficients,
                               sigma,         bright_vessels,  path};
#pragma omp parallel
    {
      try {
        ProcessScaleSlices(task);
      } catch (...) {
        failures[static_cast<std::size_t>(omp_get_thread_num())] = std::current_exception();
      }
    }
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  WriteLine("Done");

  // Release the per-scale volumes before the copy-out.
  scale_response.reset();
  smoothed.reset();
  FromArmadilloToRaw(max_response, response_out);
  FromArmadilloToRaw(best_scale, scale_out);
}

}  // namespace vasculon

void ComputeFrangiResponseFromRaw(float* input, int n_cols, int n_rows, int n_slices,
                                  bool bright_vessels, float* response_out, float* scale_out,
                                  float sigma_min, float sigma_max, float sigma_step, float alpha,
                                  float beta, float c) {
  // The Frangi coefficients come first, once per call.
  const vasculon::FrangiCoefficients coefficients = vasculon::FrangiCoefficientsOf(alpha, beta, c);
  vasculon::ComputeFrangiResponse(input, n_cols, n_rows, n_slices, bright_vessels, response_out,
                                  scale_out, sigma_min, sigma_max, sigma_step, coefficients,
                                  vasculon::VoxelPath::kFast);
}
