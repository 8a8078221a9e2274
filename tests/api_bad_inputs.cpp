// Every kind of bad input a host can pass to the raw-buffer entry point, in
// one table, each with what the host gets: the exception and its message on
// standard error with both outputs untouched, or a result with a stated
// property. Each case runs under an alarm, so a call that does not return
// ends the process instead of hanging the suite.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "vasculon.hpp"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSentinel = 12345.0f;
constexpr unsigned kSecondsPerCase = 60;

// The fixture volume: a bright tube along the rows with a little noise.
constexpr int kRows = 12, kCols = 11, kSlices = 10;
constexpr size_t kVoxels = size_t{kRows} * kCols * kSlices;

size_t At(int i, int j, int k) { return i + size_t{kRows} * (j + size_t{kCols} * k); }

bool IsFace(int i, int j, int k) {
  return i == 0 || j == 0 || k == 0 || i == kRows - 1 || j == kCols - 1 || k == kSlices - 1;
}

std::vector<float> TubeVolume() {
  std::vector<float> v(kVoxels);
  uint32_t seed = 99u;
  for (int k = 0; k < kSlices; ++k)
    for (int j = 0; j < kCols; ++j)
      for (int i = 0; i < kRows; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        const float dj = j - 5.0f, dk = k - 4.5f;
        v[At(i, j, k)] = std::exp(-(dj * dj + dk * dk) / 4.5f) + 0.05f * noise;
      }
  return v;
}

uint32_t Bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Equal bits, or both NaN.
bool Same(float a, float b) { return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b)); }

bool SameVolumes(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t n = 0; n < a.size(); ++n)
    if (!Same(a[n], b[n])) return false;
  return true;
}

// ---- One call ------------------------------------------------------------

enum class Alias { kNone, kResponseIsInput, kScaleIsInput };

struct Call {
  int n_cols = kCols, n_rows = kRows, n_slices = kSlices;
  float sigma_min = 1.0f, sigma_max = 2.0f, sigma_step = 1.0f;
  float alpha = 0.5f, beta = 0.5f, c = 0.25f;
  std::function<void(std::vector<float>&)> edit_input;  // changes to the fixture volume
  Alias alias = Alias::kNone;
  bool null_input = false;  // refusals must not read the input
};

struct Outcome {
  bool threw = false;
  std::type_index type = typeid(void);
  std::string what, out, err;
  std::vector<float> response, scale;
};

Outcome CallEntryPoint(const Call& call) {
  Outcome o;
  std::vector<float> input = TubeVolume();
  if (call.edit_input) call.edit_input(input);
  o.response.assign(kVoxels, kSentinel);
  o.scale.assign(kVoxels, kSentinel);
  float* response = call.alias == Alias::kResponseIsInput ? input.data() : o.response.data();
  float* scale = call.alias == Alias::kScaleIsInput ? input.data() : o.scale.data();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  alarm(kSecondsPerCase);
  try {
    ComputeFrangiResponseFromRaw(call.null_input ? nullptr : input.data(), call.n_cols,
                                 call.n_rows, call.n_slices, true, response, scale,
                                 call.sigma_min, call.sigma_max, call.sigma_step, call.alpha,
                                 call.beta, call.c);
  } catch (const std::exception& e) {
    o.threw = true;
    o.type = typeid(e);
    o.what = e.what();
  }
  alarm(0);
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  if (call.alias == Alias::kResponseIsInput) o.response = input;
  if (call.alias == Alias::kScaleIsInput) o.scale = input;
  return o;
}

// What the eigen-solver may write for a non-finite Hessian: its warnings, in
// pieces that concurrent threads may interleave.
bool OnlySolverWarnings(std::string err) {
  for (const char* piece : {"eig_sym(): decomposition failed", ": given matrix is not symmetric",
                            "eig_sym()", "\nwarning: ", "\n"}) {
    for (size_t at; (at = err.find(piece)) != std::string::npos;) err.erase(at, std::strlen(piece));
  }
  return err.empty();
}

// ---- Expected outcomes -----------------------------------------------------

