// Tube volumes for the tests: straight tubes along the row or the column
// axis, an optional sloped background and noise, as a raw buffer in the
// entry point's layout (voxel (i, j, k) at i + n_rows*(j + n_cols*k)).
//
// Each voxel is evaluated as
//   ((sum over tubes of amplitude * profile(d^2)) + slope * (i + j)) + noise()
// in float, tubes in their order, d^2 the squared distance from the tube's
// axis written as first^2 + second^2 over the other two axes; noise() is
// called once per voxel in memory order. A given description always gives
// the same bits.
#ifndef VASCULON_TESTS_TUBE_VOLUME_HPP
#define VASCULON_TESTS_TUBE_VOLUME_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tube_volume {

// Uniform values in [-0.5, 0.5) from a 32-bit linear congruential generator:
// the same sequence with every standard library.
class LcgNoise {
 public:
  explicit LcgNoise(std::uint32_t seed) : state_(seed) {}
  float operator()() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(state_ >> 8) / 16777216.0f - 0.5f;
  }

 private:
  std::uint32_t state_;
};

inline float Gaussian(float d2, float width) { return std::exp(-d2 / width); }

// 1 / (1 + d^2): a slowly decaying cross-section with structure at every
// scale.
inline float Lorentzian(float d2) { return 1.0f / (1.0f + d2); }

enum class Axis { kRows, kCols };

struct Tube {
  Axis along;
  // The axis's position in the other two axes: (column, slice) for a tube
  // along the rows, (row, slice) for one along the columns.
  float first, second;
  std::function<float(float d2)> profile;
  float amplitude = 1.0f;
};

struct Description {
  int n_cols, n_rows, n_slices;  // the entry point's order
  std::vector<Tube> tubes;
  float slope = 0.0f;                      // background slope * (i + j); 0: none
  std::function<float()> noise = nullptr;  // empty: none
};

inline std::vector<float> Make(Description d) {
  std::vector<float> v(static_cast<std::size_t>(d.n_cols) * d.n_rows * d.n_slices);
  std::size_t n = 0;
  for (int k = 0; k < d.n_slices; ++k)
    for (int j = 0; j < d.n_cols; ++j)
      for (int i = 0; i < d.n_rows; ++i, ++n) {
        float value = 0.0f;
        for (const Tube& t : d.tubes) {
          const float a = (t.along == Axis::kRows ? j : i) - t.first;
          const float b = k - t.second;
          value += t.amplitude * t.profile(a * a + b * b);
        }
        if (d.slope != 0.0f) value += d.slope * static_cast<float>(i + j);
        if (d.noise) value += d.noise();
        v[n] = value;
      }
  return v;
}

}  // namespace tube_volume

#endif  // VASCULON_TESTS_TUBE_VOLUME_HPP
