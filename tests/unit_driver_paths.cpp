// Every way through the voxel loop gives the same output bits: the
// library's eigenvalue routine (each kernel forced) or eig_sym for every
// matrix, with the exact shortcut on or off, on any number of threads. The
// volume holds a few NaN voxels, so that batches mix matrices the routine
// reproduces with non-finite ones that go to eig_sym.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../examples/synthetic_volume.hpp"
#include "internal.hpp"

namespace {

using vasculon::EigenKernel;
using vasculon::VoxelPath;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRows = 24, kCols = 20, kSlices = 18;
#else
constexpr int kRows = 56, kCols = 48, kSlices = 40;
#endif

struct Way {
  const char* name;
  VoxelPath path;
  EigenKernel kernel;
  int threads;  // 0: the runtime's default team
};

struct Output {
  std::vector<float> response, scale;
  std::string lines;
};

Output Filter(std::vector<float> const& voxels, bool bright, Way const& way) {
  Output o{std::vector<float>(voxels.size(), 7.0f), std::vector<float>(voxels.size(), 7.0f), ""};
  const int saved = omp_get_max_threads();
  if (way.threads > 0) omp_set_num_threads(way.threads);
  testing::internal::CaptureStdout();
  vasculon::ComputeFrangiResponse(voxels.data(), kCols, kRows, kSlices, bright,
                                  o.response.data(), o.scale.data(), 1.0f, 3.0f, 0.5f,
                                  vasculon::FrangiCoefficientsOf(0.5f, 0.5f, 0.25f), way.path,
                                  way.kernel);
  o.lines = testing::internal::GetCapturedStdout();
  omp_set_num_threads(saved);
  return o;
}

TEST(DriverPaths, SameBitsWhicheverRoutineShortcutAndTeam) {
  vasculon_demo::SyntheticVolume v = vasculon_demo::MakeSyntheticVolume(kRows, kCols, kSlices, 3);
  for (const std::size_t at : {std::size_t{1000}, v.voxels.size() / 2, v.voxels.size() - 900})
    v.voxels[at] = std::numeric_limits<float>::quiet_NaN();

  // The reference: eig_sym for every matrix, no shortcut.
  const Way reference{"eig_sym, no shortcut", VoxelPath::kFull, EigenKernel::kLapack, 0};
  const Way ways[] = {
      {"eig_sym", VoxelPath::kFast, EigenKernel::kLapack, 0},
      {"scalar, no shortcut", VoxelPath::kFull, EigenKernel::kScalar, 0},
      {"scalar", VoxelPath::kFast, EigenKernel::kScalar, 0},
      {"sse2, no shortcut", VoxelPath::kFull, EigenKernel::kSse2, 0},
      {"sse2", VoxelPath::kFast, EigenKernel::kSse2, 0},
      {"avx2, no shortcut", VoxelPath::kFull, EigenKernel::kAvx2, 0},
      {"avx2", VoxelPath::kFast, EigenKernel::kAvx2, 0},
      {"auto, 1 thread", VoxelPath::kFast, EigenKernel::kAuto, 1},
      {"auto, 2 threads", VoxelPath::kFast, EigenKernel::kAuto, 2},
      {"auto, 3 threads", VoxelPath::kFast, EigenKernel::kAuto, 3},
      {"auto, 8 threads", VoxelPath::kFast, EigenKernel::kAuto, 8},
      {"auto, all threads", VoxelPath::kFast, EigenKernel::kAuto, 0},
      {"sse2, 3 threads", VoxelPath::kFast, EigenKernel::kSse2, 3},
  };
  // The CI machines have AVX2; a CPU without it fails here rather than
  // passing with a kernel untested.
  ASSERT_TRUE(vasculon::EigenKernelAvailable(EigenKernel::kAvx2)) << "this CPU has no AVX2";

  const std::size_t bytes = v.voxels.size() * sizeof(float);
  for (const bool bright : {true, false}) {
    const Output expected = Filter(v.voxels, bright, reference);
    // A filter that found nothing would compare equal trivially.
    float largest = 0.0f;
    for (const float r : expected.response) largest = r > largest ? r : largest;
    EXPECT_GT(largest, 0.1f) << "bright " << bright;
    for (const Way& way : ways) {
      SCOPED_TRACE(testing::Message() << way.name << (bright ? ", bright" : ", dark"));
      const Output o = Filter(v.voxels, bright, way);
      EXPECT_EQ(o.lines, expected.lines);
      EXPECT_EQ(std::memcmp(o.response.data(), expected.response.data(), bytes), 0);
      EXPECT_EQ(std::memcmp(o.scale.data(), expected.scale.data(), bytes), 0);
    }
  }
}

}  // namespace
