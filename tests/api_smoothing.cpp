// SmoothVolumeWithGaussian as a host calls it.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vasculon.hpp"
#include "float_bits.hpp"

namespace {

using Volume = arma::Cube<float>;

Volume RandomVolume(arma::uword rows, arma::uword cols, arma::uword slices, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  Volume volume(rows, cols, slices);
  for (arma::uword n = 0; n < volume.n_elem; ++n) volume[n] = value(generator);
  return volume;
}

// SameBits of float_bits.hpp, saying where the volumes differ.
testing::AssertionResult SameBits(Volume const& actual, Volume const& expected) {
  if (actual.n_rows != expected.n_rows || actual.n_cols != expected.n_cols ||
      actual.n_slices != expected.n_slices)
    return testing::AssertionFailure()
           << "extents " << actual.n_rows << "x" << actual.n_cols << "x" << actual.n_slices
           << " instead of " << expected.n_rows << "x" << expected.n_cols << "x"
           << expected.n_slices;
  for (arma::uword n = 0; n < actual.n_elem; ++n)
    if (!::SameBits(actual[n], expected[n]))
      return testing::AssertionFailure() << "element " << n << ": " << actual[n] << " instead of "
                                         << expected[n];
  return testing::AssertionSuccess();
}

Volume Smoothed(Volume const& input, float sigma) {
  Volume output(input.n_rows, input.n_cols, input.n_slices, arma::fill::zeros);
  SmoothVolumeWithGaussian(input, output, sigma);
  return output;
}

// ---- Reference smoothing, written out from the rules ------------------------

struct Kernel {
  std::int64_t half_width;
  std::vector<float> weights;
  float sum;
};

// The normal density at the integer offsets, in this build's arithmetic.
Kernel ReferenceKernel(float sigma) {
  const std::int32_t size = static_cast<std::int32_t>(6.0f * sigma) | 1;
  Kernel kernel{size / 2, {}, 0.0f};
  for (std::int32_t m = 0; m < size; ++m) {
    const float t = (static_cast<float>(m - size / 2) - 0.0f) / sigma;
    const float q = t * t;
    const float d = 2.5066283f * sigma;
#if defined(VASCULON_DOUBLE_PRECISION_EXP)
    const float w = static_cast<float>(std::exp(-0.5 * static_cast<double>(q)) /
                                       static_cast<double>(d));
#else
    const float w = ::expf(-0.5f * q) / d;
#endif
    kernel.weights.push_back(w);
    kernel.sum += w;
  }
  return kernel;
}

// Element at position p along `axis` of the line through (i, j, k).
float& At(Volume& v, int axis, arma::uword i, arma::uword j, arma::uword k, std::int64_t p) {
  const arma::uword q = static_cast<arma::uword>(p);
  return axis == 0 ? v(q, j, k) : axis == 1 ? v(i, q, k) : v(i, j, q);
}

// One pass along `axis` (0 rows, 1 columns, 2 slices): the identity when the
// axis is no longer than the half width; otherwise each position p of a line
// is the ascending sum of w[m] * source[p - h + m], divided by the kernel sum
// in the interior, and by the sum of the weights it used near either end.
Volume ReferencePass(Volume source, int axis, Kernel const& kernel) {
  const std::int64_t extents[3] = {static_cast<std::int64_t>(source.n_rows),
                                   static_cast<std::int64_t>(source.n_cols),
                                   static_cast<std::int64_t>(source.n_slices)};
  const std::int64_t n = extents[axis], h = kernel.half_width;
  if (h >= n) return source;
  Volume destination(source.n_rows, source.n_cols, source.n_slices);
  for (arma::uword k = 0; k < source.n_slices; ++k)
    for (arma::uword j = 0; j < source.n_cols; ++j)
      for (arma::uword i = 0; i < source.n_rows; ++i) {
        const std::int64_t p = axis == 0 ? i : axis == 1 ? j : k;
        float value_sum = 0.0f;
        float weight_sum = 0.0f;
        for (std::int64_t m = 0; m <= 2 * h; ++m) {
          const std::int64_t at = p - h + m;
          if (at < 0 || at >= n) continue;
          const float w = kernel.weights[static_cast<std::size_t>(m)];
          weight_sum += w;
          value_sum += w * At(source, axis, i, j, k, at);
        }
        const bool border = p < h || p >= n - h;
        At(destination, axis, i, j, k, p) = value_sum / (border ? weight_sum : kernel.sum);
      }
  return destination;
}

Volume ReferenceSmoothed(Volume const& input, float sigma) {
  const Kernel kernel = ReferenceKernel(sigma);
  return ReferencePass(ReferencePass(ReferencePass(input, 1, kernel), 0, kernel), 2, kernel);
}

// Runs `body` with the OpenMP default team size set to `threads`.
template <typename Body>
void WithThreads(int threads, Body body) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(saved);
}

