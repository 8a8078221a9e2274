// Voxels per second of SmoothVolumeWithGaussian on a 256^3 volume at sigma
// 1, 2 and 4, on one thread and on all of the OpenMP runtime's threads
// (OMP_NUM_THREADS, by default every core), followed by the parallel
// speed-up and efficiency (speed-up / threads; the aim is 0.5 or more)
// measured in the same run. Each benchmark is repeated and its fastest
// repetition kept: other load on the machine only ever slows a run down.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vasculon.hpp"

namespace {

constexpr arma::uword kExtent = 256;
const float kSigmas[] = {1.0f, 2.0f, 4.0f};

arma::Cube<float> const& Input() {
  static const arma::Cube<float> input = [] {
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    arma::Cube<float> volume(kExtent, kExtent, kExtent);
    for (arma::uword n = 0; n < volume.n_elem; ++n) volume[n] = value(generator);
    return volume;
  }();
  return input;
}

void Smooth(benchmark::State& state, float sigma, int threads) {
  arma::Cube<float> const& input = Input();
  arma::Cube<float> output(kExtent, kExtent, kExtent, arma::fill::zeros);
  omp_set_num_threads(threads);
  for (auto _ : state) {
    SmoothVolumeWithGaussian(input, output, sigma);
    benchmark::DoNotOptimize(output.memptr());
    benchmark::ClobberMemory();
  }
  state.counters["voxels_per_second"] = benchmark::Counter(
      static_cast<double>(input.n_elem) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

std::string Name(float sigma, int threads) {
  return "SmoothVolumeWithGaussian/256^3/sigma:" + std::to_string(static_cast<int>(sigma)) +
         "/threads:" + std::to_string(threads);
}

constexpr int kRepetitions = 5;
constexpr double kTargetEfficiency = 0.5;

// Console output as usual, keeping voxels per second (elapsed time) of each
// benchmark's fastest repetition.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration)
        continue;
      const double seconds_per_iteration = run.GetAdjustedRealTime() / Multiplier(run.time_unit);
      const double rate = static_cast<double>(Input().n_elem) / seconds_per_iteration;
      double& best = rates_[run.run_name.function_name];
      best = std::max(best, rate);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> const& rates() const { return rates_; }

 private:
  static double Multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e9;
      case benchmark::kMicrosecond: return 1e6;
      case benchmark::kMillisecond: return 1e3;
      default: return 1.0;
    }
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  const int all_threads = omp_get_max_threads();
  std::vector<int> team_sizes{1};
  if (all_threads > 1) team_sizes.push_back(all_threads);
  for (const float sigma : kSigmas)
    for (const int threads : team_sizes)
      benchmark::RegisterBenchmark(Name(sigma, threads).c_str(), Smooth, sigma, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(kRepetitions);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Input();  // built before any timing

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\nParallel efficiency on %d threads (speed-up / threads, aim >= %.1f), fastest "
      "repetitions of this run:\n",
      all_threads, kTargetEfficiency);
  std::printf("%8s %16s %16s %9s %11s\n", "sigma", "1 thread Mvox/s", "all Mvox/s",
              "speed-up", "efficiency");
  for (const float sigma : kSigmas) {
    auto one = reporter.rates().find(Name(sigma, 1));
    auto all = reporter.rates().find(Name(sigma, all_threads));
    if (one == reporter.rates().end() || all == reporter.rates().end()) continue;
    const double speed_up = all->second / one->second;
    std::printf("%8g %16.1f %16.1f %9.2f %11.2f\n", static_cast<double>(sigma),
                one->second / 1e6, all->second / 1e6, speed_up, speed_up / all_threads);
  }
  return 0;
}
