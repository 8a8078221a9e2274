#include <gtest/gtest.h>

#include <vector>

#include "vasculon.hpp"

TEST(Smoke, TubeGivesResponse) {
  const int n = 16;
  std::vector<float> input(n * n * n, 0.0f);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const float dj = j - 7.5f, dk = k - 7.5f;
        input[i + n * (j + n * k)] = std::exp(-(dj * dj + dk * dk) / 8.0f);
      }
  std::vector<float> response(input.size(), 5.0f), scale(input.size(), 5.0f);
  ComputeFrangiResponseFromRaw(input.data(), n, n, n, true, response.data(), scale.data(), 1.0f,
                               3.0f, 1.0f, 0.5f, 0.5f, 1.0f);
  EXPECT_GT(response[8 + n * (8 + n * 8)], 0.01f);
  EXPECT_EQ(response[0], 0.0f);
  EXPECT_EQ(scale[0], 1.0f);
}
