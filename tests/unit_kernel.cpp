// The sampled Gaussian kernel, the float-to-int32 truncation behind its size
// and the static block split.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal.hpp"
#include "float_bits.hpp"

namespace {

using vasculon::Block;
using vasculon::BuildGaussianKernel;
using vasculon::GaussianKernel;
using vasculon::StaticBlock;
using vasculon::TruncateToInt32;

// The normal density at x, step by step, in the arithmetic of this build:
// scaled offset, its square and sigma*sqrt(2*pi) in float; the factor -0.5,
// exponential and quotient in double (rounding only the weight) or in float.
float DensityInDouble(float x, float sigma) {
  const float t = (x - 0.0f) / sigma;
  const float q = t * t;
  const float d = 2.5066283f * sigma;
  // Both q and d have already been rounded to float before they are widened, so this is not the
  // density computed in double throughout. Only the product with -0.5, the exponential and the
  // quotient gain precision.
  return static_cast<float>(std::exp(-0.5 * static_cast<double>(q)) / static_cast<double>(d));
}
// Takes the same float steps to q and d as DensityInDouble, so the two can part only in the
// exponential, its factor and the quotient.
float DensityInFloat(float x, float sigma) {
  const float t = (x - 0.0f) / sigma;
  const float q = t * t;
  const float d = 2.5066283f * sigma;
  return ::expf(-0.5f * q) / d;
}
// The bit comparisons below hold only if the library and this test are built with the same setting
// of the macro.
float Density(float x, float sigma) {
#if defined(VASCULON_DOUBLE_PRECISION_EXP)
  return DensityInDouble(x, sigma);
#else
  return DensityInFloat(x, sigma);
#endif
}
// The arithmetic that Density does not use, so that a test can show its comparison tells the two
// apart.
float OtherArithmeticDensity(float x, float sigma) {
#if defined(VASCULON_DOUBLE_PRECISION_EXP)
  return DensityInFloat(x, sigma);
#else
  return DensityInDouble(x, sigma);
#endif
}

// The accumulator is a float and every addition rounds, so the ascending order is part of the
// result.
float SumLeftToRight(arma::Col<float> const& w) {
  float sum = 0.0f;
  for (arma::uword m = 0; m < w.n_elem; ++m) sum += w[m];
  return sum;
}

// Splits the range in halves and adds their sums: 7 weights become 3 + 4, then (1 + 2) + (2 + 2).
// n must be at least 1, since an empty range would split into empty ranges without end.
float SumPairwise(const float* w, arma::uword n) {
  if (n == 1) return w[0];
  const arma::uword half = n / 2;
  return SumPairwise(w, half) + SumPairwise(w + half, n - half);
}

// `value` printed with six significant digits, read back.
double SixDigits(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(value));
  // Reading the text back gives the same double as a literal with those digits, so results can be
  // compared with EXPECT_EQ and need no tolerance.
  return std::strtod(text, nullptr);
}

