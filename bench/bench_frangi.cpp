// End-to-end and stage benchmarks of the multi-scale filter on the demo's
// synthetic volume (scales 1 to 4 step 0.5): the call with the shortcut past
// the eigen-decomposition on and off, on one thread and on all cores; the
// share of smoothing, per-voxel loop and serial work; the floor set by the
// eigen-decompositions the call cannot avoid; and the call's peak memory.
// A summary of ratios is printed after the runs; every figure in it is the
// best of interleaved rounds of the same run.
//
// Own flags (before Google Benchmark's): --sizes=128,256 (the default) picks
// the cube extents; --slow adds the one-thread call without the shortcut at
// 256^3 (two rounds of about two minutes), without which the one-thread
// speed-up at 256^3 is not measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <omp.h>
#include <sys/wait.h>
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
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal.hpp"
#include "synthetic_volume.hpp"

// ---- Live heap bytes ------------------------------------------------------
//
// The allocation functions are replaced for the whole process (library,
// Armadillo, LAPACK and the OpenMP runtime included) by glibc's own behind a
// counter of live bytes and its high-water mark. Counting is on only while a
// memory measurement runs, so timed runs pay one relaxed load per call.
// Sanitizers bring allocators of their own; there nothing is counted.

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

void CountNew(void* pointer) {
  if (pointer != nullptr && g_counting.load(std::memory_order_relaxed)) {
    Count(static_cast<std::int64_t>(malloc_usable_size(pointer)));
  }
}

void* Aligned(std::size_t alignment, std::size_t size) {
  void* pointer = __libc_memalign(alignment, size);
  CountNew(pointer);
  return pointer;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept {
  void* pointer = __libc_malloc(size);
  CountNew(pointer);
  return pointer;
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  void* pointer = __libc_calloc(count, size);
  CountNew(pointer);
  return pointer;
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
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = Aligned(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return Aligned(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return Aligned(alignment, size);
}
}
#endif  // BENCH_COUNTS_HEAP

namespace {

using Clock = std::chrono::steady_clock;
using Hessian = arma::Mat<float>::fixed<3, 3>;
using vasculon::VoxelPath;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

constexpr float kSigmaMin = 1.0f, kSigmaMax = 4.0f, kSigmaStep = 0.5f;
constexpr float kAlpha = 0.5f, kBeta = 0.5f, kC = 0.25f;
constexpr bool kBright = true;

std::vector<float> Scales() {
  std::vector<float> scales;
  for (float sigma = kSigmaMin; sigma <= kSigmaMax; sigma += kSigmaStep) scales.push_back(sigma);
  return scales;
}

int g_all_threads = 1;
bool g_slow = false;
std::vector<int> g_sizes = {128, 256};

// The synthetic volume of extent n on every axis, made once.
std::vector<float> const& Volume(int n) {
  static std::map<int, std::vector<float>> volumes;
  auto found = volumes.find(n);
  if (found == volumes.end()) {
    found = volumes.emplace(n, vasculon_demo::MakeSyntheticVolume(n, n, n, 1).voxels).first;
  }
  return found->second;
}

double InteriorVoxels(int n) { return std::pow(static_cast<double>(n - 2), 3); }
double VoxelScales(int n) { return InteriorVoxels(n) * static_cast<double>(Scales().size()); }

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

std::uint64_t Fingerprint(std::vector<float> const& a, std::vector<float> const& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::vector<float> const* v : {&a, &b}) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v->data());
    for (std::size_t n = 0; n < v->size() * sizeof(float); ++n) h = (h ^ p[n]) * 1099511628211ull;
  }
  return h;
}

const char* PathName(VoxelPath path) { return path == VoxelPath::kFast ? "fast" : "full"; }

std::string Key(int n, int threads, VoxelPath path) {
  return std::to_string(n) + "/" + std::to_string(threads) + "/" + PathName(path);
}

// ---- Figures gathered for the summary --------------------------------------

