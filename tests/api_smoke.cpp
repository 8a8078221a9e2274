/*
 * Filters one bright tube end to end and checks a voxel beside its axis and a corner.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tube_volume.hpp"
#include "vasculon.hpp"

TEST(Smoke, TubeGivesResponse) {
  const int n = 16;
  std::vector<float> input = tube_volume::Make(
      {n, n, n, {{tube_volume::Axis::kRows, 7.5f, 7.5f, [](float d2) {
                    return tube_volume::Gaussian(d2, 8.0f);
                  }}}});
  std::vector<float> response(input.size(), 5.0f), scale(input.size(), 5.0f);
  ComputeFrangiResponseFromRaw(input.data(), n, n, n, true, response.data(), scale.data(), 1.0f,
                               3.0f, 1.0f, 0.5f, 0.5f, 1.0f);
  // Voxel (8, 8, 8), half a voxel off the axis in columns and slices.
  EXPECT_GT(response[8 + n * (8 + n * 8)], 0.01f);
  // A corner is a face voxel: 0 and the smallest scale must replace the 5.0 prefill.
  EXPECT_EQ(response[0], 0.0f);
  EXPECT_EQ(scale[0], 1.0f);
}