// The centre weight of every kernel is exp(0) / (sqrt(2*pi) * sigma) = 1 / d
// in either arithmetic, so it shows which float the library takes for
// sqrt(2*pi): it must be the nearest one, derived here from long double.
// Each neighbour of that float gives other bits at some of these sigmas.
TEST(GaussianKernel, CentreWeightUsesTheNearestFloatToSqrtTwoPi) {
  const long double pi = 3.141592653589793238462643383279502884L;
  // The root is taken in long double so that the cast is the one rounding to float.
  const float sqrt_two_pi = static_cast<float>(std::sqrt(2.0L * pi));
  // sqrt(2*pi) lies between 2 and 4, so stepping toward 0 and toward 4 gives the floats just below
  // and just above it.
  const float neighbours[] = {std::nextafter(sqrt_two_pi, 0.0f),
                              std::nextafter(sqrt_two_pi, 4.0f)};
  int neighbour_differs[2] = {0, 0};
  for (const float sigma : {0.2f, 0.25f, 0.5f, 1.0f, 1.3f, 2.0f, 3.7f, 5.0f, 12.0f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    const GaussianKernel kernel = BuildGaussianKernel(sigma);
    const std::uint32_t centre = Bits(kernel.weights[kernel.half_width]);
    // The product is rounded to float before the division, in the same order as in the density
    // functions above.
    EXPECT_EQ(centre, Bits(1.0f / (sqrt_two_pi * sigma)));
    for (int n = 0; n < 2; ++n)
      neighbour_differs[n] += centre != Bits(1.0f / (neighbours[n] * sigma));
  }
  // At a single sigma the rounding of product and quotient can hide a change of one unit in the
  // last place. Each neighbour must therefore miss the centre weight at least once over the whole
  // list.
  EXPECT_GT(neighbour_differs[0], 0);
  EXPECT_GT(neighbour_differs[1], 0);
}

// The expected sizes are 6 * sigma truncated, plus one where that is even, and the half width is
// the size halved and truncated. Sigma 0.75 gives 4.5, then 4, then size 5 and half width 2; sigma
// 1.5 gives 9, which is odd already and stays.
TEST(GaussianKernel, SizeAndHalfWidthFollowSixSigma) {
  const float third = 1.0f / 3.0f;  // 0x3EAAAAAB, 6 * third == 2 exactly
  struct Case {
    float sigma;
    std::int32_t kernel_size;
    std::int32_t half_width;
  };
  // Adjacent floats around 1/3 fall on either side of a jump: 6 * third rounds to 2 and gives 3
  // taps, while one float lower the product is about 1.9999999, truncates to 1 and gives a single
  // tap.
  const Case cases[] = {
      {0.25f, 1, 0},  {1.0f / 6.0f, 1, 0},  {std::nextafter(third, 0.0f), 1, 0},
      {third, 3, 1},  {0.5f, 3, 1},         {0.75f, 5, 2},
      {1.0f, 7, 3},   {1.5f, 9, 4},         {2.0f, 13, 6},
      {2.5f, 15, 7},  {3.0f, 19, 9},        {4.0f, 25, 12},
      {5.0f, 31, 15}, {10.0f, 61, 30},      {19.99f, 119, 59},
      {20.0f, 121, 60},
  };
  // The rows for 1/3 and 1/6 rest on these products rounding to whole numbers, so this is
  // confirmed before the table is used.
  ASSERT_EQ(6.0f * third, 2.0f);
  ASSERT_EQ(6.0f * (1.0f / 6.0f), 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma);
    const GaussianKernel kernel = BuildGaussianKernel(c.sigma);
    EXPECT_EQ(kernel.kernel_size, c.kernel_size);
    EXPECT_EQ(kernel.half_width, c.half_width);
    EXPECT_EQ(kernel.weights.n_elem, static_cast<arma::uword>(c.kernel_size));
  }
}

TEST(GaussianKernel, ExampleWeightsAndSumsToSixDigits) {
  const GaussianKernel one = BuildGaussianKernel(1.0f);
  ASSERT_EQ(one.kernel_size, 7);
  // Indexed by distance from the centre tap, which is weights[3]. The second value, for example,
  // is 0.398942 * exp(-0.5) = 0.241971.
  const double outward[] = {0.398942, 0.241971, 0.0539910, 0.00443185};
  for (int k = 0; k <= 3; ++k) {
    EXPECT_EQ(SixDigits(one.weights[3 + k]), outward[k]) << "offset " << k;
    EXPECT_EQ(SixDigits(one.weights[3 - k]), outward[k]) << "offset " << -k;
  }
  // The weights are not normalised: cutting the tails off at three sigma leaves the sum slightly
  // below 1.
  EXPECT_EQ(SixDigits(one.kernel_sum), 0.999729);

  const GaussianKernel half = BuildGaussianKernel(0.5f);
  ASSERT_EQ(half.kernel_size, 3);
  EXPECT_EQ(SixDigits(half.weights[0]), 0.107982);
  EXPECT_EQ(SixDigits(half.weights[1]), 0.797885);
  EXPECT_EQ(SixDigits(half.weights[2]), 0.107982);
  // With samples this coarse the sum comes out above 1: 0.797885 + 2 * 0.107982 is about 1.01385.
  EXPECT_EQ(SixDigits(half.kernel_sum), 1.01385);
}

