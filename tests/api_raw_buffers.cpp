// Raw buffers as a host exchanges them: FromArmadilloToRaw, and the ways in
// which ComputeFrangiResponseFromRaw refuses extents before it computes
// anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "vasculon.hpp"
#include "float_bits.hpp"

namespace {

constexpr float kSentinel = -12345.5f;

// ---- FromArmadilloToRaw ---------------------------------------------------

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

// ---- Refused extents ------------------------------------------------------

// What a call with the given extents must do: throw this exception type
// with this text, after writing "\nerror: <text>\n" to standard error (or
// nothing, when the text is empty).
struct RefusalCase {
  int n_rows, n_cols, n_slices;  // as the volume takes them
  std::type_index type;
  const char* message;
};

const char kInitTooLarge[] = "Cube::init(): requested size is too large";
const char kAcquireTooLarge[] = "arma::memory::acquire(): requested size is too large";
const char kRowBounds[] = "Cube::row(): index out of bounds";
const char kColBounds[] = "Cube::col(): index out of bounds";
const char kSliceBounds[] = "Cube::slice(): index out of bounds";

constexpr int k2p30 = 1 << 30;
constexpr int kIntMax = std::numeric_limits<int>::max();

const RefusalCase kRefusals[] = {
    // A zero extent gives an empty volume; filling the faces of the first
    // working volume then fails, decided by the first zero axis.
    {0, 4, 4, typeid(std::out_of_range), kRowBounds},
    {0, 0, 0, typeid(std::out_of_range), kRowBounds},
    {4, 0, 4, typeid(std::out_of_range), kColBounds},
    {4, 0, 0, typeid(std::out_of_range), kColBounds},
    {4, 4, 0, typeid(std::out_of_range), kSliceBounds},
    // A negative extent is 2^64 + v. With a zero beside it the volume is
    // still empty and the face fill decides.
    {-1, 0, 1, typeid(std::out_of_range), kColBounds},
    {0, -1, 1, typeid(std::out_of_range), kRowBounds},
    {-1, 1, 0, typeid(std::out_of_range), kSliceBounds},
    // One negative extent beside two 1s: a count just below 2^64.
    {-1, 1, 1, typeid(std::logic_error), kAcquireTooLarge},
    {1, 1, -1, typeid(std::logic_error), kAcquireTooLarge},
    {1, -7, 1, typeid(std::logic_error), kAcquireTooLarge},
    // Otherwise the product is far beyond 2^64.
    {-1, 2, 1, typeid(std::logic_error), kInitTooLarge},
    {-1, -1, -1, typeid(std::logic_error), kInitTooLarge},
    {3, -2, 5, typeid(std::logic_error), kInitTooLarge},
    // A negative slice count beside an empty slice: the table of slice
    // matrices has a length that cannot be allocated, and no message.
    {0, 3, -1, typeid(std::bad_array_new_length), ""},
    {5, 0, -1, typeid(std::bad_array_new_length), ""},
    {0, 0, -2, typeid(std::bad_array_new_length), ""},
    // Positive extents: from 2^62 elements on, too many for the byte count.
    {k2p30, k2p30, 4, typeid(std::logic_error), kAcquireTooLarge},
    {k2p30, k2p30, 15, typeid(std::logic_error), kAcquireTooLarge},
    {kIntMax, kIntMax, kIntMax, typeid(std::logic_error), kInitTooLarge},
    // Exact products at or just above 2^64 that a double-precision size test
    // rounds to 2^64 and lets through, with a count wrapped to 0 and to 1024.
    {k2p30, k2p30, 16, typeid(std::logic_error), kInitTooLarge},
    {134234113, 134201345, 1024, typeid(std::logic_error), kInitTooLarge},
    {1024, 134234113, 134201345, typeid(std::logic_error), kInitTooLarge},
    {1 << 22, 1 << 21, 1 << 21, typeid(std::logic_error), kInitTooLarge},
};

std::string Describe(const RefusalCase& c) {
  return "n_rows " + std::to_string(c.n_rows) + ", n_cols " + std::to_string(c.n_cols) +
         ", n_slices " + std::to_string(c.n_slices);
}

// `input` is null throughout: none of these calls may read it. The outputs
// hold sentinels that must survive.
TEST(RawEntryPoint, RefusedExtentsThrowWithArmadillosMessageAndTouchNothing) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(Describe(c));
    std::vector<float> response(16, kSentinel), scale(16, kSentinel);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool thrown = false;
    std::type_index thrown_type = typeid(void);
    std::string what;
    try {
      ComputeFrangiResponseFromRaw(nullptr, c.n_cols, c.n_rows, c.n_slices, true,
                                   response.data(), scale.data(), 1.0f, 2.0f, 1.0f, 0.5f, 0.5f,
                                   1.0f);
    } catch (const std::exception& e) {
      thrown = true;
      thrown_type = typeid(e);
      what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown_type, c.type) << "thrown: " << thrown_type.name();
    const std::string message = c.message;
    if (message.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(what, message);
      EXPECT_EQ(err, "\nerror: " + message + "\n");
    }
    EXPECT_EQ(out, "");
    for (std::size_t n = 0; n < response.size(); ++n) {
      EXPECT_EQ(Bits(response[n]), Bits(kSentinel)) << "response_out[" << n << "]";
      EXPECT_EQ(Bits(scale[n]), Bits(kSentinel)) << "scale_out[" << n << "]";
    }
  }
}

}  // namespace
