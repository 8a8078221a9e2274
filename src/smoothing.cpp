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

// The taps of position p on an axis of n positions and the divisor of its
// sum: every tap and kernel_sum in the interior; at a border position the
// taps inside the axis and the ascending sum of their weights.
struct PositionTaps {
  TapRange taps;
  float divisor;
};

PositionTaps TapsAt(GaussianPassContext const& ctx, std::int64_t n, std::int64_t p) {
  const std::int64_t h = ctx.half_width;
  if (p >= h && p < n - h) return {{0, ctx.kernel_size - 1}, ctx.kernel_sum};
  const TapRange taps = TapsInside(ctx, n, p);
  return {taps, WeightSum(ctx, taps)};
}

// Row pass borders: the positions [a, b) of `kLines` columns that lie
// `stride` apart. A border position's sum is one chain of additions, so the
// columns' independent chains proceed side by side.
template <int kLines>
void SmoothRowBorder(const float* line, float* out, std::int64_t stride, std::int64_t n,
                     std::int64_t a, std::int64_t b, GaussianPassContext const& ctx) {
  const float* w = ctx.kernel.memptr();
  const std::int64_t h = ctx.half_width;
  for (std::int64_t p = a; p < b; ++p) {
    const PositionTaps t = TapsAt(ctx, n, p);
    float sums[kLines] = {};
    for (std::int64_t m = t.taps.first; m <= t.taps.last; ++m)
      for (int c = 0; c < kLines; ++c) sums[c] += w[m] * line[c * stride + p - h + m];
    for (int c = 0; c < kLines; ++c) out[c * stride + p] = sums[c] / t.divisor;
  }
}

// Columns whose row-pass borders are computed side by side.
constexpr int kRowBorderLines = 8;

// Each pass splits the slices over the team by the static block rule, and a
// thread computes every element of its slices, borders included: the work
// and the first writes to a fresh destination's pages are spread evenly, and
// no element depends on which thread computes it.

// Pass 1, columns: in each slice of the block, every column from the left
// border to the right border, each as one run of R rows.
void SmoothColumns(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols;
  const std::int64_t RC = R * C;
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(ctx.n_slices);
  for (std::int64_t k = block.begin; k < block.end; ++k)
    for (std::int64_t j = 0; j < C; ++j) {
      const PositionTaps t = TapsAt(ctx, C, j);
      SmoothRun(src + k * RC, R, j, t.taps, t.divisor, dst + j * R + k * RC, R, ctx);
    }
}

// Pass 2, rows: in each slice of the block, the interior rows of every column
// as one run, then the border rows of the columns, kRowBorderLines at a time
// and the remaining ones singly.
void SmoothRows(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, h = ctx.half_width;
  const std::int64_t RC = R * C;
  const TapRange all_taps{0, ctx.kernel_size - 1};
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(ctx.n_slices);
  for (std::int64_t k = block.begin; k < block.end; ++k) {
    // Interior: rows h .. R-h-1.
    if (R > 2 * h)
      for (std::int64_t j = 0; j < C; ++j)
        SmoothRun(src + j * R + k * RC, 1, h, all_taps, ctx.kernel_sum,
                  dst + h + j * R + k * RC, R - 2 * h, ctx);
    // Borders: rows [0, h) and [R - h, R), which overlap when R < 2h.
    std::int64_t j = 0;
    for (; j + kRowBorderLines <= C; j += kRowBorderLines) {
      const float* line = src + j * R + k * RC;
      float* out = dst + j * R + k * RC;
      SmoothRowBorder<kRowBorderLines>(line, out, R, R, 0, h, ctx);
      SmoothRowBorder<kRowBorderLines>(line, out, R, R, R - h, R, ctx);
    }
    for (; j < C; ++j) {
      const float* line = src + j * R + k * RC;
      float* out = dst + j * R + k * RC;
      SmoothRowBorder<1>(line, out, R, R, 0, h, ctx);
      SmoothRowBorder<1>(line, out, R, R, R - h, R, ctx);
    }
  }
}

// Elements of a slice's row of columns taken together in the slice pass.
constexpr std::int64_t kSliceTileElements = 4096;

// Pass 3, slices: a tile of whole columns at a time, each output slice of the
// block, border or interior, as one run of the tile's elements. Consecutive
// output slices of a tile share all but one of their source tiles, which so
// stay in cache.
void SmoothSlices(GaussianPassContext const& ctx) {
  const std::int64_t R = ctx.n_rows, C = ctx.n_cols, S = ctx.n_slices;
  const std::int64_t RC = R * C;
  // At least one column, also when the columns are longer than a tile or empty.
  const std::int64_t tile_columns =
      std::max<std::int64_t>(1, kSliceTileElements / std::max<std::int64_t>(1, R));
  const float* src = ctx.source.memptr();
  float* dst = ctx.destination.memptr();
  const Block block = ThreadBlock(S);
  for (std::int64_t j = 0; j < C; j += tile_columns) {
    const std::int64_t count = std::min(tile_columns, C - j) * R;
    for (std::int64_t k = block.begin; k < block.end; ++k) {
      const PositionTaps t = TapsAt(ctx, S, k);
      SmoothRun(src + j * R, RC, k, t.taps, t.divisor, dst + j * R + k * RC, count, ctx);
    }
  }
}

enum class Axis { kColumns, kRows, kSlices };

// One pass along `axis`: a copy when the axis is no longer than the half
// width, otherwise one parallel region over the slices.
void SmoothPass(Axis axis, GaussianPassContext const& ctx) {
  const std::int64_t n = axis == Axis::kColumns ? ctx.n_cols
                         : axis == Axis::kRows  ? ctx.n_rows
                                                : ctx.n_slices;

  // Skip rule: an axis no longer than the half width is copied.
  if (ctx.half_width >= n) {
    ctx.destination = ctx.source;
    return;
  }

  // Borders and interior, split over the team by slices.
#pragma omp parallel
  {
    switch (axis) {
      case Axis::kColumns: SmoothColumns(ctx); break;
      case Axis::kRows: SmoothRows(ctx); break;
      case Axis::kSlices: SmoothSlices(ctx); break;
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

  // Scratch volume, uninitialised: the row pass first writes each of its
  // pages on the thread that owns those slices.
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