// Every weight bit for bit against the density evaluated here at the exact
// integer points, in this build's arithmetic. The other arithmetic must give
// other bits somewhere, or the comparison would not tell them apart.
TEST(GaussianKernel, WeightsAreTheDensityInThisBuildsArithmetic) {
  int other_arithmetic_differs = 0;
  for (const float sigma : {0.4f, 0.5f, 1.0f, 1.3f, 2.0f, 3.7f, 5.0f, 8.25f, 12.0f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    const GaussianKernel kernel = BuildGaussianKernel(sigma);
    for (std::int32_t m = 0; m < kernel.kernel_size; ++m) {
      // Tap m sits at offset m - half_width, a small integer that float holds exactly, so no
      // rounding enters before the division by sigma.
      const float x = static_cast<float>(m - kernel.half_width);
      ASSERT_EQ(Bits(kernel.weights[m]), Bits(Density(x, sigma))) << "tap " << m;
      if (Bits(OtherArithmeticDensity(x, sigma)) != Bits(kernel.weights[m]))
        ++other_arithmetic_differs;
    }
  }
  EXPECT_GT(other_arithmetic_differs, 0);
}

// Offsets -k and k have the same square, so mirrored taps must agree in every bit. The loop starts
// at 1 because the centre has no mirror image.
TEST(GaussianKernel, WeightsAreSymmetricBitForBit) {
  for (const float sigma : {0.5f, 0.9f, 1.0f, 2.3f, 4.0f, 7.77f, 15.5f, 33.0f}) {
    const GaussianKernel kernel = BuildGaussianKernel(sigma);
    const std::int32_t h = kernel.half_width;
    for (std::int32_t k = 1; k <= h; ++k)
      ASSERT_EQ(Bits(kernel.weights[h - k]), Bits(kernel.weights[h + k]))
          << "sigma " << sigma << " offset " << k;
  }
}

// 121 taps and more are evaluated in a parallel region outside any other
// region, serially inside one; the bits are the same either way.
TEST(GaussianKernel, LargeKernelWeightsDoNotDependOnThreads) {
  // These give 119, 121 and 189 taps, so the sizes lie on both sides of the switch to a parallel
  // region.
  for (const float sigma : {19.99f, 20.0f, 31.4f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    const GaussianKernel outside = BuildGaussianKernel(sigma);
    // Declared outside the region and therefore shared. One thread assigns it, and the barrier at
    // the end of the region completes that write before it is read below.
    GaussianKernel inside{0, 0, arma::Col<float>(), 0.0f};
#pragma omp parallel num_threads(2)
    {
#pragma omp single
      inside = BuildGaussianKernel(sigma);
    }
    ASSERT_EQ(outside.weights.n_elem, inside.weights.n_elem);
    for (std::int32_t m = 0; m < outside.kernel_size; ++m) {
      // The reference is computed on the calling thread alone, so both kernels are compared with a
      // value no thread team has touched.
      const float serial = Density(static_cast<float>(m - outside.half_width), sigma);
      ASSERT_EQ(Bits(outside.weights[m]), Bits(serial)) << "tap " << m;
      ASSERT_EQ(Bits(inside.weights[m]), Bits(serial)) << "tap " << m;
    }
    EXPECT_EQ(Bits(outside.kernel_sum), Bits(inside.kernel_sum));
  }
}

// The sum is the plain ascending float sum. Pairwise and double sums round
// differently for some of these kernels, so they would be caught.
TEST(GaussianKernel, KernelSumIsTheLeftToRightFloatSum) {
  int pairwise_differs = 0;
  int double_differs = 0;
  // Steps of 0.25 are exact in float, so the loop does reach 12 and covers 47 kernels.
  for (float sigma = 0.5f; sigma <= 12.0f; sigma += 0.25f) {
    const GaussianKernel kernel = BuildGaussianKernel(sigma);
    ASSERT_EQ(Bits(kernel.kernel_sum), Bits(SumLeftToRight(kernel.weights))) << "sigma " << sigma;
    // Accumulates in double and is rounded to float once, at the comparison.
    double wide = 0.0;
    for (arma::uword m = 0; m < kernel.weights.n_elem; ++m) wide += kernel.weights[m];
    if (Bits(static_cast<float>(wide)) != Bits(kernel.kernel_sum)) ++double_differs;
    if (Bits(SumPairwise(kernel.weights.memptr(), kernel.weights.n_elem)) !=
        Bits(kernel.kernel_sum))
      ++pairwise_differs;
  }
  EXPECT_GT(pairwise_differs, 0);
  EXPECT_GT(double_differs, 0);
}

// Below 1/3 the product 6 * sigma stays under 2 and truncates to at most 1. The one tap lies at
// offset 0, where the exponential is 1, which leaves the reciprocal of the scaled sigma.
TEST(GaussianKernel, SingleTapBelowOneThirdIsOneOverSigmaSqrtTwoPi) {
  for (const float sigma : {0.25f, 1.0f / 6.0f, 0.01f, 0.3333333f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    const GaussianKernel kernel = BuildGaussianKernel(sigma);
    ASSERT_EQ(kernel.kernel_size, 1);
    EXPECT_EQ(kernel.half_width, 0);
    EXPECT_EQ(Bits(kernel.weights[0]), Bits(1.0f / (2.5066283f * sigma)));
    EXPECT_EQ(Bits(kernel.kernel_sum), Bits(kernel.weights[0]));
  }
}

// Values of sigma outside the driver's range that still give a kernel.
TEST(GaussianKernel, DegenerateSigmasGiveOneTap) {
  const float subnormal = FromBits(0x00010000u);  // about 9.2e-41
  ASSERT_EQ(std::fpclassify(subnormal), FP_SUBNORMAL);
  const GaussianKernel tiny = BuildGaussianKernel(subnormal);
  ASSERT_EQ(tiny.kernel_size, 1);
  // The divisor is about 2.3e-40, and its reciprocal, about 4.3e39, exceeds the largest float
  // (about 3.4e38).
  EXPECT_EQ(tiny.weights[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(tiny.kernel_sum, std::numeric_limits<float>::infinity());

  for (const float zero : {0.0f, -0.0f}) {
    const GaussianKernel kernel = BuildGaussianKernel(zero);
    ASSERT_EQ(kernel.kernel_size, 1);
    EXPECT_EQ(kernel.half_width, 0);
    // The scaled offset is 0 / 0, a NaN that carries through the exponential and the quotient into
    // the weight and the sum.
    EXPECT_TRUE(std::isnan(kernel.weights[0]));
    EXPECT_TRUE(std::isnan(kernel.kernel_sum));
  }

  // For sigma strictly between -1/6 and 0 the product 6 * sigma truncates to 0, which still
  // becomes one tap. At -1/6 itself it is -1 and the size turns negative, as the next test
  // expects.
  const float just_above_minus_sixth = std::nextafter(-1.0f / 6.0f, 0.0f);
  for (const float negative : {-0.1f, just_above_minus_sixth, -1e-30f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << negative);
    const GaussianKernel kernel = BuildGaussianKernel(negative);
    ASSERT_EQ(kernel.kernel_size, 1);
    EXPECT_EQ(kernel.half_width, 0);
    // The squared offset loses the sign of sigma but the divisor keeps it, so the weight is
    // negative.
    EXPECT_LT(kernel.weights[0], 0.0f);
    EXPECT_EQ(Bits(kernel.weights[0]), Bits(1.0f / (2.5066283f * negative)));
    EXPECT_EQ(Bits(kernel.kernel_sum), Bits(kernel.weights[0]));
  }
}

TEST(GaussianKernel, NegativeSizeIsArmadillosSizeError) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ASSERT_EQ(6.0f * (-1.0f / 6.0f), -1.0f);
  // The sizes turn negative in two ways: the small negative sigmas truncate to a negative integer,
  // while NaN, the infinities and products beyond the int32 range, such as 6 * 4e8 = 2.4e9, go to
  // the int32 minimum.
  for (const float sigma : {-1.0f / 6.0f, -1.0f, nan, inf, -inf, 4e8f, -4e8f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    // The size first, outside the capture, so that a sanitizer's report on
    // its float-to-int conversion reaches standard error.
    EXPECT_LT(vasculon::GaussianKernelSize(sigma), 0);
    testing::internal::CaptureStderr();
    // Stays empty if nothing is thrown, so the last comparison fails in that case too.
    std::string what;
    try {
      BuildGaussianKernel(sigma);
    } catch (std::logic_error const& error) {
      what = error.what();
    }
    // Armadillo prints its message before it throws. Matching the whole capture also shows that
    // nothing else was written.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nerror: arma::memory::acquire(): requested size is too large\n");
    EXPECT_EQ(what, "arma::memory::acquire(): requested size is too large");
  }
}

// A plain cast of a NaN or an out-of-range float is undefined in C++, so the function has to
// define these results itself. They match those of the x86 instruction cvttss2si.
TEST(TruncateToInt32, TruncatesTowardZeroAndSendsTheRestToTheMinimum) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const float inf = std::numeric_limits<float>::infinity();
  // Floats just below 2^31 are 128 apart, hence 2147483648 - 128. Below -2^31 they are 256 apart,
  // so the next float down is already out of range.
  const float below_2_31 = std::nextafter(2147483648.0f, 0.0f);  // 2147483520
  struct Case {
    float value;
    std::int32_t expected;
  };
  const Case cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {FromBits(1u), 0},
      {0.999999940f, 0},
      {1.0f, 1},
      {6.9999995f, 6},
      {-0.5f, 0},
      {-1.0f, -1},
      {-2.75f, -2},
      {below_2_31, 2147483520},
      {2147483648.0f, kMin},
      {-2147483648.0f, kMin},  // in range: exactly the minimum
      {std::nextafter(-2147483648.0f, 0.0f), -2147483520},
      {std::nextafter(-2147483648.0f, -inf), kMin},
      {std::numeric_limits<float>::max(), kMin},
      {std::numeric_limits<float>::lowest(), kMin},
      {inf, kMin},
      {-inf, kMin},
      {std::numeric_limits<float>::quiet_NaN(), kMin},
      {-std::numeric_limits<float>::quiet_NaN(), kMin},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TruncateToInt32(c.value), c.expected) << "value " << c.value;
}

TEST(StaticBlock, FirstRemainderThreadsTakeOneMore) {
  struct Case {
    std::int64_t n, threads;
    std::vector<Block> blocks;
  };
  // With 10 iterations on 4 threads the quotient is 2 and the remainder 2, so the first two
  // threads take 3 each and the others 2. A negative count is treated as no iterations.
  const Case cases[] = {
      {12, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 12}}},
      {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
      {7, 3, {{0, 3}, {3, 5}, {5, 7}}},
      {3, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}}},
      {5, 1, {{0, 5}}},
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {-4, 2, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    for (std::int64_t t = 0; t < c.threads; ++t) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " threads " << c.threads << " thread " << t);
      const Block block = StaticBlock(c.n, c.threads, t);
      const Block expected = c.blocks[static_cast<std::size_t>(t)];
      EXPECT_EQ(block.end - block.begin, expected.end - expected.begin);
      // An empty block is pinned by its size alone; where it begins is left open.
      if (expected.end > expected.begin) {
        EXPECT_EQ(block.begin, expected.begin);
      }
    }
  }
}

