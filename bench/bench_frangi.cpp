// Benchmarks of the multi-scale filter on the demo's synthetic volume
// (scales 1 to 4 step 0.5, bright vessels), all of them timing library code
// as it is:
//   Call       the whole ComputeFrangiResponse, for every entry of kPaths, on
//              one thread and on all of the OpenMP runtime's threads;
//   Smoothing  SmoothVolumeWithGaussian at each of the call's scales, on the
//              same volume and threads, for the smoothing's share of the call
//              (the rest of the call is the voxel loop plus serial work);
//   Shortcut   the share of interior voxel-scales whose Hessian (of the
//              smoothed, sigma^2-scaled volume) the zero-rule shortcut
//              decides, from ZeroRuleIsCertain;
//   PeakHeap   the call's peak of live heap bytes, on all threads.
// Every configuration runs in rounds interleaved with the others, since the
// speed of these machines drifts; the summary printed at the end gives ratios
// of best rounds (medians shown beside them) and checks that every call gave
// the same output bits.
//
// Own options, before or among Google Benchmark's (--benchmark_*):
//   --sizes=N[,N...]  cube extents, each at least 16 (default 128,256)
//   --slow            also runs the one-thread call of the slow paths (the
//                     shortcut off, eig_sym) at 256^3 and above, two rounds of about
//                     two minutes; without it their one-thread figures there
//                     are "not run"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal.hpp"
#include "synthetic_volume.hpp"

// ---- Live heap bytes ------------------------------------------------------
//
// The allocation functions are replaced for the whole process (library,
// Armadillo, LAPACK and the OpenMP runtime included) by glibc's own behind a
// counter of live bytes and its high-water mark. Counting is on only during a
// PeakHeap run, so timed runs pay one relaxed load per call. Sanitizers bring
// allocators of their own; there nothing is counted.

#if defined(__SANITIZE_ADDRESS__)
#define BENCH_COUNTS_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_COUNTS_HEAP 0
#endif
#endif
#ifndef BENCH_COUNTS_HEAP
#define BENCH_COUNTS_HEAP 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

}  // namespace

#if BENCH_COUNTS_HEAP
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

