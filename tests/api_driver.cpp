// The multi-scale entry point as a host calls it: scale sequences and their
// progress lines, faces and interiors, small extents, ties and NaN, and the
// bits of the whole composition. Refused calls and aliased outputs are in
// api_bad_inputs.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "float_bits.hpp"
#include "tube_volume.hpp"
#include "vasculon.hpp"
#include "vesselness_reference.hpp"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kUntouched = 12345.0f;

// In the entry point's parameter order.
struct Extents {
  int n_cols, n_rows, n_slices;
  size_t Count() const { return static_cast<size_t>(n_cols) * n_rows * n_slices; }
};

struct Scales {
  float min, max, step;
};

struct Frangi {
  float alpha = 0.5f, beta = 0.5f, c = 1.0f;
};

struct Outcome {
  std::vector<float> response, scale;
  std::string out, err;
  std::exception_ptr error;
};

Outcome Filter(std::vector<float> input, Extents e, bool bright, Scales s, Frangi f = {}) {
  Outcome o;
  const size_t n = std::max<size_t>(e.Count(), 16);
  input.resize(std::max(input.size(), n), 0.0f);
  o.response.assign(n, kUntouched);
  o.scale.assign(n, kUntouched);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    ComputeFrangiResponseFromRaw(input.data(), e.n_cols, e.n_rows, e.n_slices, bright,
                                 o.response.data(), o.scale.data(), s.min, s.max, s.step,
                                 f.alpha, f.beta, f.c);
  } catch (...) {
    o.error = std::current_exception();
  }
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  o.response.resize(e.Count());
  o.scale.resize(e.Count());
  return o;
}

std::string ErrorText(std::exception_ptr const& error) {
  try {
    std::rethrow_exception(error);
  } catch (std::exception const& ex) {
    return ex.what();
  }
}

bool IsFace(Extents e, int i, int j, int k) {
  return i == 0 || j == 0 || k == 0 || i == e.n_rows - 1 || j == e.n_cols - 1 ||
         k == e.n_slices - 1;
}

size_t At(Extents e, int i, int j, int k) {
  return static_cast<size_t>(i) + static_cast<size_t>(e.n_rows) * (j + static_cast<size_t>(e.n_cols) * k);
}

// The filter composed in the test from the exported building blocks and the
// test's own eigen-decomposition and measure.
struct Result {
  std::vector<float> response, scale;
};

Result ReferenceFilter(std::vector<float> const& input, Extents e, bool bright, Scales s,
                       Frangi f = {}) {
  const float ca = -0.5f / (f.alpha * f.alpha);
  const float cb = -0.5f / (f.beta * f.beta);
  const float cc = -0.5f / (f.c * f.c);
  const arma::Cube<float> volume(input.data(), e.n_rows, e.n_cols, e.n_slices);
  arma::Cube<float> maximum(e.n_rows, e.n_cols, e.n_slices);
  arma::Cube<float> best(e.n_rows, e.n_cols, e.n_slices);
  for (int k = 0; k < e.n_slices; ++k)
    for (int j = 0; j < e.n_cols; ++j)
      for (int i = 0; i < e.n_rows; ++i) {
        const bool face = IsFace(e, i, j, k);
        maximum(i, j, k) = face ? 0.0f : -1.0f;
        best(i, j, k) = face ? s.min : kNaN;
      }
  arma::Cube<float> smoothed(e.n_rows, e.n_cols, e.n_slices);
  testing::internal::CaptureStderr();  // the test's own solver warnings
  for (float sigma = s.min; sigma <= s.max; sigma += s.step) {
    if (sigma > 0.0f) {
      SmoothVolumeWithGaussian(volume, smoothed, sigma);
    } else {
      smoothed = volume;
    }
    const float factor = sigma * sigma;
    for (arma::uword m = 0; m < smoothed.n_elem; ++m) smoothed[m] = smoothed[m] * factor;
    for (int k = 1; k + 1 < e.n_slices; ++k)
      for (int j = 1; j + 1 < e.n_cols; ++j)
        for (int i = 1; i + 1 < e.n_rows; ++i) {
          arma::Mat<float>::fixed<3, 3> h;
          ComputeLocalHessianMatrix(smoothed, i, j, k, h);
          const float v = reference::Vesselness(h, bright, ca, cb, cc);
          if (v > maximum(i, j, k)) {
            maximum(i, j, k) = v;
            best(i, j, k) = sigma;
          }
        }
  }
  testing::internal::GetCapturedStderr();
  return {arma::conv_to<std::vector<float>>::from(arma::vectorise(maximum)),
          arma::conv_to<std::vector<float>>::from(arma::vectorise(best))};
}

