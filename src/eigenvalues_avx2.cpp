// AVX2 lane kernel: eight matrices at a time. Compiled with -mavx2 (and never -mfma); called only after
// __builtin_cpu_supports("avx2"). Uses nothing with external linkage but the scalar routine, so no function
// compiled here can be shared with the baseline code.
#include <immintrin.h>

#include "eigenvalue_lanes.hpp"

#if !defined(__AVX2__) || defined(__FMA__)
#error "eigenvalues_avx2.cpp must be compiled with -mavx2 and without -mfma"
#endif

namespace vasculon {
namespace {

struct Avx2 {
  using V = __m256;
  static constexpr int kLanes = 8;
#define VASCULON_OP static inline __attribute__((always_inline))
  VASCULON_OP V Set(float x) { return _mm256_set1_ps(x); }
  VASCULON_OP V True() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
  VASCULON_OP V Load(const float* p) { return _mm256_load_ps(p); }
  VASCULON_OP void Store(float* p, V v) { _mm256_store_ps(p, v); }
  VASCULON_OP V Add(V a, V b) { return _mm256_add_ps(a, b); }
  VASCULON_OP V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  VASCULON_OP V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  VASCULON_OP V Div(V a, V b) { return _mm256_div_ps(a, b); }
  VASCULON_OP V Sqrt(V a) { return _mm256_sqrt_ps(a); }
  VASCULON_OP V Max(V a, V b) { return _mm256_max_ps(a, b); }  // a > b ? a : b
  VASCULON_OP V Min(V a, V b) { return _mm256_min_ps(a, b); }  // a < b ? a : b
  VASCULON_OP V Abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  VASCULON_OP V Neg(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  VASCULON_OP V CopySign(V mag, V sgn) {
    const V m = _mm256_set1_ps(-0.0f);
    return _mm256_or_ps(_mm256_andnot_ps(m, mag), _mm256_and_ps(m, sgn));
  }
  VASCULON_OP V Lt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  VASCULON_OP V Le(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  VASCULON_OP V Gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  VASCULON_OP V Eq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  VASCULON_OP V Neq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }  // like C's !=: true for NaN
  VASCULON_OP V And(V a, V b) { return _mm256_and_ps(a, b); }
  VASCULON_OP V Or(V a, V b) { return _mm256_or_ps(a, b); }
  VASCULON_OP V AndNot(V a, V b) { return _mm256_andnot_ps(a, b); }  // ~a & b
  VASCULON_OP V Select(V m, V a, V b) { return _mm256_blendv_ps(b, a, m); }
  VASCULON_OP int Mask(V m) { return _mm256_movemask_ps(m); }
#undef VASCULON_OP
};

}  // namespace
}  // namespace vasculon


namespace vasculon {
namespace eigen_detail {

std::size_t BatchAvx2(const float* matrices, std::size_t n, float (*eigenvalues)[3], bool* reproduced) {
  return Lanes<Avx2>::Batch(matrices, n, eigenvalues, reproduced);
}

}  // namespace eigen_detail
}  // namespace vasculon