struct Expectation {
  // Refusals: the exception, its message ("" for none on standard error) and
  // the progress lines written before it.
  const std::type_info* type = nullptr;
  std::string message;
  bool message_names_sigma_step = false;
  std::string out;
  // Results: a property of the two output volumes, given those of the
  // fixture under good parameters (two scales, and the first scale alone).
  std::function<void(const Outcome&, const Outcome& good, const Outcome& good_one_scale)> check;
  bool solver_warnings = false;  // standard error may carry eig_sym's warnings
};

struct Case {
  const char* name;
  Call call;
  Expectation expect;
};

Expectation Refused(const std::type_info& type, std::string message, std::string out = "") {
  Expectation e;
  e.type = &type;
  e.message = std::move(message);
  e.out = std::move(out);
  return e;
}

Expectation RefusedStep() {
  Expectation e = Refused(typeid(std::invalid_argument), "");
  e.message_names_sigma_step = true;
  return e;
}

using Check = std::function<void(const Outcome&, const Outcome&, const Outcome&)>;

Expectation Result(std::string out, Check check, bool solver_warnings = false) {
  Expectation e;
  e.out = std::move(out);
  e.check = std::move(check);
  e.solver_warnings = solver_warnings;
  return e;
}

constexpr char kTwoScales[] = "Frangi@scale 1\nFrangi@scale 2\nDone\n";
constexpr char kOneScale[] = "Frangi@scale 1\nDone\n";

template <typename Predicate>
void ForInterior(Predicate p) {
  for (int k = 1; k < kSlices - 1; ++k)
    for (int j = 1; j < kCols - 1; ++j)
      for (int i = 1; i < kRows - 1; ++i) p(i, j, k);
}

// No scale ran: -1 and NaN inside.
Check NoScale() {
  return [](const Outcome& o, const Outcome&, const Outcome&) {
    ForInterior([&](int i, int j, int k) {
      ASSERT_EQ(o.response[At(i, j, k)], -1.0f);
      ASSERT_TRUE(std::isnan(o.scale[At(i, j, k)]));
    });
  };
}

Check SameAs(bool one_scale) {
  return [one_scale](const Outcome& o, const Outcome& good, const Outcome& good_one_scale) {
    const Outcome& reference = one_scale ? good_one_scale : good;
    EXPECT_TRUE(SameVolumes(o.response, reference.response));
    EXPECT_TRUE(SameVolumes(o.scale, reference.scale));
  };
}

// A parameter that removes a factor of the measure (its exponential becomes
// 0, the factor 1) can only raise each response: never NaN, never above 1.
Check AtLeastGood() {
  return [](const Outcome& o, const Outcome& good, const Outcome&) {
    int raised = 0;
    ForInterior([&](int i, int j, int k) {
      const float v = o.response[At(i, j, k)];
      ASSERT_TRUE(v >= good.response[At(i, j, k)] && v <= 1.0f) << v;
      raised += v > good.response[At(i, j, k)];
    });
    EXPECT_GT(raised, 0);
  };
}

// A parameter that makes a factor 0: every response +0, won by the first
// scale.
Check AllZero() {
  return [](const Outcome& o, const Outcome&, const Outcome&) {
    ForInterior([&](int i, int j, int k) {
      ASSERT_EQ(Bits(o.response[At(i, j, k)]), Bits(0.0f));
      ASSERT_EQ(o.scale[At(i, j, k)], 1.0f);
    });
  };
}

// A parameter that makes the measure NaN or 0: where the zero rule held at
// some scale the response is 0, elsewhere -1 with a NaN scale; never more.
Check ZeroOrNoWinner() {
  return [](const Outcome& o, const Outcome&, const Outcome&) {
    ForInterior([&](int i, int j, int k) {
      const float v = o.response[At(i, j, k)];
      ASSERT_TRUE(Bits(v) == Bits(0.0f) || v == -1.0f) << v;
      ASSERT_EQ(std::isnan(o.scale[At(i, j, k)]), v == -1.0f);
    });
  };
}