void ExpectSameBits(std::vector<float> const& actual, std::vector<float> const& expected,
                    const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  int reported = 0;
  for (size_t m = 0; m < actual.size(); ++m) {
    if (!SameBits(actual[m], expected[m]) && reported++ < 5) {
      ADD_FAILURE() << what << "[" << m << "] = " << actual[m] << ", expected " << expected[m];
    }
  }
}

void ExpectMatchesReference(Outcome const& o, std::vector<float> const& input, Extents e,
                            bool bright, Scales s, Frangi f = {}) {
  const Result r = ReferenceFilter(input, e, bright, s, f);
  ExpectSameBits(o.response, r.response, "response");
  ExpectSameBits(o.scale, r.scale, "scale");
}

// A faint tube along the rows plus noise: structure at every scale.
std::vector<float> TubeWithNoise(Extents e, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  return tube_volume::Make({e.n_cols, e.n_rows, e.n_slices,
                            {{tube_volume::Axis::kRows, 0.5f * (e.n_cols - 1),
                              0.5f * (e.n_slices - 1), tube_volume::Lorentzian}},
                            0.0f,
                            [&] { return noise(rng); }});
}

std::string Lines(std::vector<std::string> const& scales) {
  std::string text;
  for (const std::string& s : scales) text += "Frangi@scale " + s + "\n";
  return text + "Done\n";
}

struct SequenceCase {
  Scales scales;
  std::string lines;
  bool runs_no_scale;
};

