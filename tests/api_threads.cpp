// Threads: the same bits whatever the OpenMP team size, and calls from
// several host threads at once, each giving its serial result.
#include <omp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "float_bits.hpp"
#include "tube_volume.hpp"
#include "vasculon.hpp"

namespace {

struct Volume {
  int n_cols, n_rows, n_slices;
  std::vector<float> values;
  size_t Count() const { return values.size(); }
};

// Two crossing tubes of different widths on a sloped background with noise,
// so that every scale wins somewhere and the smoothing has interiors.
Volume Tubes(int n_cols, int n_rows, int n_slices, uint32_t seed) {
  using tube_volume::Axis;
  tube_volume::LcgNoise noise(seed);
  return {n_cols, n_rows, n_slices,
          tube_volume::Make(
              {n_cols, n_rows, n_slices,
               {{Axis::kRows, 0.5f * n_cols, 0.4f * n_slices,
                 [](float d2) { return tube_volume::Gaussian(d2, 3.0f); }},
                {Axis::kCols, 0.6f * n_rows, 0.7f * n_slices,
                 [](float d2) { return tube_volume::Gaussian(d2, 10.0f); }, 0.7f}},
               0.01f,
               [&noise] { return 0.05f * noise(); }})};
}

struct Result {
  std::vector<float> response, scale, smoothed;
  bool operator==(const Result& other) const {
    return IdenticalBits(response, other.response) && IdenticalBits(scale, other.scale) &&
           IdenticalBits(smoothed, other.smoothed);
  }
};

// The entry point over scales 0.5, 1.5 and 2.5, and the smoothing export at
// sigma 1.5, on the same volume.
Result Filter(Volume v) {
  Result r;
  r.response.assign(v.Count(), -7.0f);
  r.scale.assign(v.Count(), -7.0f);
  ComputeFrangiResponseFromRaw(v.values.data(), v.n_cols, v.n_rows, v.n_slices, true,
                               r.response.data(), r.scale.data(), 0.5f, 2.5f, 1.0f, 0.5f, 0.5f,
                               0.3f);
  const arma::Cube<float> input(v.values.data(), v.n_rows, v.n_cols, v.n_slices);
  arma::Cube<float> output(v.n_rows, v.n_cols, v.n_slices);
  SmoothVolumeWithGaussian(input, output, 1.5f);
  r.smoothed.assign(output.begin(), output.end());
  return r;
}

class Threads : public testing::Test {
 protected:
  void SetUp() override { saved_ = omp_get_max_threads(); }
  void TearDown() override { omp_set_num_threads(saved_); }
  int saved_ = 1;
};

TEST_F(Threads, SameBitsForEveryTeamSize) {
  // 30 slices: 28 interior ones, so 28 threads take one slice each and 64
  // leave most threads without work.
  const Volume volume = Tubes(20, 24, 30, 3u);
  testing::internal::CaptureStdout();
  omp_set_num_threads(1);
  const Result serial = Filter(volume);
  for (const int threads : {2, 3, 7, 28, 64}) {
    omp_set_num_threads(threads);
    EXPECT_TRUE(Filter(volume) == serial) << threads << " threads";
  }
  testing::internal::GetCapturedStdout();
  // Each scale wins at some interior voxel (the faces hold sigma_min
  // whatever happens), so a team that got any scale wrong would show.
  const float scales[3] = {0.5f, 1.5f, 2.5f};
  int wins_per_scale[3] = {0, 0, 0};
  for (int k = 1; k + 1 < volume.n_slices; ++k)
    for (int j = 1; j + 1 < volume.n_cols; ++j)
      for (int i = 1; i + 1 < volume.n_rows; ++i) {
        const size_t at = i + volume.n_rows * (j + volume.n_cols * static_cast<size_t>(k));
        const float s = serial.scale[at];
        for (int n = 0; n < 3; ++n) wins_per_scale[n] += s == scales[n];
      }
  for (int n = 0; n < 3; ++n) EXPECT_GT(wins_per_scale[n], 0) << "sigma " << scales[n];
  std::printf("interior wins per scale: %d, %d, %d\n", wins_per_scale[0], wins_per_scale[1],
              wins_per_scale[2]);
}

TEST_F(Threads, ConcurrentHostThreadsEachGetTheirSerialResult) {
  constexpr int kHosts = 4;
  std::vector<Volume> volumes;
  for (int t = 0; t < kHosts; ++t) volumes.push_back(Tubes(18 + t, 16 + 2 * t, 20 - t, 10u + t));
  testing::internal::CaptureStdout();
  std::vector<Result> serial;
  for (const Volume& v : volumes) serial.push_back(Filter(v));

  // Each round releases the four host threads together; each host thread's
  // regions use the runtime's default team.
  constexpr int kRounds = 3;
  std::vector<Result> concurrent(kHosts * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mutex;
    std::condition_variable ready;
    int waiting = 0;
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHosts; ++t) {
      hosts.emplace_back([&, t] {
        {
          std::unique_lock<std::mutex> lock(mutex);
          if (++waiting == kHosts) ready.notify_all();
          ready.wait(lock, [&] { return waiting == kHosts; });
        }
        concurrent[round * kHosts + t] = Filter(volumes[t]);
      });
    }
    for (std::thread& h : hosts) h.join();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  for (int n = 0; n < kHosts * kRounds; ++n)
    EXPECT_TRUE(concurrent[n] == serial[n % kHosts]) << "round " << n / kHosts << ", host " << n % kHosts;
  // Every call wrote its closing line (the lines of concurrent calls may
  // interleave between their pieces).
  size_t done = 0;
  for (size_t at = 0; (at = out.find("Done\n", at)) != std::string::npos; at += 5) ++done;
  EXPECT_EQ(done, static_cast<size_t>(kHosts * (kRounds + 1)));
}

}  // namespace
