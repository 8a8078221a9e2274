// What every part of the library shares about volumes: the static block
// split of parallel loops, sized volumes, the copy of a caller's raw buffer
// into a volume and the copy of a volume back out.
#include <omp.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "internal.hpp"

namespace vasculon {

Block StaticBlock(std::int64_t n, std::int64_t n_threads, std::int64_t thread) {
  if (n <= 0) return {0, 0};
  const std::int64_t q = n / n_threads;
  const std::int64_t r = n % n_threads;
  if (thread < r) {
    const std::int64_t begin = thread * (q + 1);
    return {begin, begin + q + 1};
  }
  const std::int64_t begin = thread * q + r;
  return {begin, begin + q};
}

Block ThreadBlock(std::int64_t n) {
  return StaticBlock(n, omp_get_num_threads(), omp_get_thread_num());
}

void ReportError(const char* message) { std::cerr << "\nerror: " << message << std::endl; }

namespace {

// Asks Linux to back the whole 2 MiB pages of a volume's storage with huge
// pages, where transparent huge pages are enabled for madvise. Only a hint:
// the volume's first touch and release then take a fraction of the time, and
// the passes over distant slices miss the TLB far less.
void AdviseHugePages(arma::Cube<float>& volume) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(volume.memptr());
  const std::uintptr_t end = begin + volume.n_elem * sizeof(float);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)volume;
#endif
}

}  // namespace

arma::Cube<float> SizedVolume(arma::uword n_rows, arma::uword n_cols, arma::uword n_slices) {
  arma::Cube<float> volume;
  volume.set_size(n_rows, n_cols, n_slices);
  AdviseHugePages(volume);
  return volume;
}

namespace {

// Armadillo tests the element count in double precision, which lets some
// products of 2^64 or more through with a wrapped count; refuse all of them.
void RefuseWrappingSize(arma::uword n_rows, arma::uword n_cols, arma::uword n_slices) {
  if (n_rows == 0 || n_cols == 0 || n_slices == 0) return;
  unsigned long long n_elem_slice = 0;
  unsigned long long n_elem = 0;
  if (__builtin_mul_overflow(n_rows, n_cols, &n_elem_slice) ||
      __builtin_mul_overflow(n_elem_slice, n_slices, &n_elem)) {
    const char* message = "Cube::init(): requested size is too large";
    ReportError(message);
    throw std::logic_error(message);
  }
}

}  // namespace

RawExtents WidenExtents(int n_cols, int n_rows, int n_slices) {
  return {static_cast<arma::uword>(static_cast<std::int64_t>(n_rows)),
          static_cast<arma::uword>(static_cast<std::int64_t>(n_cols)),
          static_cast<arma::uword>(static_cast<std::int64_t>(n_slices))};
}

// Armadillo checks the size and allocates, then the floats are copied bit
// for bit in one pass.
arma::Cube<float> CopyRawToVolume(const float* input, int n_cols, int n_rows, int n_slices) {
  const RawExtents e = WidenExtents(n_cols, n_rows, n_slices);
  RefuseWrappingSize(e.n_rows, e.n_cols, e.n_slices);
  arma::Cube<float> volume = SizedVolume(e.n_rows, e.n_cols, e.n_slices);
  arma::arrayops::copy(volume.memptr(), input, volume.n_elem);
  return volume;
}

}  // namespace vasculon

void FromArmadilloToRaw(arma::Cube<float> const& volume, float* raw) {
  const float* mem = volume.memptr();
  std::copy(mem, mem + volume.n_elem, raw);
}