// Each configuration runs in several rounds, interleaved with the others, and
// keeps its best time: the speed of this kind of machine drifts over minutes
// (other guests on the host), and ratios of best times measured side by side
// are what stays comparable. Every round's output bits are kept.
struct CallFigures {
  double seconds = std::numeric_limits<double>::infinity();
  std::vector<std::uint64_t> fingerprints;
};
struct StageFigures {
  double total = 0, smoothing = 0, loop = 0, normalisation = 0, serial = 0;
  double thread_busy_max = 0, thread_busy_mean = 0;  // summed over scales
  std::vector<std::uint64_t> fingerprints;
};
struct MemoryFigures {
  double peak_bytes = 0;
};
struct Profile {
  std::vector<double> shortcut_share;  // per scale, of the interior voxels
  double decompositions_fast = 0;      // per call
  double decompositions_full = 0;
  // Per scale and interior slice, the decompositions the shortcut leaves.
  std::vector<std::vector<std::int64_t>> kept_per_slice;
  std::vector<Hessian> sample_all;     // every m-th interior Hessian of every scale
  std::vector<Hessian> sample_kept;    // those of them the shortcut does not take
};
struct FloorFigures {
  double seconds_per_eig_all = std::numeric_limits<double>::infinity();  // wall time per
  double seconds_per_eig_kept = std::numeric_limits<double>::infinity();  // decomposition
  double seconds_per_eig_processes = std::numeric_limits<double>::infinity();  // on the team
};

std::map<std::string, CallFigures> g_calls;
std::map<std::string, StageFigures> g_stages;
std::map<std::string, MemoryFigures> g_memory;
std::map<std::string, FloorFigures> g_floor;  // key n/threads
std::map<int, Profile> g_profiles;

// One call into caller buffers that are already allocated and touched.
void RunCall(int n, VoxelPath path, std::vector<float>& response, std::vector<float>& scale) {
  std::vector<float> const& input = Volume(n);
  QuietStdout quiet;
  vasculon::ComputeFrangiResponse(input.data(), n, n, n, kBright, response.data(), scale.data(),
                                  kSigmaMin, kSigmaMax, kSigmaStep, kAlpha, kBeta, kC, path);
}

// ---- The end-to-end call ---------------------------------------------------