// One bad voxel at (3, 3, 3), first scale only (7 taps, half width 3): the
// voxel and its six neighbours are NaN-valued or non-finite at the only
// scale, so they keep -1; voxels more than 4 away in some axis never see it.
Check LocalDamage(bool damaged_voxels_lose) {
  return [damaged_voxels_lose](const Outcome& o, const Outcome&, const Outcome& good_one_scale) {
    ForInterior([&](int i, int j, int k) {
      const size_t n = At(i, j, k);
      const float v = o.response[n];
      ASSERT_TRUE(v == -1.0f || (v >= 0.0f && v <= 1.0f)) << v;
      ASSERT_EQ(std::isnan(o.scale[n]), v == -1.0f);
      const int di = std::abs(i - 3), dj = std::abs(j - 3), dk = std::abs(k - 3);
      if (damaged_voxels_lose && di + dj + dk <= 1) {
        ASSERT_EQ(v, -1.0f) << i << "," << j << "," << k;
      }
      if (di > 4 || dj > 4 || dk > 4) {
        ASSERT_TRUE(Same(v, good_one_scale.response[n])) << i << "," << j << "," << k;
        ASSERT_TRUE(Same(o.scale[n], good_one_scale.scale[n]));
      }
    });
  };
}

std::function<void(std::vector<float>&)> SetVoxel(float value) {
  return [value](std::vector<float>& v) { v[At(3, 3, 3)] = value; };
}

std::function<void(std::vector<float>&)> FillWith(float value) {
  return [value](std::vector<float>& v) { v.assign(v.size(), value); };
}

Call WithExtents(int n_cols, int n_rows, int n_slices) {
  Call c;
  c.n_cols = n_cols;
  c.n_rows = n_rows;
  c.n_slices = n_slices;
  c.null_input = true;
  return c;
}

Call WithScales(float sigma_min, float sigma_max, float sigma_step) {
  Call c;
  c.sigma_min = sigma_min;
  c.sigma_max = sigma_max;
  c.sigma_step = sigma_step;
  return c;
}

Call WithParameters(float alpha, float beta, float c) {
  Call call;
  call.alpha = alpha;
  call.beta = beta;
  call.c = c;
  return call;
}

Call OneScaleWith(std::function<void(std::vector<float>&)> edit) {
  Call c = WithScales(1.0f, 1.0f, 1.0f);
  c.edit_input = std::move(edit);
  return c;
}

Call Aliased(Alias alias) {
  Call c;
  c.alias = alias;
  return c;
}

const char kInitTooLarge[] = "Cube::init(): requested size is too large";
const char kAcquireTooLarge[] = "arma::memory::acquire(): requested size is too large";

