// The copy of a caller's raw buffer into the private input volume: which
// argument becomes which axis, the bits of every float, and the extents an
// empty volume keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal.hpp"
#include "float_bits.hpp"

namespace {

using vasculon::CopyRawToVolume;

struct Arguments {
  int n_cols, n_rows, n_slices;  // in the order the entry point takes them
};

std::string Describe(const Arguments& a) {
  return "n_cols " + std::to_string(a.n_cols) + ", n_rows " + std::to_string(a.n_rows) +
         ", n_slices " + std::to_string(a.n_slices);
}

std::vector<float> Counting(std::size_t n) {
  std::vector<float> values(n);
  for (std::size_t m = 0; m < n; ++m) values[m] = static_cast<float>(m);
  return values;
}

// The second argument is the column extent and the third the row extent:
// the buffer's fastest axis is the volume's row index.
TEST(CopyRawToVolume, SecondArgumentIsColumnsThirdIsRows) {
  const std::vector<float> buffer = Counting(24);

  const arma::Cube<float> a = CopyRawToVolume(buffer.data(), 3, 4, 2);
  EXPECT_EQ(a.n_rows, 4u);
  EXPECT_EQ(a.n_cols, 3u);
  EXPECT_EQ(a.n_slices, 2u);
  EXPECT_EQ(a(3, 0, 0), 3.0f);
  EXPECT_EQ(a(0, 1, 0), 4.0f);
  EXPECT_EQ(a(0, 0, 1), 12.0f);
  EXPECT_EQ(a(3, 2, 1), 23.0f);

  const arma::Cube<float> b = CopyRawToVolume(buffer.data(), 4, 3, 2);
  EXPECT_EQ(b.n_rows, 3u);
  EXPECT_EQ(b.n_cols, 4u);
  EXPECT_EQ(b(0, 1, 0), 3.0f);
  EXPECT_EQ(b(2, 3, 1), 23.0f);
}

TEST(CopyRawToVolume, EveryVoxelComesFromItsBufferOffset) {
  // Small (held in the object) and large (heap, more than four slices).
  const Arguments shapes[] = {{1, 1, 1}, {2, 3, 1}, {5, 4, 6}, {1, 9, 11}, {7, 1, 3}};
  for (const Arguments& s : shapes) {
    SCOPED_TRACE(Describe(s));
    const std::vector<float> buffer = Counting(std::size_t(s.n_cols) * s.n_rows * s.n_slices);
    const arma::Cube<float> v = CopyRawToVolume(buffer.data(), s.n_cols, s.n_rows, s.n_slices);
    ASSERT_EQ(v.n_rows, arma::uword(s.n_rows));
    ASSERT_EQ(v.n_cols, arma::uword(s.n_cols));
    ASSERT_EQ(v.n_slices, arma::uword(s.n_slices));
    for (arma::uword k = 0; k < v.n_slices; ++k)
      for (arma::uword j = 0; j < v.n_cols; ++j)
        for (arma::uword i = 0; i < v.n_rows; ++i)
          ASSERT_EQ(v(i, j, k), buffer[i + v.n_rows * (j + v.n_cols * k)]);
  }
}

// Copy-in followed by FromArmadilloToRaw reproduces the buffer bit for bit,
// whatever the floats are, and leaves the caller's buffer as it was.
TEST(CopyRawToVolume, RoundTripKeepsEveryBit) {
  const std::uint32_t patterns[] = {
      0x7fc00000u, 0xffc00001u, 0x7fd0beefu,  // quiet NaNs with payloads
      0x7f800001u, 0xffbfffffu,               // signalling NaNs
      0x7f800000u, 0xff800000u,               // infinities
      0x80000000u, 0x00000000u,               // zeros
      0x00000001u, 0x803fffffu, 0x007fffffu,  // subnormals
      0x7f7fffffu, 0xff7fffffu, 0x3eaaaaabu,  // normal
  };
  const std::size_t count = sizeof patterns / sizeof patterns[0];
  const Arguments shapes[] = {{1, 1, 1}, {3, 2, 5}, {4, 4, 4}, {3, 7, 9}};
  for (const Arguments& s : shapes) {
    SCOPED_TRACE(Describe(s));
    const std::size_t n = std::size_t(s.n_cols) * s.n_rows * s.n_slices;
    std::vector<float> input(n);
    for (std::size_t m = 0; m < n; ++m) input[m] = FromBits(patterns[(m * 7 + n) % count]);
    const std::vector<float> original = input;

    const arma::Cube<float> v = CopyRawToVolume(input.data(), s.n_cols, s.n_rows, s.n_slices);
    std::vector<float> raw(n + 1, 0.0f);
    FromArmadilloToRaw(v, raw.data());
    for (std::size_t m = 0; m < n; ++m) {
      ASSERT_EQ(Bits(raw[m]), Bits(original[m])) << "element " << m;
      ASSERT_EQ(Bits(input[m]), Bits(original[m])) << "input element " << m;
    }
    EXPECT_EQ(Bits(raw[n]), 0u);
  }
}

// Zero extents, also beside a negative one, give a volume without storage
// that keeps the extents it was given, negative ones sign-extended; the
// (null) input is not read.
TEST(CopyRawToVolume, ZeroExtentGivesAnEmptyVolumeAndReadsNothing) {
  const arma::uword max = ~arma::uword(0);
  struct Case {
    Arguments arguments;
    arma::uword n_rows, n_cols, n_slices;
  };
  const Case cases[] = {
      {{4, 0, 4}, 0, 4, 4},
      {{0, 4, 4}, 4, 0, 4},
      {{4, 4, 0}, 4, 4, 0},
      {{0, 0, 0}, 0, 0, 0},
      {{0, -1, 1}, max, 0, 1},
      {{-1, 0, 1}, 0, max, 1},
      {{1, -2, 0}, max - 1, 1, 0},
      {{0, 3, 9}, 3, 0, 9},  // more slices than the object holds inline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.arguments));
    const arma::Cube<float> v =
        CopyRawToVolume(nullptr, c.arguments.n_cols, c.arguments.n_rows, c.arguments.n_slices);
    EXPECT_EQ(v.n_rows, c.n_rows);
    EXPECT_EQ(v.n_cols, c.n_cols);
    EXPECT_EQ(v.n_slices, c.n_slices);
    EXPECT_EQ(v.n_elem, 0u);
    EXPECT_EQ(v.memptr(), nullptr);
  }
}

}  // namespace