void BM_Call(benchmark::State& state, int n, int threads, VoxelPath path) {
  const std::size_t size = Volume(n).size();
  ThreadCount team(threads);
  std::vector<float> response(size, 0.0f), scale(size, 0.0f);
  double best = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    RunCall(n, path, response, scale);
    best = std::min(best, Seconds(start));
  }
  CallFigures& figures = g_calls[Key(n, threads, path)];
  figures.seconds = std::min(figures.seconds, best);
  figures.fingerprints.push_back(Fingerprint(response, scale));
  state.counters["voxel_scales_per_s"] =
      benchmark::Counter(VoxelScales(n), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- The call composed from its pieces, each stage timed ------------------

void BM_Stages(benchmark::State& state, int n, int threads, VoxelPath path) {
  ThreadCount team(threads);
  std::vector<float> const& input = Volume(n);
  std::vector<float> response(input.size()), scale(input.size());
  StageFigures figures;
  for (auto _ : state) {
    StageFigures f;
    const Clock::time_point start = Clock::now();
    Clock::time_point mark = start;

    const float alpha_coefficient = -0.5f / (kAlpha * kAlpha);
    const float beta_coefficient = -0.5f / (kBeta * kBeta);
    const float c_coefficient = -0.5f / (kC * kC);
    const arma::Cube<float> input_volume = vasculon::CopyRawToVolume(input.data(), n, n, n);
    arma::Cube<float> max_response(n, n, n, arma::fill::none);
    arma::Cube<float> best_scale(n, n, n, arma::fill::none);
    arma::Cube<float> smoothed(n, n, n, arma::fill::none);
    arma::Cube<float> scale_response(n, n, n, arma::fill::none);
    max_response.fill(-1.0f);
    vasculon::FillVolumeFaces(max_response, 0.0f);
    best_scale.fill(std::numeric_limits<float>::quiet_NaN());
    vasculon::FillVolumeFaces(best_scale, kSigmaMin);
    f.serial += Seconds(mark);

    std::vector<double> busy(static_cast<std::size_t>(threads), 0.0);
    for (const float sigma : Scales()) {
      mark = Clock::now();
      SmoothVolumeWithGaussian(input_volume, smoothed, sigma);
      f.smoothing += Seconds(mark);

      mark = Clock::now();
      const float factor = sigma * sigma;
      float* values = smoothed.memptr();
      for (arma::uword m = 0; m < smoothed.n_elem; ++m) values[m] = values[m] * factor;
      f.normalisation += Seconds(mark);

      mark = Clock::now();
      const vasculon::FrangiScaleTask task{&input_volume,    &max_response,   &best_scale,
                                           &smoothed,        &scale_response, alpha_coefficient,
                                           beta_coefficient, c_coefficient,   sigma,
                                           kBright,          path};
#pragma omp parallel
      {
        const Clock::time_point own = Clock::now();
        vasculon::ProcessScaleSlices(task);
        busy[static_cast<std::size_t>(omp_get_thread_num())] = Seconds(own);
      }
      f.loop += Seconds(mark);
      f.thread_busy_max += *std::max_element(busy.begin(), busy.end());
      double sum = 0;
      for (double b : busy) sum += b;
      f.thread_busy_mean += sum / threads;
    }

    mark = Clock::now();
    scale_response.reset();
    smoothed.reset();
    FromArmadilloToRaw(max_response, response.data());
    FromArmadilloToRaw(best_scale, scale.data());
    f.serial += Seconds(mark);
    f.total = Seconds(start);
    if (figures.total == 0 || f.total < figures.total) figures = f;
  }
  figures.serial += figures.normalisation;
  StageFigures& kept = g_stages[Key(n, threads, path)];
  std::vector<std::uint64_t> fingerprints = kept.fingerprints;
  fingerprints.push_back(Fingerprint(response, scale));
  if (kept.total == 0 || figures.total < kept.total) kept = figures;
  kept.fingerprints = fingerprints;
  state.counters["smoothing_share"] = figures.smoothing / figures.total;
  state.counters["loop_share"] = figures.loop / figures.total;
  state.counters["serial_share"] = figures.serial / figures.total;
}

// ---- What the shortcut leaves, and the floor it sets ----------------------

// Every interior Hessian of every scale: how many the shortcut takes, and a
// sample of them kept for timing the solver alone.
Profile const& ProfileOf(int n) {
  auto found = g_profiles.find(n);
  if (found != g_profiles.end()) return found->second;
  Profile profile;
  const arma::Cube<float> input(Volume(n).data(), n, n, n);
  arma::Cube<float> smoothed(n, n, n, arma::fill::none);
  const std::int64_t inner = n - 2;
  const std::int64_t per_scale = inner * inner * inner;
  const std::int64_t stride = std::max<std::int64_t>(1, per_scale / 400000);
  for (const float sigma : Scales()) {
    SmoothVolumeWithGaussian(input, smoothed, sigma);
    smoothed *= sigma * sigma;
    std::int64_t taken = 0;
    std::vector<std::int64_t> kept_per_slice(static_cast<std::size_t>(inner), 0);
#pragma omp parallel reduction(+ : taken)
    {
      std::vector<Hessian> all, kept;
      Hessian h;
#pragma omp for schedule(static)
      for (std::int64_t v = 0; v < per_scale; ++v) {
        const int i = static_cast<int>(v % inner) + 1;
        const int j = static_cast<int>((v / inner) % inner) + 1;
        const int k = static_cast<int>(v / (inner * inner)) + 1;
        ComputeLocalHessianMatrix(smoothed, i, j, k, h);
        const bool shortcut = vasculon::ZeroRuleIsCertain(h, kBright);
        taken += shortcut;
        if (!shortcut) {
#pragma omp atomic
          ++kept_per_slice[static_cast<std::size_t>(k - 1)];
        }
        if (v % stride == 0) {
          all.push_back(h);
          if (!shortcut) kept.push_back(h);
        }
      }
#pragma omp critical
      {
        profile.sample_all.insert(profile.sample_all.end(), all.begin(), all.end());
        profile.sample_kept.insert(profile.sample_kept.end(), kept.begin(), kept.end());
      }
    }
    profile.shortcut_share.push_back(static_cast<double>(taken) / per_scale);
    profile.kept_per_slice.push_back(kept_per_slice);
    profile.decompositions_fast += static_cast<double>(per_scale - taken);
    profile.decompositions_full += static_cast<double>(per_scale);
  }
  return g_profiles.emplace(n, std::move(profile)).first->second;
}

// Wall time per decomposition when the team decomposes `sample` in static
// blocks, as the voxel loop would.
double SecondsPerDecomposition(std::vector<Hessian> const& sample) {
  const Clock::time_point start = Clock::now();
#pragma omp parallel
  {
    const vasculon::Block block = vasculon::ThreadBlock(static_cast<std::int64_t>(sample.size()));
    arma::Col<float>::fixed<3> eigenvalues;
    arma::Mat<float>::fixed<3, 3> eigenvectors;
    for (std::int64_t m = block.begin; m < block.end; ++m) {
      arma::eig_sym(eigenvalues, eigenvectors, sample[static_cast<std::size_t>(m)]);
      benchmark::DoNotOptimize(eigenvalues.memptr());
    }
  }
  return Seconds(start) / static_cast<double>(sample.size());
}

// The same, with the sample split among `processes` forked single-threaded
// processes that start together: what the machine gives this work without
// sharing a process.
double SecondsPerDecompositionInProcesses(std::vector<Hessian> const& sample, int processes) {
  std::fflush(stdout);
  int go[2], results[2];
  if (pipe(go) != 0) return std::nan("");
  if (pipe(results) != 0) {
    close(go[0]);
    close(go[1]);
    return std::nan("");
  }
  std::vector<pid_t> children;
  for (int t = 0; t < processes; ++t) {
    const pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      char byte;
      while (read(go[0], &byte, 1) > 0) {
      }
      const Clock::time_point start = Clock::now();
      const vasculon::Block block =
          vasculon::StaticBlock(static_cast<std::int64_t>(sample.size()), processes, t);
      arma::Col<float>::fixed<3> eigenvalues;
      arma::Mat<float>::fixed<3, 3> eigenvectors;
      for (std::int64_t m = block.begin; m < block.end; ++m) {
        arma::eig_sym(eigenvalues, eigenvectors, sample[static_cast<std::size_t>(m)]);
        benchmark::DoNotOptimize(eigenvalues.memptr());
      }
      const double seconds = Seconds(start);
      _exit(write(results[1], &seconds, sizeof seconds) == sizeof seconds ? 0 : 1);
    }
    if (child > 0) children.push_back(child);
  }
  close(go[0]);
  close(go[1]);  // releases every child at once
  close(results[1]);
  double slowest = 0;
  double seconds = 0;
  int reported = 0;
  while (read(results[0], &seconds, sizeof seconds) == sizeof seconds) {
    slowest = std::max(slowest, seconds);
    ++reported;
  }
  close(results[0]);
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  if (reported != processes) return std::nan("");
  return slowest / static_cast<double>(sample.size());
}