// ---- Tests -------------------------------------------------------------------

// Bit for bit against the reference, on shapes whose axes are copied (n <= h),
// all border (h < n < 2h), exactly two borders (n = 2h), one interior
// position (2h + 1) and longer; the input stays as it was.
TEST(SmoothVolumeWithGaussian, MatchesTheReferenceBitForBit) {
  struct Case {
    float sigma;
    arma::uword rows, cols, slices;
  };
  const Case cases[] = {
      {1.0f, 7, 5, 6},    {1.0f, 4, 12, 3},  {1.0f, 6, 1, 5},    {1.0f, 12, 6, 4},
      {1.0f, 2, 3, 1},    {1.0f, 13, 11, 9}, {0.6f, 3, 2, 4},    {0.6f, 1, 1, 1},
      {1.5f, 9, 8, 17},   {2.0f, 12, 25, 7}, {2.0f, 13, 8, 30},  {3.3f, 21, 40, 20},
      {4.0f, 33, 24, 26}, {0.25f, 5, 4, 3},  {1.2f, 37, 29, 23},  {1.7f, 45, 38, 33},
      {22.0f, 140, 3, 2}, {22.0f, 100, 5, 1}, {22.0f, 2, 3, 150},
  };
  int case_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << ", " << c.rows << "x" << c.cols
                                    << "x" << c.slices);
    const Volume input = RandomVolume(c.rows, c.cols, c.slices, 100 + case_number++);
    const Volume before = input;
    const Volume output = Smoothed(input, c.sigma);
    EXPECT_TRUE(SameBits(output, ReferenceSmoothed(input, c.sigma)));
    EXPECT_TRUE(SameBits(input, before));
  }
}

// Random shapes, sigmas and thread counts, with values whose products
// overflow or underflow, and infinities.
TEST(SmoothVolumeWithGaussian, MatchesTheReferenceOnRandomVolumes) {
  std::mt19937 generator(2024);
  const float sigmas[] = {0.3f, 0.5f, 0.8f, 1.0f, 1.4f, 2.0f, 2.6f, 3.0f, 5.0f};
  const float specials[] = {3e38f, -3e38f, 1e-44f, -0.0f, std::numeric_limits<float>::infinity()};
  const int saved_threads = omp_get_max_threads();
  for (int trial = 0; trial < 40; ++trial) {
    auto extent = [&] { return static_cast<arma::uword>(1 + generator() % 31); };
    const arma::uword rows = extent(), cols = extent(), slices = extent();
    const float sigma = sigmas[generator() % (sizeof sigmas / sizeof *sigmas)];
    Volume input = RandomVolume(rows, cols, slices, 1000 + trial);
    for (arma::uword n = 0; n < input.n_elem; ++n)
      if (generator() % 200 == 0) input[n] = specials[generator() % 5];
    omp_set_num_threads(1 + static_cast<int>(generator() % 12));
    EXPECT_TRUE(SameBits(Smoothed(input, sigma), ReferenceSmoothed(input, sigma)))
        << "sigma " << sigma << ", " << rows << "x" << cols << "x" << slices;
  }
  omp_set_num_threads(saved_threads);
}

TEST(SmoothVolumeWithGaussian, SameBitsWithOneThreadAndMany) {
  const Volume input = RandomVolume(37, 23, 29, 7);
  for (const float sigma : {0.7f, 1.5f, 2.0f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    Volume serial;
    WithThreads(1, [&] { serial = Smoothed(input, sigma); });
    for (const int threads : {2, 3, 7, 16, 40}) {
      Volume parallel;
      WithThreads(threads, [&] { parallel = Smoothed(input, sigma); });
      EXPECT_TRUE(SameBits(parallel, serial)) << threads << " threads";
    }
  }
}

// Each team splits every pass by slices, borders included, so the blocks
// start and end at border and interior positions alike. Axes of h + 1 and
// 2h + 1 positions (borders only; one interior position), slice counts that
// leave blocks of unequal length, column counts that are no multiple of 8 and
// rows long enough that a slice-pass tile leaves a partial one.
TEST(SmoothVolumeWithGaussian, MatchesTheReferenceOnEveryTeamSize) {
  struct Case {
    float sigma;  // half width: 1.0 -> 3, 1.5 -> 4, 2.0 -> 6, 4.0 -> 12
    arma::uword rows, cols, slices;
  };
  const Case cases[] = {
      {1.5f, 5, 5, 5},     {1.5f, 9, 9, 9},    {1.5f, 9, 17, 5},  {2.0f, 13, 7, 29},
      {2.0f, 7, 13, 13},   {2.0f, 301, 20, 13}, {1.0f, 4100, 3, 7}, {4.0f, 25, 26, 37},
  };
  int case_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << ", " << c.rows << "x" << c.cols
                                    << "x" << c.slices);
    const Volume input = RandomVolume(c.rows, c.cols, c.slices, 300 + case_number++);
    const Volume expected = ReferenceSmoothed(input, c.sigma);
    for (const int threads : {1, 2, 3, 8, omp_get_max_threads()}) {
      Volume output;
      WithThreads(threads, [&] { output = Smoothed(input, c.sigma); });
      EXPECT_TRUE(SameBits(output, expected)) << threads << " threads";
    }
  }
}

