// Every kind of bad input a host can pass to the raw-buffer entry point, in
// one table, each with what the host gets: the exception and its message on
// standard error with both outputs and the input untouched, or a result with
// a stated property. Extents that refuse the call are passed with a null
// input, which must not be read. Each case runs under an alarm, so a call
// that does not return ends the process instead of hanging the suite; cases
// with an extent of 2^31 - 1 run in a child process under an address-space
// limit, so that a call that sizes anything by that extent fails there
// instead of exhausting the host.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "float_bits.hpp"
#include "tube_volume.hpp"
#include "vasculon.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define BAD_INPUTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BAD_INPUTS_UNDER_ASAN 1
#endif
#endif

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSentinel = 12345.0f;
constexpr unsigned kSecondsPerCase = 60;
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int k2p30 = 1 << 30;

// The fixture volume: a bright tube along the rows with a little noise.
constexpr int kRows = 12, kCols = 11, kSlices = 10;
constexpr size_t kVoxels = size_t{kRows} * kCols * kSlices;

size_t At(int i, int j, int k) { return i + size_t{kRows} * (j + size_t{kCols} * k); }

bool IsFace(int i, int j, int k) {
  return i == 0 || j == 0 || k == 0 || i == kRows - 1 || j == kCols - 1 || k == kSlices - 1;
}

std::vector<float> TubeVolume() {
  tube_volume::LcgNoise noise(99u);
  return tube_volume::Make(
      {kCols, kRows, kSlices,
       {{tube_volume::Axis::kRows, 5.0f, 4.5f,
         [](float d2) { return tube_volume::Gaussian(d2, 4.5f); }}},
       0.0f,
       [&noise] { return 0.05f * noise(); }});
}

// ---- One call ------------------------------------------------------------

enum class Alias { kNone, kResponseIsInput, kScaleIsInput };

struct Call {
  int n_cols = kCols, n_rows = kRows, n_slices = kSlices;
  float sigma_min = 1.0f, sigma_max = 2.0f, sigma_step = 1.0f;
  float alpha = 0.5f, beta = 0.5f, c = 0.25f;
  std::function<void(std::vector<float>&)> edit_input;  // changes to the fixture volume
  Alias alias = Alias::kNone;
  bool null_input = false;      // refusals must not read the input
  bool memory_limited = false;  // run in a child under an address-space limit
};

struct Outcome {
  bool threw = false;
  std::string type;  // mangled name of the exception's type
  std::string what, out, err;
  std::vector<float> response, scale;
  bool input_untouched = true;
  // Children only: peak resident set size before and after the call, and
  // anything that kept the child from reporting.
  long rss_before_kb = 0, rss_peak_kb = 0;
  std::string child_failure;
};

Outcome RunCall(const Call& call) {
  Outcome o;
  std::vector<float> input = TubeVolume();
  if (call.edit_input) call.edit_input(input);
  const std::vector<float> original = input;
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
    o.type = typeid(e).name();
    o.what = e.what();
  }
  alarm(0);
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  if (call.alias == Alias::kResponseIsInput) o.response = input;
  if (call.alias == Alias::kScaleIsInput) o.scale = input;
  if (call.alias == Alias::kNone) o.input_untouched = IdenticalBits(input, original);
  return o;
}

// ---- The same call in a child process ------------------------------------

// The child's address space may grow by this much. The limit counts what
// the process already holds (thread stacks, the BLAS library's buffers), so
// it is set above the child's current size.
constexpr long kAddressSpaceHeadroom = 1L << 30;