void BM_Floor(benchmark::State& state, int n, int threads) {
  Profile const& profile = ProfileOf(n);
  ThreadCount team(threads);
  FloorFigures& f = g_floor[std::to_string(n) + "/" + std::to_string(threads)];
  for (auto _ : state) {
    f.seconds_per_eig_all =
        std::min(f.seconds_per_eig_all, SecondsPerDecomposition(profile.sample_all));
    f.seconds_per_eig_kept =
        std::min(f.seconds_per_eig_kept, SecondsPerDecomposition(profile.sample_kept));
    f.seconds_per_eig_processes =
        threads == 1 ? f.seconds_per_eig_all
                     : std::min(f.seconds_per_eig_processes,
                                SecondsPerDecompositionInProcesses(profile.sample_all, threads));
  }
  state.counters["eig_per_s"] = 1.0 / f.seconds_per_eig_all;
  state.counters["eig_kept_per_s"] = 1.0 / f.seconds_per_eig_kept;
}

// One thread, per Hessian of the sample: the shortcut's test alone, and the
// whole measure with and without the shortcut.
void BM_VoxelMeasure(benchmark::State& state, int n, int which) {
  Profile const& profile = ProfileOf(n);
  std::vector<Hessian> const& sample = profile.sample_all;
  const vasculon::FrangiCoefficients coefficients{-0.5f / (kAlpha * kAlpha),
                                                  -0.5f / (kBeta * kBeta), -0.5f / (kC * kC)};
  for (auto _ : state) {
    for (Hessian const& h : sample) {
      if (which == 0) {
        benchmark::DoNotOptimize(vasculon::ZeroRuleIsCertain(h, kBright));
      } else {
        benchmark::DoNotOptimize(vasculon::VesselnessOfHessian(
            h, kBright, coefficients, which == 1 ? VoxelPath::kFast : VoxelPath::kFull));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sample.size()));
}

// ---- Peak memory of one call ----------------------------------------------

void BM_Memory(benchmark::State& state, int n, int threads, VoxelPath path) {
  Volume(n);
  ThreadCount team(threads);
  std::vector<float> response, scale;
  double peak = 0;
  for (auto _ : state) {
    std::vector<float> const& input = Volume(n);
    response.assign(input.size(), 0.0f);
    scale.assign(input.size(), 0.0f);
    QuietStdout quiet;
    g_live.store(0);
    g_peak.store(0);
    g_counting.store(true);
    vasculon::ComputeFrangiResponse(input.data(), n, n, n, kBright, response.data(),
                                    scale.data(), kSigmaMin, kSigmaMax, kSigmaStep, kAlpha, kBeta,
                                    kC, path);
    g_counting.store(false);
    peak = static_cast<double>(g_peak.load());
  }
  g_memory[Key(n, threads, path)] = {peak};
  state.counters["peak_bytes_per_voxel"] = peak / std::pow(static_cast<double>(n), 3);
}

// ---- Summary ---------------------------------------------------------------

template <typename Map, typename K>
auto Find(Map const& map, K const& key) -> typename Map::mapped_type const* {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

void PrintRatio(const char* label, double value, const char* unit = "") {
  if (std::isfinite(value)) {
    std::printf("  %-58s %10.3f%s\n", label, value, unit);
  } else {
    std::printf("  %-58s %10s\n", label, "not run");
  }
}

double Div(double a, double b) { return b > 0 && a > 0 ? a / b : std::nan(""); }

void PrintSummary() {
  const int P = g_all_threads;
  const double nan = std::nan("");
  std::printf("\n==== Summary (all cores = %d threads; bright vessels; scales %g..%g step %g)\n",
              P, kSigmaMin, kSigmaMax, kSigmaStep);
  for (const int n : g_sizes) {
    auto call = [&](int t, VoxelPath p) {
      const CallFigures* c = Find(g_calls, Key(n, t, p));
      return c ? c->seconds : nan;
    };
    const double f1 = call(1, VoxelPath::kFast), fP = call(P, VoxelPath::kFast);
    const double s1 = call(1, VoxelPath::kFull), sP = call(P, VoxelPath::kFull);
    const double vs = VoxelScales(n);
    std::printf("\n-- %d^3, %zu scales, %.4g interior voxel-scales\n", n, Scales().size(), vs);
    std::printf("  %-22s %12s %12s %16s %12s\n", "call", "1 thread s", "all cores s",
                "Mvoxel-scales/s", "efficiency");
    for (const VoxelPath p : {VoxelPath::kFast, VoxelPath::kFull}) {
      const double t1 = call(1, p), tP = call(P, p);
      std::printf("  %-22s %12.3f %12.3f %16.2f %11.1f%%\n",
                  p == VoxelPath::kFast ? "shortcut on" : "shortcut off", t1, tP, vs / tP / 1e6,
                  100.0 * Div(t1, P * tP));
    }
    PrintRatio("speed-up of the shortcut, 1 thread (target >= 3)", Div(s1, f1), "x");
    PrintRatio("speed-up of the shortcut, all cores (target >= 3)", Div(sP, fP), "x");
    PrintRatio("parallel efficiency, shortcut on (target >= 0.80)", Div(f1, P * fP));
    if (P > 8) {
      PrintRatio("parallel efficiency on 8 threads, shortcut on (target >= 0.80)",
                 Div(f1, 8 * call(8, VoxelPath::kFast)));
    }

    // Bits: every run of the call and of the composed stages gives the same
    // output.
    std::uint64_t first = 0;
    int runs = 0;
    bool same = true;
    std::string which;
    auto fold = [&](std::string const& name, std::uint64_t fp) {
      if (runs++ == 0) first = fp;
      same = same && fp == first;
      if (which.find(name) == std::string::npos) which += (which.empty() ? "" : ", ") + name;
    };
    for (auto const& [key, c] : g_calls)
      if (key.rfind(std::to_string(n) + "/", 0) == 0)
        for (const std::uint64_t fp : c.fingerprints) fold(key, fp);
    for (auto const& [key, s] : g_stages)
      if (key.rfind(std::to_string(n) + "/", 0) == 0)
        for (const std::uint64_t fp : s.fingerprints) fold("stages " + key, fp);
    std::printf("  output bits identical across %d runs: %s (of %s)\n", runs, same ? "yes" : "NO",
                which.c_str());

    for (const int t : {1, P}) {
      for (const VoxelPath p : {VoxelPath::kFast, VoxelPath::kFull}) {
        const StageFigures* s = Find(g_stages, Key(n, t, p));
        if (s == nullptr) continue;
        std::printf(
            "  stages %2d thread(s), %s: %.3f s = smoothing %.1f%% + voxel loop %.1f%% + serial "
            "%.1f%% (of it sigma^2 pass %.1f%%); loop threads busy max/mean %.3f\n",
            t, PathName(p), s->total, 100 * s->smoothing / s->total, 100 * s->loop / s->total,
            100 * s->serial / s->total, 100 * s->normalisation / s->total,
            s->thread_busy_max / s->thread_busy_mean);
      }
    }
    const StageFigures* st1 = Find(g_stages, Key(n, 1, VoxelPath::kFast));
    const StageFigures* stP = Find(g_stages, Key(n, P, VoxelPath::kFast));
    if (st1 && stP) {
      PrintRatio("parallel efficiency of the smoothing", Div(st1->smoothing, P * stP->smoothing));
      PrintRatio("parallel efficiency of the voxel loop, shortcut on", Div(st1->loop, P * stP->loop));
      PrintRatio("Amdahl bound from the serial share at 1 thread",
                 1.0 / (P * (st1->serial / st1->total) + (1.0 - st1->serial / st1->total)));
    }

    const Profile* profile = Find(g_profiles, n);
    if (profile != nullptr) {
      std::printf("  shortcut share per scale:");
      const std::vector<float> scales = Scales();
      for (std::size_t m = 0; m < scales.size(); ++m)
        std::printf(" %g:%.1f%%", scales[m], 100 * profile->shortcut_share[m]);
      std::printf("\n");
      PrintRatio("shortcut share of all interior voxel-scales, %",
                 100.0 * (1.0 - profile->decompositions_fast / profile->decompositions_full));
      for (const int t : {1, P}) {
        const FloorFigures* fl = Find(g_floor, std::to_string(n) + "/" + std::to_string(t));
        const StageFigures* s = Find(g_stages, Key(n, t, VoxelPath::kFast));
        if (fl == nullptr) continue;
        const double smoothing = s ? s->smoothing : nan;
        const double floor_fast =
            profile->decompositions_fast * fl->seconds_per_eig_kept + smoothing;
        const double floor_full =
            profile->decompositions_full * fl->seconds_per_eig_all + smoothing;
        std::printf(
            "  floor %2d thread(s): eig_sym %.0f ns/call (kept %.0f ns) per thread; "
            "shortcut on %.3f s, off %.3f s\n",
            t, 1e9 * fl->seconds_per_eig_all * t, 1e9 * fl->seconds_per_eig_kept * t, floor_fast,
            floor_full);
        char label[96];
        std::snprintf(label, sizeof label, "floor / call, %d thread(s), shortcut on", t);
        PrintRatio(label, Div(floor_fast, call(t, VoxelPath::kFast)));
        std::snprintf(label, sizeof label, "floor / call, %d thread(s), shortcut off", t);
        PrintRatio(label, Div(floor_full, call(t, VoxelPath::kFull)));
      }
      const FloorFigures* fl1 = Find(g_floor, std::to_string(n) + "/1");
      const FloorFigures* flP = Find(g_floor, std::to_string(n) + "/" + std::to_string(P));
      if (fl1 && flP) {
        PrintRatio("parallel efficiency of eig_sym alone, threads of one process",
                   Div(fl1->seconds_per_eig_all, P * flP->seconds_per_eig_all));
        PrintRatio("parallel efficiency of eig_sym alone, separate processes",
                   Div(fl1->seconds_per_eig_all, P * flP->seconds_per_eig_processes));
        PrintRatio("call's efficiency over eig_sym's alone, shortcut on",
                   Div(Div(f1, P * fP), Div(fl1->seconds_per_eig_all, P * flP->seconds_per_eig_all)));
      }
      // Work of each thread's block of slices under the static split, from
      // the decompositions per slice at the measured cost and a fixed cost
      // per voxel for the rest: the best efficiency the split allows.
      const StageFigures* st1f = Find(g_stages, Key(n, 1, VoxelPath::kFast));
      if (fl1 != nullptr && st1f != nullptr) {
        const double eig = fl1->seconds_per_eig_kept;
        const double voxels = VoxelScales(n);
        const double rest = std::max(0.0, st1f->loop - profile->decompositions_fast * eig) / voxels;
        double max_sum = 0, mean_sum = 0;
        for (std::vector<std::int64_t> const& kept : profile->kept_per_slice) {
          const std::int64_t slices = static_cast<std::int64_t>(kept.size());
          const double per_slice_voxels = voxels / Scales().size() / slices;
          double worst = 0, total = 0;
          for (int t = 0; t < P; ++t) {
            const vasculon::Block b = vasculon::StaticBlock(slices, P, t);
            double work = 0;
            for (std::int64_t k = b.begin; k < b.end; ++k)
              work += kept[static_cast<std::size_t>(k)] * eig + per_slice_voxels * rest;
            worst = std::max(worst, work);
            total += work;
          }
          max_sum += worst;
          mean_sum += total / P;
        }
        PrintRatio("static split of slices, shortcut on: mean/max block work",
                   Div(mean_sum, max_sum));
      }
    }

    for (auto const& [key, m] : g_memory) {
      if (key.rfind(std::to_string(n) + "/", 0) != 0) continue;
      const double budget = 24.0 * std::pow(static_cast<double>(n), 3);
      std::printf("  peak heap of the call %-12s %8.1f MiB = %.3f of the budget of 24 B/voxel "
                  "(target <= 1.05)\n",
                  key.c_str(), m.peak_bytes / 1048576.0, m.peak_bytes / budget);
    }
  }
}

void Register() {
  const int P = g_all_threads;
  const std::vector<int> team_sizes = P > 1 ? std::vector<int>{1, P} : std::vector<int>{1};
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
      for (const VoxelPath p : {VoxelPath::kFast, VoxelPath::kFull}) {
        std::vector<int> teams = team_sizes;
        // 8 threads: the efficiency an 8-core machine would see.
        if (p == VoxelPath::kFast && P > 8) teams.push_back(8);
        for (const int t : teams) {
          if (n >= 256 && t == 1 && p == VoxelPath::kFull && !g_slow) continue;
          add("Call/" + size + "/threads:" + std::to_string(t) + "/" + PathName(p) + round,
              [=](benchmark::State& s) { BM_Call(s, n, t, p); });
        }
      }
      for (const int t : team_sizes) {
        for (const VoxelPath p : {VoxelPath::kFast, VoxelPath::kFull}) {
          if (t == 1 && p == VoxelPath::kFull && (n >= 256 || r > 1)) continue;
          add("Stages/" + size + "/threads:" + std::to_string(t) + "/" + PathName(p) + round,
              [=](benchmark::State& s) { BM_Stages(s, n, t, p); });
        }
      }
      for (const int t : team_sizes) {
        add("EigFloor/" + size + "/threads:" + std::to_string(t) + round,
            [=](benchmark::State& s) { BM_Floor(s, n, t); });
      }
    }
    // More team sizes, for the bits.
    for (const int t : {2, 3}) {
      if (n > 128 || t >= P) continue;
      add("Call/" + size + "/threads:" + std::to_string(t) + "/fast",
          [=](benchmark::State& s) { BM_Call(s, n, t, VoxelPath::kFast); });
    }
    if (n == g_sizes.front()) {
      const char* names[3] = {"ShortcutTest", "MeasureShortcutOn", "MeasureShortcutOff"};
      for (int which = 0; which < 3; ++which) {
        benchmark::RegisterBenchmark(("Voxel/" + size + "/threads:1/" + names[which]).c_str(),
                                     [=](benchmark::State& s) { BM_VoxelMeasure(s, n, which); })
            ->Unit(benchmark::kNanosecond)
            ->Iterations(1);
      }
    }
    for (const int t : team_sizes) {
      if (!BENCH_COUNTS_HEAP || (n > 128 && t == 1)) continue;
      add("PeakMemory/" + size + "/threads:" + std::to_string(t) + "/fast",
          [=](benchmark::State& s) { BM_Memory(s, n, t, VoxelPath::kFast); });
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
