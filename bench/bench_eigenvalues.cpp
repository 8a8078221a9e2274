// Per-matrix time of eig_sym against the scalar routine and the SSE2 and AVX2 lane kernels, on Hessians of a
// smoothed noisy tube volume, one thread. After the runs it prints each routine's speed-up over eig_sym.
#include <benchmark/benchmark.h>

#include <armadillo>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal.hpp"

namespace {

using vasculon::EigenKernel;

// Hessians (9 floats each, column-major) of a 64^3 volume with bright tubes plus noise, smoothed at sigma 2.
const std::vector<float>& TubeHessians() {
  static const std::vector<float> out = [] {
    const int n = 64;
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 20.0f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(n * n * n);
    for (int t = 0; t < 6; ++t) {
      const float px = 8 + 48 * u(rng), py = 8 + 48 * u(rng), pz = 8 + 48 * u(rng);
      float dx = u(rng) - 0.5f, dy = u(rng) - 0.5f, dz = u(rng) - 0.5f;
      const float dn = std::sqrt(dx * dx + dy * dy + dz * dz);
      dx /= dn, dy /= dn, dz /= dn;
      const float radius = 1.5f + 3 * u(rng);
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            const float rx = x - px, ry = y - py, rz = z - pz, a = rx * dx + ry * dy + rz * dz;
            v[x + n * (y + n * z)] += 200.0f * std::exp(-0.5f * (rx * rx + ry * ry + rz * rz - a * a) / (radius * radius));
          }
    }
    for (float& x : v) x += noise(rng);
    const float sigma = 2.0f;
    const int r = 6;
    std::vector<float> k(2 * r + 1), t(v.size());
    float sum = 0;
    for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5f * i * i / (sigma * sigma));
    for (float& x : k) x /= sum;
    const int stride[3] = {1, n, n * n};
    for (int axis = 0; axis < 3; ++axis) {
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            const int c[3] = {x, y, z};
            float acc = 0;
            for (int i = -r; i <= r; ++i) {
              int p = c[axis] + i;
              p = p < 0 ? -p : (p >= n ? 2 * n - 2 - p : p);
              acc += k[i + r] * v[x + n * (y + n * z) + (p - c[axis]) * stride[axis]];
            }
            t[x + n * (y + n * z)] = acc;
          }
      v.swap(t);
    }
    std::vector<float> h;
    const int s = 1, q = n, w = n * n;
    for (int z = 1; z < n - 1; ++z)
      for (int y = 1; y < n - 1; ++y)
        for (int x = 1; x < n - 1; ++x) {
          const float* c = &v[x + n * (y + n * z)];
          const float norm = sigma * sigma / 255.0f;
          auto d2 = [&](int o) { return norm * (c[o] - 2 * c[0] + c[-o]); };
          auto dd = [&](int a, int b) { return norm * 0.25f * (c[a + b] - c[a - b] - c[b - a] + c[-a - b]); };
          const float m[9] = {d2(s), dd(s, q), dd(s, w), dd(s, q), d2(q), dd(q, w), dd(s, w), dd(q, w), d2(w)};
          h.insert(h.end(), m, m + 9);
        }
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
