// Raw buffers as a host exchanges them: FromArmadilloToRaw. The extents the
// entry point refuses are in api_bad_inputs.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vasculon.hpp"
#include "float_bits.hpp"

namespace {

constexpr float kSentinel = -12345.5f;

struct Extents {
  arma::uword n_rows, n_cols, n_slices;
};

// Every element lands at i + n_rows*(j + n_cols*k) and nothing past the
// last one is written; small volumes (held inside the object) and large ones
// (on the heap) alike.
TEST(FromArmadilloToRaw, WritesTheVolumeInMemoryOrderAndNothingElse) {
  const Extents shapes[] = {{1, 1, 1}, {4, 3, 2}, {3, 4, 2}, {2, 5, 7}, {7, 1, 13}};
  for (const Extents& e : shapes) {
    arma::Cube<float> volume(e.n_rows, e.n_cols, e.n_slices);
    for (arma::uword k = 0; k < e.n_slices; ++k)
      for (arma::uword j = 0; j < e.n_cols; ++j)
        for (arma::uword i = 0; i < e.n_rows; ++i)
          volume(i, j, k) = static_cast<float>(1000 * i + 100 * j + k);
    std::vector<float> raw(volume.n_elem + 8, kSentinel);
    FromArmadilloToRaw(volume, raw.data());
    for (arma::uword k = 0; k < e.n_slices; ++k)
      for (arma::uword j = 0; j < e.n_cols; ++j)
        for (arma::uword i = 0; i < e.n_rows; ++i)
          ASSERT_EQ(raw[i + e.n_rows * (j + e.n_cols * k)], volume(i, j, k))
              << e.n_rows << "x" << e.n_cols << "x" << e.n_slices << " at " << i << "," << j
              << "," << k;
    for (std::size_t n = volume.n_elem; n < raw.size(); ++n) EXPECT_EQ(raw[n], kSentinel);
  }
}

TEST(FromArmadilloToRaw, PassesEveryFloatBitForBit) {
  const std::uint32_t patterns[] = {
      0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0xffffffffu,  // quiet NaNs with payloads
      0x7f800001u, 0x7fa00000u, 0xff812345u,               // signalling NaNs
      0x7f800000u, 0xff800000u,                            // infinities
      0x00000000u, 0x80000000u,                            // zeros
      0x00000001u, 0x807fffffu, 0x00400000u,               // subnormals
      0x7f7fffffu, 0x00800000u, 0x3f800000u, 0xc2f6e979u,  // normal
  };
  const std::size_t count = sizeof patterns / sizeof patterns[0];
  arma::Cube<float> volume(3, 2, 3);
  for (arma::uword n = 0; n < volume.n_elem; ++n) volume[n] = FromBits(patterns[n % count]);
  std::vector<float> raw(volume.n_elem, kSentinel);
  FromArmadilloToRaw(volume, raw.data());
  for (arma::uword n = 0; n < volume.n_elem; ++n)
    EXPECT_EQ(Bits(raw[n]), patterns[n % count]) << "element " << n;
}

TEST(FromArmadilloToRaw, EmptyVolumeLeavesTheBufferAlone) {
  const Extents shapes[] = {{0, 0, 0}, {0, 4, 4}, {4, 0, 4}, {4, 4, 0}, {0, 1, 9}};
  for (const Extents& e : shapes) {
    const arma::Cube<float> volume(e.n_rows, e.n_cols, e.n_slices);
    std::vector<float> raw(4, kSentinel);
    FromArmadilloToRaw(volume, raw.data());
    for (float value : raw) EXPECT_EQ(Bits(value), Bits(kSentinel));
  }
}

}  // namespace