void Count(std::int64_t delta) {
  const std::int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* Counted(void* pointer) {
  if (pointer != nullptr && g_counting.load(std::memory_order_relaxed)) {
    Count(static_cast<std::int64_t>(malloc_usable_size(pointer)));
  }
  return pointer;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept { return Counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) noexcept {
  return Counted(__libc_calloc(count, size));
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return Counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return Counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = Counted(__libc_memalign(alignment, size));
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void free(void* pointer) noexcept {
  if (pointer != nullptr && g_counting.load(std::memory_order_relaxed)) {
    Count(-static_cast<std::int64_t>(malloc_usable_size(pointer)));
  }
  __libc_free(pointer);
}
void* realloc(void* pointer, std::size_t size) noexcept {
  const bool counting = g_counting.load(std::memory_order_relaxed);
  const std::int64_t before =
      counting && pointer != nullptr ? static_cast<std::int64_t>(malloc_usable_size(pointer)) : 0;
  void* moved = __libc_realloc(pointer, size);
  if (counting && (moved != nullptr || size == 0)) {
    const std::int64_t after =
        moved != nullptr ? static_cast<std::int64_t>(malloc_usable_size(moved)) : 0;
    Count(after - before);
  }
  return moved;
}
}
#endif  // BENCH_COUNTS_HEAP

namespace {

using Clock = std::chrono::steady_clock;
using vasculon::VoxelPath;

constexpr float kSigmaMin = 1.0f, kSigmaMax = 4.0f, kSigmaStep = 0.5f;
constexpr float kAlpha = 0.5f, kBeta = 0.5f, kC = 0.25f;
constexpr bool kBright = true;
constexpr double kHeapBudgetPerVoxel = 24.0;

// ---- The timed paths -------------------------------------------------------

// The whole call with every setting but the path fixed: the shortcut on or
// off, and the eigenvalues from the library's routine or from eig_sym for
// every matrix.
template <VoxelPath kVoxel, vasculon::EigenKernel kKernel>
void CallFrangi(float const* input, int n, float* response, float* scale) {
  vasculon::ComputeFrangiResponse(input, n, n, n, kBright, response, scale, kSigmaMin, kSigmaMax,
                                  kSigmaStep, vasculon::FrangiCoefficientsOf(kAlpha, kBeta, kC),
                                  kVoxel, kKernel);
}

// The ways of making the call that are timed and checked against each other
// for identical bits. The first entry is the reference the others' speed-ups
// are measured against; a path with a speed-up or efficiency target gets it
// checked in the summary (0: none). A new path is one more entry.
struct Path {
  const char* name;
  void (*call)(float const* input, int n, float* response, float* scale);
  bool slow;                 // its one-thread call at 256^3 and above needs --slow
  double speedup_target;     // over the reference, on 1 and on all threads
  double efficiency_target;  // all threads against one
};
using vasculon::EigenKernel;
const Path kPaths[] = {
    {"eig_sym", CallFrangi<VoxelPath::kFast, EigenKernel::kLapack>, false, 0.0, 0.0},
    {"eig_sym no shortcut", CallFrangi<VoxelPath::kFull, EigenKernel::kLapack>, true, 0.0, 0.0},
    {"own eigenvalues", CallFrangi<VoxelPath::kFast, EigenKernel::kAuto>, false, 3.0, 0.50},
};
constexpr int kPathCount = static_cast<int>(std::size(kPaths));

// ---- Run settings and inputs -----------------------------------------------

int g_all_threads = 1;
bool g_slow = false;
std::vector<int> g_sizes = {128, 256};

std::vector<float> Scales() {
  std::vector<float> scales;
  for (float sigma = kSigmaMin; sigma <= kSigmaMax; sigma += kSigmaStep) scales.push_back(sigma);
  return scales;
}

double InteriorVoxels(int n) { return std::pow(static_cast<double>(n - 2), 3); }
double VoxelScales(int n) { return InteriorVoxels(n) * static_cast<double>(Scales().size()); }

// The synthetic volume of extent n on every axis, made once.
std::vector<float> const& Volume(int n) {
  static std::map<int, std::vector<float>> volumes;
  auto found = volumes.find(n);
  if (found == volumes.end()) {
    found = volumes.emplace(n, vasculon_demo::MakeSyntheticVolume(n, n, n, 1).voxels).first;
  }
  return found->second;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Standard output goes to /dev/null while the library writes its progress
// lines.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~ThreadCount() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

// ---- Figures gathered for the summary ---------------------------------------

using CallKey = std::tuple<int, int, int>;  // extent, threads, path index

struct Output {
  std::vector<float> response, scale;
  std::string name;  // the configuration that produced it
};

std::map<CallKey, std::vector<double>> g_call_seconds;  // one per round
std::map<CallKey, bool> g_call_bits_same;               // every run matched g_first_output
std::map<int, Output> g_first_output;                   // per extent
std::map<std::pair<int, int>, std::vector<double>> g_smoothing_seconds;  // extent, threads
std::map<int, std::vector<double>> g_shortcut_share;                    // per scale
std::map<CallKey, double> g_peak_bytes;

// A path's name with '_' for spaces, for benchmark names.
std::string Slug(int path) {
  std::string slug = kPaths[path].name;
  std::replace(slug.begin(), slug.end(), ' ', '_');
  return slug;
}

std::string Name(int n, int threads, int path) {
  return std::to_string(n) + "^3 " + std::to_string(threads) + " thread(s) " + kPaths[path].name;
}

// One call into caller buffers that are already allocated and touched; its
// output is compared bit for bit with the first one of the same extent.
double RunCall(int n, int threads, int path) {
  std::vector<float> const& input = Volume(n);
  std::vector<float> response(input.size(), 0.0f), scale(input.size(), 0.0f);
  double seconds;
  {
    QuietStdout quiet;
    const Clock::time_point start = Clock::now();
    kPaths[path].call(input.data(), n, response.data(), scale.data());
    seconds = Seconds(start);
  }
  auto first = g_first_output.find(n);
  if (first == g_first_output.end()) {
    g_first_output[n] = {response, scale, Name(n, threads, path)};
    first = g_first_output.find(n);
  }
  const std::size_t bytes = input.size() * sizeof(float);
  const bool same = std::memcmp(response.data(), first->second.response.data(), bytes) == 0 &&
                    std::memcmp(scale.data(), first->second.scale.data(), bytes) == 0;
  auto [kept, added] = g_call_bits_same.emplace(CallKey{n, threads, path}, same);
  if (!added) kept->second = kept->second && same;
  return seconds;
}

// ---- Benchmarks --------------------------------------------------------------

void BM_Call(benchmark::State& state, int n, int threads, int path) {
  ThreadCount team(threads);
  for (auto _ : state) g_call_seconds[{n, threads, path}].push_back(RunCall(n, threads, path));
  state.counters["voxel_scales_per_s"] =
      benchmark::Counter(VoxelScales(n), benchmark::Counter::kIsIterationInvariantRate);
}

// The smoothing the call does at its scales, into a volume sized once as the
// call's own is.
void BM_Smoothing(benchmark::State& state, int n, int threads) {
  ThreadCount team(threads);
  const arma::Cube<float> input(Volume(n).data(), n, n, n);
  arma::Cube<float> smoothed(n, n, n, arma::fill::zeros);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (const float sigma : Scales()) SmoothVolumeWithGaussian(input, smoothed, sigma);
    g_smoothing_seconds[{n, threads}].push_back(Seconds(start));
  }
}

// Per scale, the share of interior voxels whose Hessian the shortcut decides.
void BM_ShortcutShare(benchmark::State& state, int n) {
  const arma::Cube<float> input(Volume(n).data(), n, n, n);
  arma::Cube<float> smoothed(n, n, n, arma::fill::zeros);
  std::vector<double> shares;
  for (auto _ : state) {
    shares.clear();
    for (const float sigma : Scales()) {
      SmoothVolumeWithGaussian(input, smoothed, sigma);
      smoothed *= sigma * sigma;
      std::int64_t certain = 0;
#pragma omp parallel for collapse(2) schedule(static) reduction(+ : certain)
      for (int k = 1; k < n - 1; ++k) {
        for (int j = 1; j < n - 1; ++j) {
          arma::Mat<float>::fixed<3, 3> hessian;
          for (int i = 1; i < n - 1; ++i) {
            ComputeLocalHessianMatrix(smoothed, i, j, k, hessian);
            certain += vasculon::ZeroRuleIsCertain(hessian, kBright) ? 1 : 0;
          }
        }
      }
      shares.push_back(static_cast<double>(certain) / InteriorVoxels(n));
    }
  }
  g_shortcut_share[n] = shares;
}

void BM_PeakHeap(benchmark::State& state, int n, int threads, int path) {
  ThreadCount team(threads);
  std::vector<float> const& input = Volume(n);
  std::vector<float> response(input.size(), 0.0f), scale(input.size(), 0.0f);
  for (auto _ : state) {
    QuietStdout quiet;
    g_live.store(0);
    g_peak.store(0);
    g_counting.store(true);
    kPaths[path].call(input.data(), n, response.data(), scale.data());
    g_counting.store(false);
  }
  const double peak = static_cast<double>(g_peak.load());
  g_peak_bytes[{n, threads, path}] = peak;
  state.counters["peak_bytes_per_voxel"] = peak / std::pow(static_cast<double>(n), 3);
}

// ---- Summary -----------------------------------------------------------------

double Best(std::vector<double> const* rounds) {
  return rounds == nullptr || rounds->empty() ? std::nan("")
                                              : *std::min_element(rounds->begin(), rounds->end());
}

double Median(std::vector<double> const* rounds) {
  if (rounds == nullptr || rounds->empty()) return std::nan("");
  std::vector<double> sorted = *rounds;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t m = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[m] : 0.5 * (sorted[m - 1] + sorted[m]);
}

template <typename Map, typename K>
auto Find(Map const& map, K const& key) -> typename Map::mapped_type const* {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

void PrintRatio(std::string const& label, double value, double target, bool at_least) {
  if (!std::isfinite(value)) {
    std::printf("  %-56s %9s\n", label.c_str(), "not run");
  } else if (target > 0) {
    std::printf("  %-56s %9.3f  (target %s %.2f: %s)\n", label.c_str(), value,
                at_least ? ">=" : "<=", target,
                (at_least ? value >= target : value <= target) ? "met" : "MISSED");
  } else {
    std::printf("  %-56s %9.3f\n", label.c_str(), value);
  }
}

const char* Bits(std::vector<CallKey> const& keys) {
  for (CallKey const& key : keys) {
    const bool* same = Find(g_call_bits_same, key);
    if (same == nullptr) return "not run";
    if (!*same) return "NO";
  }
  return "yes";
}

void PrintSummary() {
  const int P = g_all_threads;
  const std::vector<int> teams = P > 1 ? std::vector<int>{1, P} : std::vector<int>{1};
  const std::vector<float> scales = Scales();
  std::printf("\n==== Summary: bright vessels, scales %g..%g step %g (%zu), all threads = %d; "
              "ratios of best rounds\n",
              kSigmaMin, kSigmaMax, kSigmaStep, scales.size(), P);
  for (const int n : g_sizes) {
    auto call = [&](int t, int p) { return Find(g_call_seconds, CallKey{n, t, p}); };
    auto smoothing = [&](int t) { return Find(g_smoothing_seconds, std::pair<int, int>{n, t}); };
    std::printf("\n-- %d^3: %.4g interior voxel-scales\n", n, VoxelScales(n));
    std::printf("  %-14s %7s %9s %9s %6s %15s %10s %20s\n", "path", "threads", "best s",
                "median s", "rounds", "Mvoxel-scales/s", "smoothing", "voxel loop + serial");
    for (int p = 0; p < kPathCount; ++p) {
      for (const int t : teams) {
        std::vector<double> const* rounds = call(t, p);
        const double best = Best(rounds);
        const double share = Best(smoothing(t)) / best;
        std::printf("  %-14s %7d %9.3f %9.3f %6zu %15.2f %9.1f%% %19.1f%%\n", kPaths[p].name, t,
                    best, Median(rounds), rounds ? rounds->size() : 0, VoxelScales(n) / best / 1e6,
                    100 * share, 100 * (1 - share));
      }
    }
    std::printf("  smoothing: SmoothVolumeWithGaussian alone at the call's scales, over the "
                "call;\n  the rest is the voxel loop plus serial work (copy-in, fills, sigma^2 "
                "pass, copy-out)\n");
    for (const int t : teams) {
      std::printf("  smoothing alone, %2d thread(s): best %.3f s, median %.3f s\n", t,
                  Best(smoothing(t)), Median(smoothing(t)));
    }
    if (P > 1) {
      PrintRatio("parallel efficiency of the smoothing",
                 Best(smoothing(1)) / (P * Best(smoothing(P))), 0, true);
      for (int p = 0; p < kPathCount; ++p) {
        const double speedup = Best(call(1, p)) / Best(call(P, p));
        PrintRatio("speed-up " + std::to_string(P) + " threads over 1, " + kPaths[p].name, speedup,
                   0, true);
        PrintRatio("parallel efficiency, " + std::string(kPaths[p].name), speedup / P,
                   kPaths[p].efficiency_target, true);
      }
    }
    for (int p = 1; p < kPathCount; ++p) {
      for (const int t : teams) {
        PrintRatio("speed-up " + std::string(kPaths[p].name) + " over " + kPaths[0].name + ", " +
                       std::to_string(t) + " thread(s)",
                   Best(call(t, 0)) / Best(call(t, p)), kPaths[p].speedup_target, true);
      }
    }

    if (std::vector<double> const* shares = Find(g_shortcut_share, n)) {
      double sum = 0;
      std::printf("  shortcut share per scale:");
      for (std::size_t m = 0; m < shares->size(); ++m) {
        std::printf(" %g:%.1f%%", scales[m], 100 * (*shares)[m]);
        sum += (*shares)[m];
      }
      std::printf("\n");
      PrintRatio("shortcut share of all interior voxel-scales, %",
                 100 * sum / static_cast<double>(shares->size()), 0, true);
    }

    // Bits: every run of a configuration against the first run of the
    // extent, so that "yes" for two configurations means equal to each other.
    if (Output const* first = Find(g_first_output, n)) {
      std::printf("  output bits compared with the first run (%s):\n", first->name.c_str());
      for (int p = 1; p < kPathCount; ++p) {
        for (const int t : teams) {
          std::printf("    %s vs %s, %d thread(s): identical %s\n", kPaths[p].name,
                      kPaths[0].name, t, Bits({{n, t, 0}, {n, t, p}}));
        }
      }
      for (int p = 0; P > 1 && p < kPathCount; ++p) {
        std::printf("    1 vs %d threads, %s: identical %s\n", P, kPaths[p].name,
                    Bits({{n, 1, p}, {n, P, p}}));
      }
    }

    for (int p = 0; p < kPathCount; ++p) {
      if (double const* peak = Find(g_peak_bytes, CallKey{n, P, p})) {
        const double per_voxel = *peak / std::pow(static_cast<double>(n), 3);
        std::printf("  peak heap, %s, %d threads: %.1f MiB = %.2f B/voxel\n", kPaths[p].name, P,
                    *peak / 1048576.0, per_voxel);
        PrintRatio("  of the budget of 24 B/voxel", per_voxel / kHeapBudgetPerVoxel, 1.05, false);
      }
    }
  }
}

// Rounds interleave every call and smoothing configuration of an extent;
// the shortcut share and the peak heap follow once.
void Register() {
  const int P = g_all_threads;
  const std::vector<int> teams = P > 1 ? std::vector<int>{1, P} : std::vector<int>{1};
  auto add = [](std::string const& name, auto&& fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  };
  for (const int n : g_sizes) {
    const std::string size = std::to_string(n);
    const int rounds = n <= 128 ? 3 : 2;
    for (int r = 1; r <= rounds; ++r) {
      const std::string round = "/round:" + std::to_string(r);
      for (const int t : teams) {
        const std::string threads = "/threads:" + std::to_string(t);
        add("Smoothing/" + size + threads + round,
            [=](benchmark::State& s) { BM_Smoothing(s, n, t); });
        for (int p = 0; p < kPathCount; ++p) {
          if (kPaths[p].slow && t == 1 && n >= 256 && !g_slow) continue;
          add("Call/" + size + threads + "/" + Slug(p) + round,
              [=](benchmark::State& s) { BM_Call(s, n, t, p); });
        }
      }
    }
    add("Shortcut/" + size, [=](benchmark::State& s) { BM_ShortcutShare(s, n); });
    for (int p = 0; BENCH_COUNTS_HEAP && p < kPathCount; ++p) {
      add("PeakHeap/" + size + "/threads:" + std::to_string(P) + "/" + Slug(p),
          [=](benchmark::State& s) { BM_PeakHeap(s, n, P, p); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_all_threads = omp_get_max_threads();
  std::vector<char*> rest;
  for (int a = 0; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--slow") {
      g_slow = true;
    } else if (arg.rfind("--sizes=", 0) == 0) {
      g_sizes.clear();
      const std::string list = arg.substr(8);
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        g_sizes.push_back(std::max(16, std::atoi(list.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
    } else {
      rest.push_back(argv[a]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
