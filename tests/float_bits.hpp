// Bit patterns of floats, for tests that compare results to the last bit.
#ifndef VASCULON_TESTS_FLOAT_BITS_HPP
#define VASCULON_TESTS_FLOAT_BITS_HPP

#include <cstdint>
#include <cstring>

inline std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float FromBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

#endif  // VASCULON_TESTS_FLOAT_BITS_HPP
