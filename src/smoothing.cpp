// Gaussian kernel, separable Gaussian smoothing, the static block split and
// the copy of a volume into a raw buffer.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "internal.hpp"

namespace vasculon {

Block StaticBlock(std::int64_t n, std::int64_t n_threads, std::int64_t thread) {
  if (n <= 0) return {0, 0};
  const std::int64_t q = n / n_threads;
  const std::int64_t r = n % n_threads;
  if (thread < r) {
    const std::int64_t begin = thread * (q + 1);
    return {begin, begin + q + 1};
  }
  const std::int64_t begin = thread * q + r;
  return {begin, begin + q};
}

Block ThreadBlock(std::int64_t n) {
  return StaticBlock(n, omp_get_num_threads(), omp_get_thread_num());
}

std::int32_t TruncateToInt32(float value) {
  // Every float in [-2^31, 2^31) truncates to a representable int32; the
  // negated test also sends NaN to the sentinel.
  if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

namespace {

// Normal density at x with mean 0 and standard deviation sigma.
float GaussianWeight(float x, float sigma) {
  const float t = (x - 0.0f) / sigma;
  const float q = t * t;
  const float d = 2.5066283f * sigma;  // sqrt(2*pi) in float: 0x40206C99
#if defined(VASCULON_DOUBLE_PRECISION_EXP)
  // Factor, exponential and quotient in double; only the weight is rounded.
  const double e = std::exp(-0.5 * static_cast<double>(q));
  return static_cast<float>(e / static_cast<double>(d));
#else
  const float e = std::exp(-0.5f * q);
  return e / d;
#endif
}

// Kernels of this many points or more are evaluated in a parallel region of
// their own when the caller is not already inside one.
constexpr arma::uword kParallelKernelPoints = 120;
constexpr int kMaxKernelThreads = 10;

void EvaluateWeights(arma::Col<float> const& points, float sigma, arma::Col<float>& density) {
  const float* x = points.memptr();
  float* w = density.memptr();
  const std::int64_t n = static_cast<std::int64_t>(points.n_elem);
  if (points.n_elem >= kParallelKernelPoints && !omp_in_parallel()) {
    const int n_threads = std::min(kMaxKernelThreads, std::max(1, omp_get_max_threads()));
#pragma omp parallel num_threads(n_threads)
    {
      const Block block = ThreadBlock(n);
      for (std::int64_t m = block.begin; m < block.end; ++m) w[m] = GaussianWeight(x[m], sigma);
    }
  } else {
    for (std::int64_t m = 0; m < n; ++m) w[m] = GaussianWeight(x[m], sigma);
  }
}

}  // namespace

GaussianKernel BuildGaussianKernel(float sigma) {
  // Size: 6*sigma truncated toward zero, with the lowest bit set.
  const std::int32_t m = TruncateToInt32(6.0f * sigma);
  const std::int32_t kernel_size = m | 1;
  const std::int32_t half_width = kernel_size / 2;

  GaussianKernel kernel{kernel_size, half_width, arma::Col<float>(), 0.0f};
  {
    // Sample points: the integers -half_width .. half_width. A negative size,
    // taken as an unsigned element count, is refused by Armadillo here.
    const arma::Col<float> points = arma::linspace<arma::Col<float>>(
        static_cast<float>(-half_width), static_cast<float>(half_width),
        static_cast<arma::uword>(kernel_size));

    // Weights: the normal density at each point.
    arma::Col<float> density(points.n_elem, arma::fill::none);
    EvaluateWeights(points, sigma, density);
    kernel.weights = density;
  }

  // Sum: plain left-to-right float accumulation.
  float sum = 0.0f;
  for (arma::uword n = 0; n < kernel.weights.n_elem; ++n) sum += kernel.weights[n];
  kernel.kernel_sum = sum;
  return kernel;
}

namespace {

struct GaussianPassContext {
  arma::Cube<float> const& source;
  arma::Cube<float>& destination;
  arma::Col<float> const& kernel;
  std::int64_t n_rows;
  std::int64_t n_cols;
  std::int64_t n_slices;
  std::int32_t kernel_size;
  std::int32_t half_width;
  float kernel_sum;
};

// Smoothed value at position p of a line of n values spaced `stride` apart,
// using only the taps that fall inside the line, renormalised by their
// weights.
float BorderValue(const float* line, std::int64_t stride, std::int64_t n, std::int64_t p,
                  GaussianPassContext const& ctx) {
  const float* w = ctx.kernel.memptr();
  const std::int64_t h = ctx.half_width;
  const std::int64_t m_first = std::max<std::int64_t>(0, h - p);
  const std::int64_t m_last = std::min<std::int64_t>(ctx.kernel_size - 1, h + n - 1 - p);
  float weight_sum = 0.0f;
  float value_sum = 0.0f;
  for (std::int64_t m = m_first; m <= m_last; ++m) {
    weight_sum += w[m];
    value_sum += line[(p - h + m) * stride] * w[m];
  }
  return value_sum / weight_sum;
}

// Smoothed value at interior position p (all taps inside the line).
float InteriorValue(const float* line, std::int64_t stride, std::int64_t p,
                    GaussianPassContext const& ctx) {
  const float* w = ctx.kernel.memptr();
  const float* first = line + (p - ctx.half_width) * stride;
  float value_sum = 0.0f;
  for (std::int32_t m = 0; m < ctx.kernel_size; ++m) value_sum += w[m] * first[m * stride];
  return value_sum / ctx.kernel_sum;
}

// Pass 1 interior: in each slice of the block, the interior columns.
void SmoothColumnsInterior(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, h = ctx.half_width;
  const std::int64_t RC = R * C;
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(ctx.n_slices);
  for (std::int64_t k = block.begin; k < block.end; ++k)
    for (std::int64_t j = h; j < C - h; ++j)
      for (std::int64_t i = 0; i < R; ++i)
        dst[i + j * R + k * RC] = InteriorValue(src + i + k * RC, R, j, ctx);
}

// Pass 2 interior: in each slice of the block, the interior rows of every
// column.
void SmoothRowsInterior(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, h = ctx.half_width;
  const std::int64_t RC = R * C;
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(ctx.n_slices);
  for (std::int64_t k = block.begin; k < block.end; ++k)
    for (std::int64_t j = 0; j < C; ++j)
      for (std::int64_t i = h; i < R - h; ++i)
        dst[i + j * R + k * RC] = InteriorValue(src + j * R + k * RC, 1, i, ctx);
}

// Pass 3 interior: the output slices h .. S-h-1.
void SmoothSlicesInterior(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, h = ctx.half_width;
  const std::int64_t RC = R * C;
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(ctx.n_slices - 2 * h);
  for (std::int64_t s = block.begin; s < block.end; ++s) {
    const std::int64_t k = h + s;
    for (std::int64_t j = 0; j < C; ++j)
      for (std::int64_t i = 0; i < R; ++i)
        dst[i + j * R + k * RC] = InteriorValue(src + i + j * R, RC, k, ctx);
  }
}

enum class Axis { kColumns, kRows, kSlices };

// One pass along `axis`: copy when the axis is no longer than the half width,
// otherwise both borders serially, then the interior in parallel.
void SmoothPass(Axis axis, GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, S = ctx.n_slices, h = ctx.half_width;
  const std::int64_t RC = R * C;
  const std::int64_t n = axis == Axis::kColumns ? C : axis == Axis::kRows ? R : S;

  // Skip rule: an axis no longer than the half width is copied.
  if (h >= n) {
    ctx.destination = ctx.source;
    return;
  }

  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  // Left border p in [0, h), then right border p in [n - h, n).
  for (const std::int64_t first : {std::int64_t{0}, n - h}) {
    const std::int64_t last = first + h;
    switch (axis) {
      case Axis::kColumns:
        for (std::int64_t k = 0; k < S; ++k)
          for (std::int64_t p = first; p < last; ++p)
            for (std::int64_t i = 0; i < R; ++i)
              dst[i + p * R + k * RC] = BorderValue(src + i + k * RC, R, n, p, ctx);
        break;
      case Axis::kRows:
        for (std::int64_t k = 0; k < S; ++k)
          for (std::int64_t j = 0; j < C; ++j)
            for (std::int64_t p = first; p < last; ++p)
              dst[p + j * R + k * RC] = BorderValue(src + j * R + k * RC, 1, n, p, ctx);
        break;
      case Axis::kSlices:
        for (std::int64_t p = first; p < last; ++p)
          for (std::int64_t j = 0; j < C; ++j)
            for (std::int64_t i = 0; i < R; ++i)
              dst[i + j * R + p * RC] = BorderValue(src + i + j * R, RC, n, p, ctx);
        break;
    }
  }

  // Interior, split over the team by slices.
#pragma omp parallel
  {
    switch (axis) {
      case Axis::kColumns: SmoothColumnsInterior(ctx); break;
      case Axis::kRows: SmoothRowsInterior(ctx); break;
      case Axis::kSlices: SmoothSlicesInterior(ctx); break;
    }
  }
}

// The three passes from `input` into a distinct `output` of the same extents.
void SmoothWithKernel(arma::Cube<float> const& input, arma::Cube<float>& output,
                      GaussianKernel const& kernel) {
  const std::int64_t R = static_cast<std::int64_t>(input.n_rows);
  const std::int64_t C = static_cast<std::int64_t>(input.n_cols);
  const std::int64_t S = static_cast<std::int64_t>(input.n_slices);

  // Pass 1, columns: input into output.
  SmoothPass(Axis::kColumns, {input, output, kernel.weights, R, C, S, kernel.kernel_size,
                              kernel.half_width, kernel.kernel_sum});

  arma::Cube<float> scratch_volume(input.n_rows, input.n_cols, input.n_slices, arma::fill::none);

  // Pass 2, rows: output into scratch_volume.
  SmoothPass(Axis::kRows, {output, scratch_volume, kernel.weights, R, C, S, kernel.kernel_size,
                           kernel.half_width, kernel.kernel_sum});

  // Pass 3, slices: scratch_volume into output.
  SmoothPass(Axis::kSlices, {scratch_volume, output, kernel.weights, R, C, S,
                             kernel.kernel_size, kernel.half_width, kernel.kernel_sum});
}

}  // namespace

}  // namespace vasculon

void SmoothVolumeWithGaussian(arma::Cube<float> const& input, arma::Cube<float>& output,
                              float sigma) {
  const vasculon::GaussianKernel kernel = vasculon::BuildGaussianKernel(sigma);

  // An output that is the input itself is smoothed from a private copy.
  if (&output == &input) {
    const arma::Cube<float> private_input(input);
    vasculon::SmoothWithKernel(private_input, output, kernel);
    return;
  }
  // An output of other extents is first given the input's.
  if (output.n_rows != input.n_rows || output.n_cols != input.n_cols ||
      output.n_slices != input.n_slices) {
    output.set_size(input.n_rows, input.n_cols, input.n_slices);
  }
  vasculon::SmoothWithKernel(input, output, kernel);
}

void FromArmadilloToRaw(arma::Cube<float> const& volume, float* raw) {
  const float* mem = volume.memptr();
  std::copy(mem, mem + volume.n_elem, raw);
}