std::vector<Case> Cases() {
  const float subnormal = std::numeric_limits<float>::denorm_min() * 1000.0f;
  return {
      // Extents (2nd argument n_cols, 3rd n_rows, 4th n_slices).
      {"zero n_rows", WithExtents(11, 0, 10),
       Refused(typeid(std::out_of_range), "Cube::row(): index out of bounds")},
      {"zero n_cols", WithExtents(0, 12, 10),
       Refused(typeid(std::out_of_range), "Cube::col(): index out of bounds")},
      {"zero n_slices", WithExtents(11, 12, 0),
       Refused(typeid(std::out_of_range), "Cube::slice(): index out of bounds")},
      {"negative n_rows", WithExtents(1, -1, 1), Refused(typeid(std::logic_error), kAcquireTooLarge)},
      {"negative n_cols", WithExtents(-5, 12, 10), Refused(typeid(std::logic_error), kInitTooLarge)},
      {"all extents INT_MIN", WithExtents(INT32_MIN, INT32_MIN, INT32_MIN),
       Refused(typeid(std::logic_error), kInitTooLarge)},
      {"negative n_slices beside zero n_rows", WithExtents(4, 0, -1),
       Refused(typeid(std::bad_array_new_length), "")},
      {"extents whose product wraps to 0", WithExtents(1 << 21, 1 << 22, 1 << 21),
       Refused(typeid(std::logic_error), kInitTooLarge)},
      {"largest positive extents", WithExtents(INT32_MAX, INT32_MAX, INT32_MAX),
       Refused(typeid(std::logic_error), kInitTooLarge)},

      // Scale range.
      {"NaN sigma_min", WithScales(kNaN, 2.0f, 1.0f), Result("Done\n", NoScale())},
      {"NaN sigma_max", WithScales(1.0f, kNaN, 1.0f), Result("Done\n", NoScale())},
      {"NaN sigma_step: one scale", WithScales(1.0f, 2.0f, kNaN), Result(kOneScale, SameAs(true))},
      {"sigma_min above sigma_max", WithScales(3.0f, 2.0f, 0.0f), Result("Done\n", NoScale())},
      {"+inf sigma_min", WithScales(kInf, 2.0f, 1.0f), Result("Done\n", NoScale())},
      {"-inf sigma_max", WithScales(1.0f, -kInf, 1.0f), Result("Done\n", NoScale())},
      {"+inf sigma_step: one scale", WithScales(1.0f, 2.0f, kInf), Result(kOneScale, SameAs(true))},
      {"-inf sigma_min", WithScales(-kInf, 2.0f, 1.0f), RefusedStep()},
      // A stalled scale that no kernel can be built for is not refused: the
      // loop leaves by the kernel's error at that scale.
      {"+inf sigma_min and sigma_max", WithScales(kInf, kInf, 1.0f),
       Refused(typeid(std::logic_error), kAcquireTooLarge, "Frangi@scale inf\n")},
      {"1e9 to 2e9 step 1: stalls where no kernel fits", WithScales(1e9f, 2e9f, 1.0f),
       Refused(typeid(std::logic_error), kAcquireTooLarge, "Frangi@scale 1e+09\n")},
      {"+inf sigma_max: stalls at 2^24", WithScales(1.0f, kInf, 1.0f), RefusedStep()},
      {"zero sigma_step", WithScales(1.0f, 2.0f, 0.0f), RefusedStep()},
      {"zero sigma_step, one scale", WithScales(1.0f, 1.0f, 0.0f), RefusedStep()},
      {"negative sigma_step", WithScales(1.0f, 2.0f, -0.5f), RefusedStep()},
      {"-inf sigma_step", WithScales(1.0f, 2.0f, -kInf), RefusedStep()},
      {"sigma_step too small to change sigma", WithScales(1.0f, 2.0f, 1e-8f), RefusedStep()},
      // A scale that gives no kernel: the error of the smoothing, after that
      // scale's line.
      {"sigma with no kernel (4e8)", WithScales(4e8f, 4e8f, 1e9f),
       Refused(typeid(std::logic_error), kAcquireTooLarge, "Frangi@scale 4e+08\n")},
      {"infinite scale reached by inf + -inf = NaN", WithScales(kInf, kInf, -kInf),
       Refused(typeid(std::logic_error), kAcquireTooLarge, "Frangi@scale inf\n")},

      // Frangi parameters: never refused; the coefficient -0.5/p^2 is -inf
      // for 0, -0 for infinities, NaN for NaN, and the sign of p is lost.
      {"negative alpha, beta and c", WithParameters(-0.5f, -0.5f, -0.25f),
       Result(kTwoScales, SameAs(false))},
      {"zero alpha", WithParameters(0.0f, 0.5f, 0.25f), Result(kTwoScales, AtLeastGood())},
      {"zero c", WithParameters(0.5f, 0.5f, 0.0f), Result(kTwoScales, AtLeastGood())},
      {"infinite beta", WithParameters(0.5f, kInf, 0.25f), Result(kTwoScales, AtLeastGood())},
      {"zero beta", WithParameters(0.5f, 0.0f, 0.25f), Result(kTwoScales, ZeroOrNoWinner())},
      {"infinite alpha", WithParameters(kInf, 0.5f, 0.25f), Result(kTwoScales, AllZero())},
      {"-inf c", WithParameters(0.5f, 0.5f, -kInf), Result(kTwoScales, AllZero())},
      {"NaN alpha", WithParameters(kNaN, 0.5f, 0.25f), Result(kTwoScales, ZeroOrNoWinner())},
      {"NaN beta", WithParameters(0.5f, kNaN, 0.25f), Result(kTwoScales, ZeroOrNoWinner())},
      {"NaN c", WithParameters(0.5f, 0.5f, kNaN), Result(kTwoScales, ZeroOrNoWinner())},

      // Voxel values: never refused; non-finite Hessians never win.
      {"NaN voxel", OneScaleWith(SetVoxel(kNaN)), Result(kOneScale, LocalDamage(true), true)},
      {"+inf voxel", OneScaleWith(SetVoxel(kInf)), Result(kOneScale, LocalDamage(true), true)},
      {"-inf voxel", OneScaleWith(SetVoxel(-kInf)), Result(kOneScale, LocalDamage(true), true)},
      {"huge voxel (3e38)", OneScaleWith(SetVoxel(3e38f)), Result(kOneScale, LocalDamage(false), true)},
      {"huge constant volume (3e38): the Hessian overflows", OneScaleWith(FillWith(3e38f)),
       Result(kOneScale, NoScale(), true)},
      {"huge negative constant volume", OneScaleWith(FillWith(-3e38f)),
       Result(kOneScale, NoScale(), true)},
      {"subnormal volume", OneScaleWith([subnormal](std::vector<float>& v) {
         for (float& x : v) x *= subnormal;
       }),
       Result(kOneScale, ZeroOrNoWinner(), true)},

      // Output buffers that are the input buffer.
      {"response_out is input", Aliased(Alias::kResponseIsInput), Result(kTwoScales, SameAs(false))},
      {"scale_out is input", Aliased(Alias::kScaleIsInput), Result(kTwoScales, SameAs(false))},
  };
}

