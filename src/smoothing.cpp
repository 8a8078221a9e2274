// Gaussian kernel and separable Gaussian smoothing.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "internal.hpp"

namespace vasculon {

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

std::int32_t GaussianKernelSize(float sigma) { return TruncateToInt32(6.0f * sigma) | 1; }

GaussianKernel BuildGaussianKernel(float sigma) {
  const std::int32_t kernel_size = GaussianKernelSize(sigma);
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

// Every smoothed value is 0 plus the rounded products w[m] * source of its
// taps in ascending m, divided by the sum of the weights used (kernel_sum in
// the interior). Where a run of consecutive destination elements shares its
// taps, the sums are formed for the whole run one tap at a time, with the
// destination as the accumulator: each element still gets exactly its own
// additions in the same order, and the run vectorises.

// The taps m (an inclusive range) whose source position p - h + m lies on an
// axis of n positions.
struct TapRange {
  std::int64_t first;
  std::int64_t last;
};

TapRange TapsInside(GaussianPassContext const& ctx, std::int64_t n, std::int64_t p) {
  const std::int64_t h = ctx.half_width;
  return {std::max<std::int64_t>(0, h - p),
          std::min<std::int64_t>(ctx.kernel_size - 1, h + n - 1 - p)};
}

// Ascending float sum of the weights of `taps`: the divisor of a border
// position.
float WeightSum(GaussianPassContext const& ctx, TapRange taps) {
  const float* w = ctx.kernel.memptr();
  float sum = 0.0f;
  for (std::int64_t m = taps.first; m <= taps.last; ++m) sum += w[m];
  return sum;
}

void AddTap(float* __restrict out, float weight, const float* __restrict in, std::int64_t count) {
#pragma omp simd
  for (std::int64_t i = 0; i < count; ++i) out[i] += weight * in[i];
}

// out[i], i < count, becomes the smoothed value of position p of a line whose
// position q lies at line[q * stride + i]: a run of `count` lines side by
// side in memory (rows, in the column and slice passes) or of `count`
// consecutive positions of one line (stride 1, in the row pass).
void SmoothRun(const float* line, std::int64_t stride, std::int64_t p, TapRange taps,
               float divisor, float* out, std::int64_t count, GaussianPassContext const& ctx) {
  const float* w = ctx.kernel.memptr();
#pragma omp simd
  for (std::int64_t i = 0; i < count; ++i) out[i] = 0.0f;
  for (std::int64_t m = taps.first; m <= taps.last; ++m)
    AddTap(out, w[m], line + (p - ctx.half_width + m) * stride, count);
#pragma omp simd
  for (std::int64_t i = 0; i < count; ++i) out[i] = out[i] / divisor;
}

// Row pass borders: the positions [a, b) of `kLines` columns that lie
// `stride` apart, each position with its own taps and weight sum
// weight_sums[p - a]. The columns' sums are independent, so they proceed
// side by side.
template <int kLines>
void SmoothRowBorder(const float* line, float* out, std::int64_t stride, std::int64_t n,
                     std::int64_t a, std::int64_t b, const float* weight_sums,
                     GaussianPassContext const& ctx) {
  const float* w = ctx.kernel.memptr();
  const std::int64_t h = ctx.half_width;
  for (std::int64_t p = a; p < b; ++p) {
    const TapRange taps = TapsInside(ctx, n, p);
    float sums[kLines] = {};
    for (std::int64_t m = taps.first; m <= taps.last; ++m)
      for (int c = 0; c < kLines; ++c) sums[c] += w[m] * line[c * stride + p - h + m];
    for (int c = 0; c < kLines; ++c) out[c * stride + p] = sums[c] / weight_sums[p - a];
  }
}

// Pass 1 interior: in each slice of the block, the interior columns, each
// as one run of R rows.
void SmoothColumnsInterior(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, h = ctx.half_width;
  const std::int64_t RC = R * C;
  const TapRange all_taps{0, ctx.kernel_size - 1};
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(ctx.n_slices);
  for (std::int64_t k = block.begin; k < block.end; ++k)
    for (std::int64_t j = h; j < C - h; ++j)
      SmoothRun(src + k * RC, R, j, all_taps, ctx.kernel_sum, dst + j * R + k * RC, R, ctx);
}

// Pass 2 interior: in each slice of the block, the interior rows of every
// column as one run.
void SmoothRowsInterior(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, h = ctx.half_width;
  const std::int64_t RC = R * C;
  const TapRange all_taps{0, ctx.kernel_size - 1};
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(ctx.n_slices);
  if (R <= 2 * h) return;
  for (std::int64_t k = block.begin; k < block.end; ++k)
    for (std::int64_t j = 0; j < C; ++j)
      SmoothRun(src + j * R + k * RC, 1, h, all_taps, ctx.kernel_sum, dst + h + j * R + k * RC,
                R - 2 * h, ctx);
}

// Pass 3 interior: the output slices h .. S-h-1, column by column, each
// column as one run of R rows.
void SmoothSlicesInterior(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, h = ctx.half_width;
  const std::int64_t RC = R * C;
  const TapRange all_taps{0, ctx.kernel_size - 1};
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(ctx.n_slices - 2 * h);
  for (std::int64_t s = block.begin; s < block.end; ++s) {
    const std::int64_t k = h + s;
    for (std::int64_t j = 0; j < C; ++j)
      SmoothRun(src + j * R, RC, k, all_taps, ctx.kernel_sum, dst + j * R + k * RC, R, ctx);
  }
}

// Row-pass border positions whose weight sums are formed together, once for
// all columns.
constexpr std::int64_t kRowBorderChunk = 64;
// Columns whose row-pass borders are computed side by side.
constexpr int kRowBorderLines = 8;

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
  switch (axis) {
    case Axis::kColumns:
      // Left border columns [0, h), then right border columns [n - h, n),
      // each column of a slice as one run of R rows.
      for (const std::int64_t first : {std::int64_t{0}, n - h})
        for (std::int64_t k = 0; k < S; ++k)
          for (std::int64_t p = first; p < first + h; ++p) {
            const TapRange taps = TapsInside(ctx, n, p);
            SmoothRun(src + k * RC, R, p, taps, WeightSum(ctx, taps), dst + p * R + k * RC, R,
                      ctx);
          }
      break;
    case Axis::kRows:
      // Left border rows [a, b) and right border rows [n - h + a, n - h + b)
      // of every column, a chunk of positions at a time.
      for (std::int64_t a = 0; a < h; a += kRowBorderChunk) {
        const std::int64_t b = std::min(h, a + kRowBorderChunk);
        float left_sums[kRowBorderChunk];
        float right_sums[kRowBorderChunk];
        for (std::int64_t p = a; p < b; ++p) {
          left_sums[p - a] = WeightSum(ctx, TapsInside(ctx, n, p));
          right_sums[p - a] = WeightSum(ctx, TapsInside(ctx, n, n - h + p));
        }
        for (std::int64_t k = 0; k < S; ++k) {
          // Columns kRowBorderLines at a time, then the remaining ones singly.
          std::int64_t j = 0;
          for (; j + kRowBorderLines <= C; j += kRowBorderLines) {
            const float* line = src + j * R + k * RC;
            float* out = dst + j * R + k * RC;
            SmoothRowBorder<kRowBorderLines>(line, out, R, n, a, b, left_sums, ctx);
            SmoothRowBorder<kRowBorderLines>(line, out, R, n, n - h + a, n - h + b, right_sums,
                                             ctx);
          }
          for (; j < C; ++j) {
            const float* line = src + j * R + k * RC;
            float* out = dst + j * R + k * RC;
            SmoothRowBorder<1>(line, out, R, n, a, b, left_sums, ctx);
            SmoothRowBorder<1>(line, out, R, n, n - h + a, n - h + b, right_sums, ctx);
          }
        }
      }
      break;
    case Axis::kSlices:
      // Left border slices [0, h), then right border slices [n - h, n),
      // each column of a slice as one run of R rows.
      for (const std::int64_t first : {std::int64_t{0}, n - h})
        for (std::int64_t p = first; p < first + h; ++p) {
          const TapRange taps = TapsInside(ctx, n, p);
          const float weight_sum = WeightSum(ctx, taps);
          for (std::int64_t j = 0; j < C; ++j)
            SmoothRun(src + j * R, RC, p, taps, weight_sum, dst + j * R + p * RC, R, ctx);
        }
      break;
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

  arma::Cube<float> scratch_volume = SizedVolume(input.n_rows, input.n_cols, input.n_slices);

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
    arma::Cube<float> private_input;  // assigned, not copy-constructed: see SizedVolume
    private_input = input;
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