TEST(SmoothVolumeWithGaussian, ConstantVolumeStaysConstant) {
  const float value = 3.25f;
  for (const float sigma : {0.5f, 1.0f, 2.0f, 4.0f}) {
    const Volume input(11, 9, 13, arma::fill::value(value));
    const Volume output = Smoothed(input, sigma);
    for (arma::uword n = 0; n < output.n_elem; ++n)
      ASSERT_NEAR(output[n], value, 4e-6f * value) << "sigma " << sigma << " element " << n;
  }
}

// An impulse at least 2h from every face spreads into the product of the
// three normalised one-dimensional kernels and nowhere else.
TEST(SmoothVolumeWithGaussian, ImpulseGivesTheSeparableProduct) {
  const float sigma = 1.5f, v = 10.0f;
  const Kernel kernel = ReferenceKernel(sigma);
  const std::int64_t h = kernel.half_width;
  ASSERT_EQ(h, 4);
  const arma::uword i0 = 8, j0 = 8, k0 = 9;
  Volume input(18, 17, 19, arma::fill::zeros);
  input(i0, j0, k0) = v;
  const Volume output = Smoothed(input, sigma);
  auto normalised = [&](std::int64_t offset) {
    return kernel.weights[static_cast<std::size_t>(h - offset)] / kernel.sum;
  };
  for (arma::uword k = 0; k < output.n_slices; ++k)
    for (arma::uword j = 0; j < output.n_cols; ++j)
      for (arma::uword i = 0; i < output.n_rows; ++i) {
        const std::int64_t a = static_cast<std::int64_t>(i) - i0;
        const std::int64_t b = static_cast<std::int64_t>(j) - j0;
        const std::int64_t c = static_cast<std::int64_t>(k) - k0;
        if (std::abs(a) > h || std::abs(b) > h || std::abs(c) > h) {
          ASSERT_EQ(Bits(output(i, j, k)), Bits(0.0f)) << i << "," << j << "," << k;
          continue;
        }
        const double expected =
            double(v) * normalised(a) * normalised(b) * normalised(c);
        ASSERT_NEAR(output(i, j, k), expected, 1e-5 * expected) << i << "," << j << "," << k;
      }
}

// With sigma 1 (half width 3) three slices are left unsmoothed along the
// slices, so each output slice is that slice smoothed on its own; with four
// slices every slice is a border slice and takes in its neighbours.
TEST(SmoothVolumeWithGaussian, AxisNoLongerThanHalfWidthIsCopied) {
  for (const arma::uword slices : {3u, 4u}) {
    const Volume input = RandomVolume(10, 9, slices, 11);
    const Volume output = Smoothed(input, 1.0f);
    for (arma::uword k = 0; k < slices; ++k) {
      Volume alone(10, 9, 1);
      alone.slice(0) = input.slice(k);
      const Volume alone_smoothed = Smoothed(alone, 1.0f);
      Volume output_slice(10, 9, 1);
      output_slice.slice(0) = output.slice(k);
      if (slices == 3) {
        EXPECT_TRUE(SameBits(output_slice, alone_smoothed)) << "slice " << k;
      } else {
        EXPECT_FALSE(SameBits(output_slice, alone_smoothed)) << "slice " << k;
      }
    }
  }
}