TEST(BadInputs, EachGivesItsDocumentedOutcome) {
  const Outcome good = CallEntryPoint(Call{});
  ASSERT_FALSE(good.threw) << good.what;
  ASSERT_EQ(good.out, kTwoScales);
  const Outcome good_one_scale = CallEntryPoint(WithScales(1.0f, 1.0f, 1.0f));
  ASSERT_FALSE(good_one_scale.threw);
  float largest = 0.0f;
  ForInterior([&](int i, int j, int k) { largest = std::max(largest, good.response[At(i, j, k)]); });
  ASSERT_GT(largest, 0.1f) << "the fixture should hold a tube";

  int tried = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ++tried;
    const Outcome o = CallEntryPoint(c.call);
    const Expectation& e = c.expect;
    EXPECT_EQ(o.out, e.out);
    if (e.type != nullptr) {
      ASSERT_TRUE(o.threw) << "no exception";
      EXPECT_EQ(o.type, std::type_index(*e.type)) << o.type.name();
      if (e.message_names_sigma_step) {
        EXPECT_NE(o.what.find("sigma_step"), std::string::npos) << o.what;
        EXPECT_EQ(o.err, "\nerror: " + o.what + "\n");
      } else if (e.message.empty()) {
        EXPECT_EQ(o.err, "");
      } else {
        EXPECT_EQ(o.what, e.message);
        EXPECT_EQ(o.err, "\nerror: " + e.message + "\n");
      }
      for (size_t n = 0; n < kVoxels; ++n) {
        ASSERT_EQ(Bits(o.response[n]), Bits(kSentinel)) << "response_out[" << n << "]";
        ASSERT_EQ(Bits(o.scale[n]), Bits(kSentinel)) << "scale_out[" << n << "]";
      }
      continue;
    }
    ASSERT_FALSE(o.threw) << o.type.name() << ": " << o.what;
    if (e.solver_warnings) {
      EXPECT_TRUE(OnlySolverWarnings(o.err)) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
    // Both outputs are written completely: the faces hold 0 and sigma_min.
    for (int k = 0; k < kSlices; ++k)
      for (int j = 0; j < kCols; ++j)
        for (int i = 0; i < kRows; ++i) {
          if (!IsFace(i, j, k)) continue;
          ASSERT_EQ(Bits(o.response[At(i, j, k)]), Bits(0.0f));
          ASSERT_TRUE(Same(o.scale[At(i, j, k)], c.call.sigma_min));
        }
    e.check(o, good, good_one_scale);
  }
  std::printf("%d bad inputs tried\n", tried);
}

}  // namespace
