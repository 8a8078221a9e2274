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

float VesselnessOfHessian(arma::Mat<float>::fixed<3, 3> const& hessian, bool bright_vessels,
                          FrangiCoefficients const& coefficients, VoxelPath path,
                          EigenKernel kernel) {
  // Shortcut: the zero rule holds whatever bits the solver would return.
  if (path == VoxelPath::kFast && ZeroRuleIsCertain(hessian, bright_vessels)) return 0.0f;

  // Eigenvalues, ascending.
  float e[1][3];
  HessianEigenvalues(hessian.memptr(), 1, e, kernel);

  return VesselnessOfEigenvalues(e[0][0], e[0][1], e[0][2], bright_vessels, coefficients);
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
  EigenKernel kernel;
};

// Voxels of one row that wait for their eigenvalues, run as one batch so
// that the vector kernels fill their lanes.
constexpr std::size_t kEigenQueue = 16;

struct EigenQueue {
  float hessians[kEigenQueue][9];   // column-major, as the Hessian's memory
  arma::uword offsets[kEigenQueue];
  float eigenvalues[kEigenQueue][3];
  std::size_t size = 0;
};

// Keeps the strictly larger response and its scale; NaN never wins.
inline void FoldResponse(FrangiScaleTask const& task, arma::uword offset) {
  const float v = task.scale_response->memptr()[offset];
  float* maximum = task.max_response->memptr();
  if (v > maximum[offset]) {
    maximum[offset] = v;
    task.best_scale->memptr()[offset] = task.sigma;
  }
}

// Eigenvalues of the queued voxels, then, voxel by voxel in queue order,
// their measure into scale_response and the running maximum.
void RunEigenQueue(FrangiScaleTask const& task, EigenQueue& queue) {
  if (queue.size == 0) return;
  HessianEigenvalues(&queue.hessians[0][0], queue.size, queue.eigenvalues, task.kernel);
  float* response = task.scale_response->memptr();
  for (std::size_t q = 0; q < queue.size; ++q) {
    const float* e = queue.eigenvalues[q];
    response[queue.offsets[q]] =
        VesselnessOfEigenvalues(e[0], e[1], e[2], task.bright_vessels, task.coefficients);
    FoldResponse(task, queue.offsets[q]);
  }
  queue.size = 0;
}

// Body of one scale's parallel region, run by every thread of the team on
// its own contiguous block of interior slices. Each voxel's Hessian either
// takes the shortcut (response +0) or joins the row's eigenvalue queue; each
// voxel's result is that of the measure on its own Hessian.
void ProcessScaleSlices(FrangiScaleTask const& task) {
  const arma::uword n_rows = task.input_volume->n_rows;
  const arma::uword n_cols = task.input_volume->n_cols;
  const arma::uword n_slices = task.input_volume->n_slices;
  if (n_slices < 3) return;

  // This thread's block of the interior slices 1 .. n_slices-2.
  const Block block = ThreadBlock(static_cast<std::int64_t>(n_slices - 2));
  const arma::uword first = static_cast<arma::uword>(block.begin) + 1;
  const arma::uword last = static_cast<arma::uword>(block.end);

  float* response = task.scale_response->memptr();
  EigenQueue queue;
  arma::Mat<float>::fixed<3, 3> hessian;
  for (arma::uword k = first; k <= last; ++k) {
    for (arma::uword j = 1; j + 1 < n_cols; ++j) {
      for (arma::uword i = 1; i + 1 < n_rows; ++i) {
        const arma::uword offset = i + j * n_rows + k * n_rows * n_cols;
        // Hessian of the scale-normalised smoothed volume.
        ComputeLocalHessianMatrix(*task.smoothed, static_cast<int>(i), static_cast<int>(j),
                                  static_cast<int>(k), hessian);
        // Shortcut: the zero rule holds whatever bits the solver would return.
        if (task.path == VoxelPath::kFast && ZeroRuleIsCertain(hessian, task.bright_vessels)) {
          response[offset] = 0.0f;
          FoldResponse(task, offset);
          continue;
        }
        // Otherwise the voxel waits for its eigenvalues.
        std::copy(hessian.memptr(), hessian.memptr() + 9, queue.hessians[queue.size]);
        queue.offsets[queue.size] = offset;
        if (++queue.size == kEigenQueue) RunEigenQueue(task, queue);
      }
      RunEigenQueue(task, queue);
    }
  }
}

}  // namespace

void ComputeFrangiResponse(float const* input, int n_cols, int n_rows, int n_slices,
                           bool bright_vessels, float* response_out, float* scale_out,
                           float sigma_min, float sigma_max, float sigma_step,
                           FrangiCoefficients const& coefficients, VoxelPath path,
                           EigenKernel kernel) {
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
                               sigma,         bright_vessels,  path,
                               kernel};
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