// A single tap turns every value v into (0 + w*v) / w in each of the three
// passes, which is v except where w*v overflows or v is -0.
TEST(SmoothVolumeWithGaussian, SingleTapKernelGivesWeightedValueOverWeight) {
  const float inputs[] = {1.0f,     -7.5f,  1.0f / 3.0f, -0.0f, 1e-45f, 3e38f, -3e38f,
                          2.5e38f, 1e-38f, 123.456f,    std::numeric_limits<float>::infinity()};
  const arma::uword count = sizeof inputs / sizeof inputs[0];
  Volume input(count, 1, 1);
  for (arma::uword n = 0; n < count; ++n) input[n] = inputs[n];
  for (const float sigma : {0.25f, 1.0f / 6.0f, 0.01f, -0.1f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    const float w = ReferenceKernel(sigma).weights.at(0);
    Volume expected = input;
    for (int pass = 0; pass < 3; ++pass)
      expected.transform([w](float v) { return (0.0f + w * v) / w; });
    const Volume output = Smoothed(input, sigma);
    EXPECT_TRUE(SameBits(output, expected));
    // Bits only the single-tap arithmetic gives with a positive weight: -0
    // becomes +0 and w*3e38 overflows.
    if (sigma > 0.0f) {
      EXPECT_EQ(Bits(output[3]), Bits(0.0f));
      EXPECT_TRUE(std::isinf(output[5]));
    }
  }
  // Same rule along each axis in turn.
  const Volume columns = RandomVolume(1, 6, 1, 3), slices = RandomVolume(1, 1, 6, 4);
  const float w = ReferenceKernel(0.25f).weights.at(0);
  for (Volume const* line : {&columns, &slices}) {
    Volume expected = *line;
    for (int pass = 0; pass < 3; ++pass)
      expected.transform([w](float v) { return (0.0f + w * v) / w; });
    EXPECT_TRUE(SameBits(Smoothed(*line, 0.25f), expected));
  }
}

TEST(SmoothVolumeWithGaussian, ZeroOrSubnormalSigmaGivesNaNEverywhere) {
  const float subnormal = std::numeric_limits<float>::denorm_min() * 65536.0f;
  const Volume input = RandomVolume(5, 6, 7, 5);
  for (const float sigma : {0.0f, -0.0f, subnormal}) {
    const Volume output = Smoothed(input, sigma);
    for (arma::uword n = 0; n < output.n_elem; ++n)
      ASSERT_TRUE(std::isnan(output[n])) << "sigma " << sigma << " element " << n;
  }
}

TEST(SmoothVolumeWithGaussian, EmptyInputGivesEmptyOutputOfItsExtents) {
  const arma::uword shapes[][3] = {{0, 5, 4}, {5, 0, 4}, {5, 4, 0}, {0, 0, 0}};
  for (auto const& shape : shapes) {
    const Volume input(shape[0], shape[1], shape[2]);
    Volume output(3, 3, 3, arma::fill::value(1.0f));
    SmoothVolumeWithGaussian(input, output, 1.0f);
    EXPECT_EQ(output.n_rows, shape[0]);
    EXPECT_EQ(output.n_cols, shape[1]);
    EXPECT_EQ(output.n_slices, shape[2]);
    EXPECT_EQ(output.n_elem, 0u);
  }
}

// An output of other extents, even with the same element count, is given
// the input's extents and gets what a fresh output gets.
TEST(SmoothVolumeWithGaussian, OutputOfOtherExtentsIsResized) {
  const Volume input = RandomVolume(6, 5, 4, 9);
  const Volume expected = Smoothed(input, 1.0f);
  const arma::uword shapes[][3] = {{2, 3, 4}, {10, 12, 1}, {0, 0, 0}, {20, 20, 20}};
  for (auto const& shape : shapes) {
    Volume output(shape[0], shape[1], shape[2], arma::fill::value(-9.0f));
    SmoothVolumeWithGaussian(input, output, 1.0f);
    EXPECT_TRUE(SameBits(output, expected))
        << "from " << shape[0] << "x" << shape[1] << "x" << shape[2];
  }
}

TEST(SmoothVolumeWithGaussian, OutputThatIsTheInputGetsTheSameResult) {
  for (const float sigma : {0.5f, 1.0f, 2.0f}) {
    Volume volume = RandomVolume(14, 13, 12, 21);
    const Volume expected = Smoothed(volume, sigma);
    SmoothVolumeWithGaussian(volume, volume, sigma);
    EXPECT_TRUE(SameBits(volume, expected)) << "sigma " << sigma;
  }
}

TEST(SmoothVolumeWithGaussian, SigmaWithoutKernelThrowsAndLeavesOutputUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Volume input = RandomVolume(6, 6, 6, 13);
  for (const float sigma : {-1.0f / 6.0f, -1.0f, nan, inf, -inf, 4e8f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    Volume output(4, 3, 2, arma::fill::value(5.0f));
    const Volume before = output;
    testing::internal::CaptureStderr();
    EXPECT_THROW(SmoothVolumeWithGaussian(input, output, sigma), std::logic_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nerror: arma::memory::acquire(): requested size is too large\n");
    EXPECT_TRUE(SameBits(output, before));
  }
}

}  // namespace