TEST(StaticBlock, BlocksTileTheIterationsInThreadOrder) {
  for (std::int64_t n = 0; n <= 40; ++n)
    for (std::int64_t threads = 1; threads <= 17; ++threads) {
      // The first iteration not yet taken. Each non-empty block must begin here, which rules out
      // both gaps and overlaps.
      std::int64_t next = 0;
      for (std::int64_t t = 0; t < threads; ++t) {
        const Block block = StaticBlock(n, threads, t);
        ASSERT_LE(block.begin, block.end);
        if (block.end == block.begin) continue;
        ASSERT_EQ(block.begin, next) << "n " << n << " threads " << threads << " thread " << t;
        const std::int64_t size = block.end - block.begin;
        ASSERT_TRUE(size == n / threads || size == n / threads + 1);
        // The larger size belongs to exactly the first n % threads threads. With fewer iterations
        // than threads the quotient is 0, so the first n threads take one each and the rest were
        // skipped above as empty.
        ASSERT_EQ(size == n / threads + 1, t < n % threads);
        next = block.end;
      }
      // Catches iterations left over at the end, including those of a block that was wrongly
      // empty.
      ASSERT_EQ(next, n) << "n " << n << " threads " << threads;
    }
}

// Each thread's ThreadBlock in a region of a given team is its StaticBlock
// for that team, and together they take every iteration once, in thread
// order. The team is the innermost region's: a region nested in an active
// one runs with one thread, which gets all the iterations.
TEST(StaticBlock, ThreadBlockSplitsAmongTheCurrentTeam) {
  // These settings outlast the test, so they are saved here and put back at the end.
  const int saved_dynamic = omp_get_dynamic();
  const int saved_levels = omp_get_max_active_levels();
  // With dynamic adjustment on, the runtime could hand out a smaller team than requested, and the
  // expected blocks would not apply.
  omp_set_dynamic(0);
  // One active level makes a region nested in an active one run with a single thread, which the
  // second half of the test relies on.
  omp_set_max_active_levels(1);
  for (const int team : {1, 3, 7}) {
    for (const std::int64_t n : {0, 1, 2, 6, 13, 100}) {
      SCOPED_TRACE(testing::Message() << "team " << team << " n " << n);
      // The value -1 marks a slot that no thread has written; it cannot be mistaken for a real
      // block.
      std::vector<Block> seen(static_cast<std::size_t>(team), Block{-1, -1});
      int actual_team = 0;
#pragma omp parallel num_threads(team)
      {
#pragma omp master
        actual_team = omp_get_num_threads();
        // Each thread writes only the slot of its own number, so the shared vector needs no lock.
        // The call must be made inside the region, where the current team is the one under test.
        seen[static_cast<std::size_t>(omp_get_thread_num())] = vasculon::ThreadBlock(n);
      }
      ASSERT_EQ(actual_team, team);
      std::vector<int> taken(static_cast<std::size_t>(n), 0);
      std::int64_t next = 0;
      for (int t = 0; t < team; ++t) {
        const Block block = seen[static_cast<std::size_t>(t)];
        const Block expected = StaticBlock(n, team, t);
        EXPECT_EQ(block.begin, expected.begin) << "thread " << t;
        EXPECT_EQ(block.end, expected.end) << "thread " << t;
        if (block.begin >= block.end) continue;
        EXPECT_EQ(block.begin, next) << "thread " << t;
        // Clamped to the valid iterations so that a wrong block shows up as a failed expectation
        // and not as a write outside the vector.
        for (std::int64_t m = std::max<std::int64_t>(0, block.begin);
             m < std::min(n, block.end); ++m)
          ++taken[static_cast<std::size_t>(m)];
        next = block.end;
      }
      EXPECT_EQ(next, n);
      for (std::int64_t m = 0; m < n; ++m)
        EXPECT_EQ(taken[static_cast<std::size_t>(m)], 1) << "iteration " << m;
    }
  }

  std::vector<Block> inner(3, Block{-1, -1});
  std::vector<int> inner_team(3, 0);
#pragma omp parallel num_threads(3)
  {
    // Read before the inner region begins, because there omp_get_thread_num() counts within the
    // inner team and would give 0 to every outer thread.
    const int outer = omp_get_thread_num();
#pragma omp parallel num_threads(2)
    {
      inner_team[static_cast<std::size_t>(outer)] = omp_get_num_threads();
      inner[static_cast<std::size_t>(outer)] = vasculon::ThreadBlock(13);
    }
  }
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(inner_team[static_cast<std::size_t>(t)], 1) << "outer thread " << t;
    EXPECT_EQ(inner[static_cast<std::size_t>(t)].begin, 0) << "outer thread " << t;
    EXPECT_EQ(inner[static_cast<std::size_t>(t)].end, 13) << "outer thread " << t;
  }
  omp_set_max_active_levels(saved_levels);
  omp_set_dynamic(saved_dynamic);
}

}  // namespace