void LimitAddressSpace() {
#if !defined(BAD_INPUTS_UNDER_ASAN)
  // AddressSanitizer reserves terabytes of shadow memory up front; there the
  // call runs without a limit.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + kAddressSpaceHeadroom);
  const rlimit r{limit, limit};
  if (setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
#endif
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kB on Linux
}

void PutBytes(std::string& to, const void* data, size_t size) {
  to.append(reinterpret_cast<const char*>(&size), sizeof size);
  to.append(static_cast<const char*>(data), size);
}

void PutText(std::string& to, const std::string& text) { PutBytes(to, text.data(), text.size()); }

std::string TakeBytes(const std::string& from, size_t& at) {
  size_t size = 0;
  if (at + sizeof size > from.size()) throw std::runtime_error("truncated report");
  std::memcpy(&size, from.data() + at, sizeof size);
  at += sizeof size;
  if (size > from.size() - at) throw std::runtime_error("truncated report");
  std::string bytes = from.substr(at, size);
  at += size;
  return bytes;
}

std::vector<float> Floats(const std::string& bytes) {
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

std::string Report(const Outcome& o) {
  std::string r;
  const long flags[] = {o.threw, o.input_untouched, o.rss_before_kb, o.rss_peak_kb};
  PutBytes(r, flags, sizeof flags);
  for (const std::string* text : {&o.type, &o.what, &o.out, &o.err}) PutText(r, *text);
  PutBytes(r, o.response.data(), o.response.size() * sizeof(float));
  PutBytes(r, o.scale.data(), o.scale.size() * sizeof(float));
  return r;
}

Outcome FromReport(const std::string& report) {
  Outcome o;
  size_t at = 0;
  const std::string flags = TakeBytes(report, at);
  long f[4] = {};
  if (flags.size() != sizeof f) throw std::runtime_error("malformed report");
  std::memcpy(f, flags.data(), sizeof f);
  o.threw = f[0] != 0;
  o.input_untouched = f[1] != 0;
  o.rss_before_kb = f[2];
  o.rss_peak_kb = f[3];
  for (std::string* text : {&o.type, &o.what, &o.out, &o.err}) *text = TakeBytes(report, at);
  o.response = Floats(TakeBytes(report, at));
  o.scale = Floats(TakeBytes(report, at));
  return o;
}

// The child reports its outcome through a pipe and leaves with _exit, so
// that nothing of the test framework runs twice. Exit status 3: the limit
// could not be set; 4: the report could not be written.
Outcome RunCallInChild(const Call& call) {
  Outcome failed;
  int fds[2];
  if (pipe(fds) != 0) {
    failed.child_failure = "pipe failed";
    return failed;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    failed.child_failure = "fork failed";
    return failed;
  }
  if (pid == 0) {
    close(fds[0]);
    LimitAddressSpace();
    const long before = PeakRssKb();
    Outcome o = RunCall(call);
    o.rss_before_kb = before;
    o.rss_peak_kb = PeakRssKb();
    const std::string report = Report(o);
    for (size_t at = 0; at < report.size();) {
      const ssize_t n = write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) _exit(4);
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    failed.child_failure = WIFSIGNALED(status)
                               ? "child killed by signal " + std::to_string(WTERMSIG(status))
                               : "child exited with status " + std::to_string(WEXITSTATUS(status));
    return failed;
  }
  try {
    return FromReport(report);
  } catch (const std::exception& e) {
    failed.child_failure = e.what();
    return failed;
  }
}

Outcome CallEntryPoint(const Call& call) {
  return call.memory_limited ? RunCallInChild(call) : RunCall(call);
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

const char kInitTooLarge[] = "Cube::init(): requested size is too large";
const char kAcquireTooLarge[] = "arma::memory::acquire(): requested size is too large";
const char kRowBounds[] = "Cube::row(): index out of bounds";
const char kColBounds[] = "Cube::col(): index out of bounds";
const char kSliceBounds[] = "Cube::slice(): index out of bounds";
const char kStepDoesNotAdvance[] =
    "ComputeFrangiResponseFromRaw(): sigma_step does not advance the scale from sigma_min to "
    "sigma_max";

Expectation RefusedStep() { return Refused(typeid(std::invalid_argument), kStepDoesNotAdvance); }

// A zero extent: the error of the face fill on the first zero among rows,
// columns and slices.
Expectation RefusedEmpty(const char* message) { return Refused(typeid(std::out_of_range), message); }

// No message: the length of a table sized by a negative slice count cannot
// be represented.
Expectation RefusedWithoutMessage() { return Refused(typeid(std::bad_array_new_length), ""); }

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
    EXPECT_TRUE(SameBits(o.response, reference.response));
    EXPECT_TRUE(SameBits(o.scale, reference.scale));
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
        ASSERT_TRUE(SameBits(v, good_one_scale.response[n])) << i << "," << j << "," << k;
        ASSERT_TRUE(SameBits(o.scale[n], good_one_scale.scale[n]));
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

// Extents as the volume holds them; the call passes them as n_cols (2nd
// argument), n_rows (3rd), n_slices (4th). The input is null.
Call WithExtents(int n_rows, int n_cols, int n_slices) {
  Call c;
  c.n_cols = n_cols;
  c.n_rows = n_rows;
  c.n_slices = n_slices;
  c.null_input = true;
  return c;
}

// The same, in a child under an address-space limit.
Call WithHugeExtents(int n_rows, int n_cols, int n_slices) {
  Call c = WithExtents(n_rows, n_cols, n_slices);
  c.memory_limited = true;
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

std::vector<Case> Cases() {
  const float subnormal = std::numeric_limits<float>::denorm_min() * 1000.0f;
  const std::type_info& logic_error = typeid(std::logic_error);
  return {
      // Extents, as (n_rows, n_cols, n_slices); a negative one is 2^64 + v.
      // A zero extent is refused by the first zero among rows, columns and
      // slices, also beside a negative one.
      {"zero n_rows", WithExtents(0, 11, 10), RefusedEmpty(kRowBounds)},
      {"zero n_cols", WithExtents(12, 0, 10), RefusedEmpty(kColBounds)},
      {"zero n_slices", WithExtents(12, 11, 0), RefusedEmpty(kSliceBounds)},
      {"all extents zero", WithExtents(0, 0, 0), RefusedEmpty(kRowBounds)},
      {"zero n_cols and n_slices", WithExtents(4, 0, 0), RefusedEmpty(kColBounds)},
      {"zero n_cols beside negative n_rows", WithExtents(-1, 0, 1), RefusedEmpty(kColBounds)},
      {"zero n_rows beside negative n_cols", WithExtents(0, -1, 1), RefusedEmpty(kRowBounds)},
      {"zero n_slices beside negative n_rows", WithExtents(-1, 1, 0), RefusedEmpty(kSliceBounds)},
      // A negative slice count beside a zero extent.
      {"negative n_slices beside zero n_rows", WithExtents(0, 4, -1), RefusedWithoutMessage()},
      {"negative n_slices beside zero n_cols", WithExtents(5, 0, -1), RefusedWithoutMessage()},
      {"negative n_slices beside zero n_rows and n_cols", WithExtents(0, 0, -2),
       RefusedWithoutMessage()},
      // A zero extent beside 2^31 - 1: refused before anything is sized by
      // an extent (a table of one pointer per slice would be 16 GB).
      {"zero n_rows beside 2^31-1 slices", WithHugeExtents(0, 1, kIntMax),
       RefusedEmpty(kRowBounds)},
      {"zero n_cols beside 2^31-1 slices", WithHugeExtents(1, 0, kIntMax),
       RefusedEmpty(kColBounds)},
      {"zero n_cols beside negative n_rows and 2^31-1 slices", WithHugeExtents(-1, 0, kIntMax),
       RefusedEmpty(kColBounds)},
      {"zero n_rows beside 2^31-1 cols", WithHugeExtents(0, kIntMax, 1), RefusedEmpty(kRowBounds)},
      {"zero n_cols beside 2^31-1 rows", WithHugeExtents(kIntMax, 0, 1), RefusedEmpty(kColBounds)},
      {"zero n_slices beside 2^31-1 rows and cols", WithHugeExtents(kIntMax, kIntMax, 0),
       RefusedEmpty(kSliceBounds)},
      {"negative n_slices beside zero n_cols and 2^31-1 rows", WithHugeExtents(kIntMax, 0, -1),
       RefusedWithoutMessage()},
      // One negative extent beside 1s: a count just below 2^64.
      {"negative n_rows", WithExtents(-1, 1, 1), Refused(logic_error, kAcquireTooLarge)},
      {"negative n_slices", WithExtents(1, 1, -1), Refused(logic_error, kAcquireTooLarge)},
      {"negative n_cols", WithExtents(1, -7, 1), Refused(logic_error, kAcquireTooLarge)},
      // Otherwise a product far beyond 2^64.
      {"negative n_rows beside 2", WithExtents(-1, 2, 1), Refused(logic_error, kInitTooLarge)},
      {"all extents -1", WithExtents(-1, -1, -1), Refused(logic_error, kInitTooLarge)},
      {"negative n_cols beside 3 and 5", WithExtents(3, -2, 5), Refused(logic_error, kInitTooLarge)},
      {"negative n_cols beside the fixture's", WithExtents(12, -5, 10),
       Refused(logic_error, kInitTooLarge)},
      {"all extents INT_MIN", WithExtents(kIntMin, kIntMin, kIntMin),
       Refused(logic_error, kInitTooLarge)},
      // Positive extents: from 2^62 elements on, too many for the byte count.
      {"2^62 elements", WithExtents(k2p30, k2p30, 4), Refused(logic_error, kAcquireTooLarge)},
      {"15 * 2^60 elements", WithExtents(k2p30, k2p30, 15), Refused(logic_error, kAcquireTooLarge)},
      {"largest positive extents", WithExtents(kIntMax, kIntMax, kIntMax),
       Refused(logic_error, kInitTooLarge)},
      // Exact products at or just above 2^64, which a double-precision size
      // test rounds to 2^64 and lets through, with a count wrapped to 0 or
      // to 1024.
      {"2^64 elements", WithExtents(k2p30, k2p30, 16), Refused(logic_error, kInitTooLarge)},
      {"2^64 elements, another split", WithExtents(1 << 22, 1 << 21, 1 << 21),
       Refused(logic_error, kInitTooLarge)},
      {"2^64 + 1024 elements", WithExtents(134234113, 134201345, 1024),
       Refused(logic_error, kInitTooLarge)},
      {"2^64 + 1024 elements, slices largest", WithExtents(1024, 134234113, 134201345),
       Refused(logic_error, kInitTooLarge)},

      // Scale range.
      {"NaN sigma_min", WithScales(kNaN, 2.0f, 1.0f), Result("Done\n", NoScale())},
      {"NaN sigma_max", WithScales(1.0f, kNaN, 1.0f), Result("Done\n", NoScale())},
      {"NaN sigma_step: one scale", WithScales(1.0f, 2.0f, kNaN), Result(kOneScale, SameAs(true))},
      {"sigma_min above sigma_max", WithScales(3.0f, 2.0f, 0.0f), Result("Done\n", NoScale())},
      {"+inf sigma_min", WithScales(kInf, 2.0f, 1.0f), Result("Done\n", NoScale())},
      {"-inf sigma_max", WithScales(1.0f, -kInf, 1.0f), Result("Done\n", NoScale())},
      {"+inf sigma_step: one scale", WithScales(1.0f, 2.0f, kInf), Result(kOneScale, SameAs(true))},
      // A step that stalls at a scale that would run is refused before any
      // line.
      {"zero sigma_step", WithScales(1.0f, 2.0f, 0.0f), RefusedStep()},
      {"zero sigma_step, one scale", WithScales(1.0f, 1.0f, 0.0f), RefusedStep()},
      {"negative sigma_step", WithScales(1.0f, 2.0f, -0.5f), RefusedStep()},
      {"-inf sigma_step", WithScales(1.0f, 2.0f, -kInf), RefusedStep()},
      {"sigma_step too small to change sigma", WithScales(1.0f, 2.0f, 1e-8f), RefusedStep()},
      {"2^24 + 1 rounds back to 2^24", WithScales(16777216.0f, 16777218.0f, 1.0f), RefusedStep()},
      {"advances 16 times, then stalls at 2^24", WithScales(16777200.0f, 16777300.0f, 1.0f),
       RefusedStep()},
      {"+inf sigma_max: stalls at 2^24", WithScales(1.0f, kInf, 1.0f), RefusedStep()},
      {"-inf sigma_min", WithScales(-kInf, 2.0f, 1.0f), RefusedStep()},
      {"stalls at a negative sigma (copied, not smoothed)", WithScales(-1e9f, 0.0f, 1e-3f),
       RefusedStep()},
      // A scale that no kernel can be built for, stalled or not, is not
      // refused: the loop leaves by the kernel's error, after its line.
      {"+inf sigma_min and sigma_max", WithScales(kInf, kInf, 1.0f),
       Refused(logic_error, kAcquireTooLarge, "Frangi@scale inf\n")},
      {"1e9 to 2e9 step 1: stalls where no kernel fits", WithScales(1e9f, 2e9f, 1.0f),
       Refused(logic_error, kAcquireTooLarge, "Frangi@scale 1e+09\n")},
      {"sigma with no kernel (4e8)", WithScales(4e8f, 4e8f, 1e9f),
       Refused(logic_error, kAcquireTooLarge, "Frangi@scale 4e+08\n")},
      {"infinite scale reached by inf + -inf = NaN", WithScales(kInf, kInf, -kInf),
       Refused(logic_error, kAcquireTooLarge, "Frangi@scale inf\n")},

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

      // Output buffers that are the input buffer: the input is read in full
      // before anything is written.
      {"response_out is input", Aliased(Alias::kResponseIsInput), Result(kTwoScales, SameAs(false))},
      {"scale_out is input", Aliased(Alias::kScaleIsInput), Result(kTwoScales, SameAs(false))},
  };
}

// Peak resident memory a call that refuses a zero extent may add.
constexpr long kMaxRefusalRssKb = 64 * 1024;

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
    ASSERT_EQ(o.child_failure, "");
    const Expectation& e = c.expect;
    EXPECT_EQ(o.out, e.out);
    if (c.call.memory_limited) {
      std::printf("%s: peak RSS %ld kB (%ld kB before the call)\n", c.name, o.rss_peak_kb,
                  o.rss_before_kb);
      EXPECT_LT(o.rss_peak_kb - o.rss_before_kb, kMaxRefusalRssKb);
    }
    if (e.type != nullptr) {
      ASSERT_TRUE(o.threw) << "no exception";
      EXPECT_EQ(o.type, e.type->name());
      if (e.message.empty()) {
        EXPECT_EQ(o.err, "");
      } else {
        EXPECT_EQ(o.what, e.message);
        EXPECT_EQ(o.err, "\nerror: " + e.message + "\n");
      }
      EXPECT_TRUE(o.input_untouched);
      for (size_t n = 0; n < kVoxels; ++n) {
        ASSERT_EQ(Bits(o.response[n]), Bits(kSentinel)) << "response_out[" << n << "]";
        ASSERT_EQ(Bits(o.scale[n]), Bits(kSentinel)) << "scale_out[" << n << "]";
      }
      continue;
    }
    ASSERT_FALSE(o.threw) << o.type << ": " << o.what;
    if (e.solver_warnings) {
      EXPECT_TRUE(OnlySolverWarnings(o.err)) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
    EXPECT_TRUE(o.input_untouched);
    // Both outputs are written completely: the faces hold 0 and sigma_min.
    for (int k = 0; k < kSlices; ++k)
      for (int j = 0; j < kCols; ++j)
        for (int i = 0; i < kRows; ++i) {
          if (!IsFace(i, j, k)) continue;
          ASSERT_EQ(Bits(o.response[At(i, j, k)]), Bits(0.0f));
          ASSERT_TRUE(SameBits(o.scale[At(i, j, k)], c.call.sigma_min));
        }
    e.check(o, good, good_one_scale);
  }
  std::printf("%d bad inputs tried\n", tried);
}

}  // namespace