TEST(Driver, ScaleSequencesWriteTheirLinesAndMatchTheComposition) {
  const SequenceCase cases[] = {
      {{0.5f, 3.0f, 0.5f}, Lines({"0.5", "1", "1.5", "2", "2.5", "3"}), false},
      {{1.0f, 2.0f, 0.1f},
       Lines({"1", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9"}), false},
      {{1.5f, 1.5f, 0.5f}, Lines({"1.5"}), false},
      {{1.0f, 2.0f, kNaN}, Lines({"1"}), false},
      {{-1.0f, 0.5f, 0.5f}, Lines({"-1", "-0.5", "0", "0.5"}), false},
      {{0.0f, 0.0f, 1.0f}, Lines({"0"}), false},
      {{1e-5f, 1e-5f, 1.0f}, Lines({"1e-05"}), false},
      {{2.0f, 1.0f, 0.5f}, Lines({}), true},
      {{kNaN, 2.0f, 0.5f}, Lines({}), true},
      {{1.0f, kNaN, 0.5f}, Lines({}), true},
  };
  const Extents e{6, 5, 7};
  const std::vector<float> input = TubeWithNoise(e, 1u);
  for (const SequenceCase& c : cases) {
    for (bool bright : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.scales.min << ".." << c.scales.max << " step "
                                      << c.scales.step << " bright=" << bright);
      // Parameters whose squares round, so the coefficients' order counts.
      const Frangi f = bright ? Frangi{} : Frangi{0.65f, 1.05f, 1.3f};
      const Outcome o = Filter(input, e, bright, c.scales, f);
      ASSERT_FALSE(o.error) << ErrorText(o.error);
      EXPECT_EQ(o.out, c.lines);
      EXPECT_EQ(o.err, "");
      ExpectMatchesReference(o, input, e, bright, c.scales, f);
      if (!c.runs_no_scale) continue;
      for (int k = 0; k < e.n_slices; ++k)
        for (int j = 0; j < e.n_cols; ++j)
          for (int i = 0; i < e.n_rows; ++i) {
            const size_t m = At(e, i, j, k);
            if (IsFace(e, i, j, k)) {
              EXPECT_TRUE(SameBits(o.response[m], 0.0f));
              EXPECT_TRUE(SameBits(o.scale[m], c.scales.min));
            } else {
              EXPECT_EQ(o.response[m], -1.0f);
              EXPECT_TRUE(std::isnan(o.scale[m]));
            }
          }
    }
  }
}

TEST(Driver, SmallExtentsKeepFacesAndStillRunEveryScale) {
  const Extents cases[] = {{3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {5, 1, 5},
                           {1, 5, 5}, {5, 5, 2}, {3, 4, 5}};
  const Scales s{1.0f, 2.0f, 0.5f};
  for (const Extents& e : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << e.n_rows << " cols " << e.n_cols << " slices "
                                    << e.n_slices);
    const std::vector<float> input = TubeWithNoise(e, 3u);
    const Outcome o = Filter(input, e, false, s);
    ASSERT_FALSE(o.error) << ErrorText(o.error);
    EXPECT_EQ(o.out, Lines({"1", "1.5", "2"}));
    ExpectMatchesReference(o, input, e, false, s);
    for (int k = 0; k < e.n_slices; ++k)
      for (int j = 0; j < e.n_cols; ++j)
        for (int i = 0; i < e.n_rows; ++i) {
          const size_t m = At(e, i, j, k);
          if (IsFace(e, i, j, k)) {
            EXPECT_TRUE(SameBits(o.response[m], 0.0f)) << m;
            EXPECT_EQ(o.scale[m], s.min) << m;
          } else {
            EXPECT_GE(o.response[m], 0.0f) << m;
          }
        }
  }
}

// A 3x3x3 volume whose centre Hessian is diag(0, -2, -2) times sigma^2 at
// the negative scales -2 and -1 (no smoothing). With c = 0 the measure does
// not depend on the magnitude, so both scales give the same bits and the
// earlier one must stay; a constant volume gives 0 at both.
TEST(Driver, TiesKeepTheEarlierScale) {
  const Extents e{3, 3, 3};
  std::vector<float> tube(27, 0.0f);
  tube[At(e, 1, 0, 1)] = tube[At(e, 1, 2, 1)] = -1.0f;
  tube[At(e, 1, 1, 0)] = tube[At(e, 1, 1, 2)] = -1.0f;
  const Scales s{-2.0f, -1.0f, 1.0f};
  const size_t centre = At(e, 1, 1, 1);

  const Frangi magnitude_free{0.5f, 0.5f, 0.0f};
  const float at_minus_two = reference::Measure(0, -8, -8, true, -2, -2, -kInf);
  const float at_minus_one = reference::Measure(0, -2, -2, true, -2, -2, -kInf);
  ASSERT_TRUE(SameBits(at_minus_two, at_minus_one));
  ASSERT_GT(at_minus_two, 0.8f);
  Outcome o = Filter(tube, e, true, s, magnitude_free);
  ASSERT_FALSE(o.error) << ErrorText(o.error);
  EXPECT_TRUE(SameBits(o.response[centre], at_minus_two));
  EXPECT_EQ(o.scale[centre], -2.0f);

  o = Filter(std::vector<float>(27, 3.0f), e, true, s);
  ASSERT_FALSE(o.error);
  EXPECT_TRUE(SameBits(o.response[centre], 0.0f));
  EXPECT_EQ(o.scale[centre], -2.0f);
}

// A NaN voxel: every scale gives NaN where the voxel reaches the stencil or
// the smoothing; there the response stays -1 and the scale NaN, and NaN at
// a later scale never replaces an earlier maximum.
TEST(Driver, NaNInputNeverWins) {
  const Extents e{7, 7, 7};
  std::vector<float> input = TubeWithNoise(e, 5u);
  input[At(e, 3, 3, 3)] = kNaN;
  const Scales s{-1.0f, 1.0f, 1.0f};
  const Outcome o = Filter(input, e, true, s);
  ASSERT_FALSE(o.error) << ErrorText(o.error);
  ExpectMatchesReference(o, input, e, true, s);
  // The NaN voxel and its stencil neighbours are NaN at every scale.
  for (size_t m : {At(e, 3, 3, 3), At(e, 2, 3, 3), At(e, 3, 4, 4)}) {
    EXPECT_EQ(o.response[m], -1.0f) << m;
    EXPECT_TRUE(std::isnan(o.scale[m])) << m;
  }
  // Two voxels away: finite at -1 and 0, NaN once smoothed at 1.
  const size_t m = At(e, 1, 3, 3);
  EXPECT_GE(o.response[m], 0.0f);
  EXPECT_TRUE(o.scale[m] == -1.0f || o.scale[m] == 0.0f) << o.scale[m];
  for (float v : o.response) EXPECT_FALSE(std::isnan(v));
}

// A straight tube with a Gaussian cross-section of standard deviation s0 has
// its largest scale-normalised response near sigma = s0.
TEST(Driver, TubeBestScaleMatchesItsWidth) {
  const Extents e{41, 5, 41};
  const Scales s{1.0f, 5.0f, 0.5f};
  for (float s0 : {2.0f, 3.0f}) {
    SCOPED_TRACE(testing::Message() << "s0 = " << s0);
    // The cross-section exp(-d^2 / (2 s0^2)), evaluated in double.
    const std::vector<float> input = tube_volume::Make(
        {e.n_cols, e.n_rows, e.n_slices,
         {{tube_volume::Axis::kRows, 20.0f, 20.0f, [s0](float d2) {
             return static_cast<float>(std::exp(-static_cast<double>(d2) / (2.0 * s0 * s0)));
           }}}});
    const Outcome o = Filter(input, e, true, s, {0.5f, 0.5f, 0.5f});
    ASSERT_FALSE(o.error) << ErrorText(o.error);
    for (int i = 1; i <= 3; ++i) {
      const size_t m = At(e, i, 20, 20);
      EXPECT_GT(o.response[m], 0.01f) << "row " << i;
      EXPECT_LE(std::fabs(o.scale[m] - s0), s.step) << "row " << i << ": " << o.scale[m];
    }
  }
}

}  // namespace
