// Per-matrix time of eig_sym against the scalar routine and the SSE2 and AVX2 lane kernels, on Hessians of a
// smoothed noisy tube volume, one thread. After the runs it prints each routine's speed-up over eig_sym.
#include <benchmark/benchmark.h>

#include <armadillo>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal.hpp"
#include "../tests/volume_hessians.hpp"

namespace {

using vasculon::EigenKernel;

// Hessians (9 floats each, column-major) of the demo's 64^3 tube volume smoothed at sigma 2 and
// normalised, as the filter computes them.
const std::vector<float>& TubeHessians() {
  static const std::vector<float> out = [] {
    std::vector<float> h;
    volume_hessians::AppendHessians(volume_hessians::TubeVolume(64, 4), 2.0f, true, h);
    return h;
  }();
  return out;
}

std::size_t Count() { return TubeHessians().size() / 9; }

void BM_EigSym(benchmark::State& state) {
  const std::vector<float>& h = TubeHessians();
  const std::size_t n = Count() / 16;  // eig_sym is slow: a slice is enough
  arma::Mat<float>::fixed<3, 3> H, vectors;
  arma::Col<float>::fixed<3> values;
  float sink = 0;
  for (auto _ : state) {
    for (std::size_t m = 0; m < n; ++m) {
      std::memcpy(H.memptr(), &h[9 * m], 9 * sizeof(float));
      arma::eig_sym(values, vectors, H);
      sink += values[0];
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Kernel(benchmark::State& state, EigenKernel kernel) {
  if (!vasculon::EigenKernelAvailable(kernel)) {
    state.SkipWithError("this CPU has no AVX2");
    return;
  }
  const std::vector<float>& h = TubeHessians();
  const std::size_t n = Count();
  std::vector<float> values(3 * n);
  std::unique_ptr<bool[]> ok(new bool[n]);
  for (auto _ : state) {
    vasculon::SymmetricEigenvaluesBatch(h.data(), n, reinterpret_cast<float(*)[3]>(values.data()), ok.get(), kernel);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_EigSym)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kernel, scalar, EigenKernel::kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kernel, sse2, EigenKernel::kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kernel, avx2, EigenKernel::kAvx2)->Unit(benchmark::kMillisecond);

// Console output plus, at the end, ns per matrix and the speed-up over eig_sym measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (!r.error_occurred && it != r.counters.end() && it->second.value > 0)
        ns_[r.benchmark_name()] = 1e9 / it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto base = ns_.find("BM_EigSym");
    std::printf("\n%-22s %12s %10s\n", "routine", "ns/matrix", "vs eig_sym");
    for (const auto& [name, ns] : ns_)
      std::printf("%-22s %12.1f %9.1fx\n", name.c_str(), ns, base != ns_.end() ? base->second / ns : 0.0);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("%zu Hessians of a smoothed noisy tube volume\n", Count());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
