// Scalar eigenvalue routine for symmetric 3x3 float matrices, the SSE2 lane kernel and the batch dispatch.
//
// The scalar routine follows ssyevd (jobz 'V', uplo 'U') for n = 3 as the reference LAPACK 3.11 runs it:
// slansy and the optional scaling, ssytd2 (slarfg, ssymv, sdot, saxpy, ssyr2), then sstedc, which for n <= 25
// is ssteqr('I') with its final selection sort, then the rescale of the eigenvalues. Every float operation is
// the one the Fortran performs, in the same order and with the same literal constants; the updates of Z and the
// back-transformation are left out because they never feed the eigenvalues. This file must be built with
// -ffp-contract=off: a fused multiply-add changes the bits.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "eigenvalue_lanes.hpp"
#include "internal.hpp"

namespace vasculon {

using namespace eigen_constants;

EigenPathCounts& EigenPathCounts::operator+=(const EigenPathCounts& o) {
  matrices += o.matrices;
  not_finite += o.not_finite;
  syevd_scale_up += o.syevd_scale_up;
  syevd_scale_down += o.syevd_scale_down;
  reflector_skipped += o.reflector_skipped;
  slarfg_rescale += o.slarfg_rescale;
  nrm2_small += o.nrm2_small;
  nrm2_big += o.nrm2_big;
  saxpy_skipped += o.saxpy_skipped;
  split_zero += o.split_zero;
  split_relative += o.split_relative;
  steqr_scale_up += o.steqr_scale_up;
  steqr_scale_down += o.steqr_scale_down;
  ql_blocks += o.ql_blocks;
  qr_blocks += o.qr_blocks;
  ql_sweeps += o.ql_sweeps;
  qr_sweeps += o.qr_sweeps;
  slaev2 += o.slaev2;
  slaev2_sum_zero += o.slaev2_sum_zero;
  slaev2_diff_equal += o.slaev2_diff_equal;
  slartg_g_zero += o.slartg_g_zero;
  slartg_f_zero += o.slartg_f_zero;
  slartg_plain += o.slartg_plain;
  slartg_scaled += o.slartg_scaled;
  sort_swaps += o.sort_swaps;
  iteration_limit += o.iteration_limit;
  return *this;
}

namespace {

#define VASCULON_COUNT(field)          \
  do {                                 \
    if (kTrace) ++paths->field;        \
  } while (0)

// slascl: multiplies a[0..n) by cto / cfrom in steps that never overflow or underflow, as LAPACK does.
void Slascl(float cfrom, float cto, float* a, int n) {
  const float smlnum = kSafeMin;
  const float bignum = 1.0f / smlnum;
  float cfromc = cfrom;
  float ctoc = cto;
  for (;;) {
    const float cfrom1 = cfromc * smlnum;
    float mul;
    bool done;
    if (cfrom1 == cfromc) {  // cfromc is infinite
      mul = ctoc / cfromc;
      done = true;
    } else {
      const float cto1 = ctoc / bignum;
      if (cto1 == ctoc) {  // ctoc is zero or infinite
        mul = ctoc;
        done = true;
        cfromc = 1.0f;
      } else if (std::fabs(cfrom1) > std::fabs(ctoc) && ctoc != 0.0f) {
        mul = smlnum;
        done = false;
        cfromc = cfrom1;
      } else if (std::fabs(cto1) > std::fabs(cfromc)) {
        mul = bignum;
        done = false;
        ctoc = cto1;
      } else {
        mul = ctoc / cfromc;
        done = true;
        if (mul == 1.0f) return;
      }
    }
    for (int i = 0; i < n; ++i) a[i] = a[i] * mul;
    if (done) return;
  }
}

// slapy2: sqrt(x^2 + y^2) without needless overflow.
float Slapy2(float x, float y) {
  const bool x_nan = x != x;
  const bool y_nan = y != y;
  float result = 0.0f;
  if (x_nan) result = x;
  if (y_nan) result = y;
  if (!(x_nan || y_nan)) {
    const float xabs = std::fabs(x);
    const float yabs = std::fabs(y);
    const float w = xabs > yabs ? xabs : yabs;  // MAX: equal operands are interchangeable
    const float z = xabs < yabs ? xabs : yabs;
    if (z == 0.0f || w > kHuge) {
      result = w;
    } else {
      const float q = z / w;
      result = w * std::sqrt(1.0f + q * q);
    }
  }
  return result;
}

// snrm2 (the f90 version) of a single element.
template <bool kTrace>
float Snrm2One(float x, EigenPathCounts* paths) {
  float abig = 0.0f, amed = 0.0f, asml = 0.0f;
  const float ax = std::fabs(x);
  if (ax > kNrmTbig) {
    const float t = ax * kNrmSbig;
    abig = abig + t * t;
    VASCULON_COUNT(nrm2_big);
  } else if (ax < kNrmTsml) {
    const float t = ax * kNrmSsml;
    asml = asml + t * t;
    if (ax != 0.0f) VASCULON_COUNT(nrm2_small);
  } else {
    amed = amed + ax * ax;
  }
  // With one element at most one accumulator is nonzero, so the mixing branches of snrm2 are never taken.
  float scl, sumsq;
  if (abig > 0.0f) {
    scl = 1.0f / kNrmSbig;
    sumsq = abig;
  } else if (asml > 0.0f) {
    scl = 1.0f / kNrmSsml;
    sumsq = asml;
  } else {
    scl = 1.0f;
    sumsq = amed;
  }
  return scl * std::sqrt(sumsq);
}

// slaev2, eigenvalues only: rt1 has the larger absolute value.
template <bool kTrace>
void Slaev2(float a, float b, float c, float* rt1, float* rt2, EigenPathCounts* paths) {
  VASCULON_COUNT(slaev2);
  const float sm = a + c;
  const float df = a - c;
  const float adf = std::fabs(df);
  const float tb = b + b;
  const float ab = std::fabs(tb);
  float acmx, acmn;
  if (std::fabs(a) > std::fabs(c)) {
    acmx = a;
    acmn = c;
  } else {
    acmx = c;
    acmn = a;
  }
  float rt;
  if (adf > ab) {
    const float q = ab / adf;
    rt = adf * std::sqrt(1.0f + q * q);
  } else if (adf < ab) {
    const float q = adf / ab;
    rt = ab * std::sqrt(1.0f + q * q);
  } else {
    rt = ab * kSqrt2;
    VASCULON_COUNT(slaev2_diff_equal);
  }
  if (sm < 0.0f) {
    *rt1 = 0.5f * (sm - rt);
    *rt2 = (acmx / *rt1) * acmn - (b / *rt1) * b;
  } else if (sm > 0.0f) {
    *rt1 = 0.5f * (sm + rt);
    *rt2 = (acmx / *rt1) * acmn - (b / *rt1) * b;
  } else {
    *rt1 = 0.5f * rt;
    *rt2 = -(0.5f * rt);
    VASCULON_COUNT(slaev2_sum_zero);
  }
}

// slartg (the f90 version of LAPACK 3.10 and later): plane rotation with c f + s g = r.
template <bool kTrace>
void Slartg(float f, float g, float* c, float* s, float* r, EigenPathCounts* paths) {
  const float f1 = std::fabs(f);
  const float g1 = std::fabs(g);
  if (g == 0.0f) {
    *c = 1.0f;
    *s = 0.0f;
    *r = f;
    VASCULON_COUNT(slartg_g_zero);
  } else if (f == 0.0f) {
    *c = 0.0f;
    *s = std::copysign(1.0f, g);
    *r = g1;
    VASCULON_COUNT(slartg_f_zero);
  } else if (f1 > kRtMin && f1 < kRtMax && g1 > kRtMin && g1 < kRtMax) {
    const float d = std::sqrt(f * f + g * g);
    *c = f1 / d;
    *r = std::copysign(d, f);
    *s = g / *r;
    VASCULON_COUNT(slartg_plain);
  } else {
    float u = f1 > g1 ? f1 : g1;
    u = kSafeMin > u ? kSafeMin : u;
    u = kSafeMax < u ? kSafeMax : u;
    const float fs = f / u;
    const float gs = g / u;
    const float d = std::sqrt(fs * fs + gs * gs);
    *c = std::fabs(fs) / d;
    *r = std::copysign(d, f);
    *s = gs / *r;
    *r = *r * u;
    VASCULON_COUNT(slartg_scaled);
  }
}

inline bool AllFinite(const float* v, int n) {
  bool ok = true;
  for (int i = 0; i < n; ++i) ok &= std::isfinite(v[i]);
  return ok;
}

// ssteqr('I') on d[1..3], e[1..2] (index 0 unused), eigenvalues only; false when it does not converge.
template <bool kTrace>
bool Ssteqr3(float* d, float* e, EigenPathCounts* paths) {
  constexpr int n = 3;
  constexpr int nmaxit = n * 30;
  int jtot = 0;
  int l1 = 1;
  const int nm1 = n - 1;
  while (l1 <= n) {
    if (l1 > 1) e[l1 - 1] = 0.0f;
    int m = l1;
    for (; m <= nm1; ++m) {
      const float tst = std::fabs(e[m]);
      if (tst == 0.0f) {
        VASCULON_COUNT(split_zero);
        break;
      }
      if (tst <= (std::sqrt(std::fabs(d[m])) * std::sqrt(std::fabs(d[m + 1]))) * kEps) {
        e[m] = 0.0f;
        VASCULON_COUNT(split_relative);
        break;
      }
    }
    int l = l1;
    const int lsv = l;
    int lend = m;
    const int lendsv = lend;
    l1 = m + 1;
    if (lend == l) continue;

    // slanst('M') of the block d[l..lend], e[l..lend-1].
    float anorm = std::fabs(d[lend]);
    for (int i = l; i < lend; ++i) {
      float sum = std::fabs(d[i]);
      if (anorm < sum || sum != sum) anorm = sum;
      sum = std::fabs(e[i]);
      if (anorm < sum || sum != sum) anorm = sum;
    }
    int iscale = 0;
    if (anorm == 0.0f) continue;
    if (anorm > kSsfMax) {
      iscale = 1;
      VASCULON_COUNT(steqr_scale_down);
      Slascl(anorm, kSsfMax, d + l, lend - l + 1);
      Slascl(anorm, kSsfMax, e + l, lend - l);
    } else if (anorm < kSsfMin) {
      iscale = 2;
      VASCULON_COUNT(steqr_scale_up);
      Slascl(anorm, kSsfMin, d + l, lend - l + 1);
      Slascl(anorm, kSsfMin, e + l, lend - l);
    }

    if (std::fabs(d[lend]) < std::fabs(d[l])) {
      lend = lsv;
      l = lendsv;
    }

    if (lend > l) {
      VASCULON_COUNT(ql_blocks);
      // QL iteration: look for a small subdiagonal element from the top.
      for (;;) {
        if (l != lend) {
          for (m = l; m <= lend - 1; ++m) {
            const float t = std::fabs(e[m]);
            const float tst = t * t;
            if (tst <= (kEps2 * std::fabs(d[m])) * std::fabs(d[m + 1]) + kSafeMin) break;
          }
        } else {
          m = lend;
        }
        if (m < lend) e[m] = 0.0f;
        float p = d[l];
        if (m == l) {  // eigenvalue found
          d[l] = p;
          ++l;
          if (l <= lend) continue;
          break;
        }
        if (m == l + 1) {  // 2x2 block
          float rt1, rt2;
          Slaev2<kTrace>(d[l], e[l], d[l + 1], &rt1, &rt2, paths);
          d[l] = rt1;
          d[l + 1] = rt2;
          e[l] = 0.0f;
          l += 2;
          if (l <= lend) continue;
          break;
        }
        if (jtot == nmaxit) break;
        ++jtot;
        VASCULON_COUNT(ql_sweeps);
        float g = (d[l + 1] - p) / (2.0f * e[l]);
        float r = Slapy2(g, 1.0f);
        g = d[m] - p + (e[l] / (g + std::copysign(r, g)));
        float s = 1.0f, c = 1.0f;
        p = 0.0f;
        for (int i = m - 1; i >= l; --i) {
          const float f = s * e[i];
          const float b = c * e[i];
          Slartg<kTrace>(g, f, &c, &s, &r, paths);
          if (i != m - 1) e[i + 1] = r;
          g = d[i + 1] - p;
          r = (d[i] - g) * s + 2.0f * c * b;
          p = s * r;
          d[i + 1] = g + p;
          g = c * r - b;
        }
        d[l] = d[l] - p;
        e[l] = g;
      }
    } else {
      VASCULON_COUNT(qr_blocks);
      // QR iteration: look for a small superdiagonal element from the bottom.
      for (;;) {
        if (l != lend) {
          for (m = l; m >= lend + 1; --m) {
            const float t = std::fabs(e[m - 1]);
            const float tst = t * t;
            if (tst <= (kEps2 * std::fabs(d[m])) * std::fabs(d[m - 1]) + kSafeMin) break;
          }
        } else {
          m = lend;
        }
        if (m > lend) e[m - 1] = 0.0f;
        float p = d[l];
        if (m == l) {
          d[l] = p;
          --l;
          if (l >= lend) continue;
          break;
        }
        if (m == l - 1) {
          float rt1, rt2;
          Slaev2<kTrace>(d[l - 1], e[l - 1], d[l], &rt1, &rt2, paths);
          d[l - 1] = rt1;
          d[l] = rt2;
          e[l - 1] = 0.0f;
          l -= 2;
          if (l >= lend) continue;
          break;
        }
        if (jtot == nmaxit) break;
        ++jtot;
        VASCULON_COUNT(qr_sweeps);
        float g = (d[l - 1] - p) / (2.0f * e[l - 1]);
        float r = Slapy2(g, 1.0f);
        g = d[m] - p + (e[l - 1] / (g + std::copysign(r, g)));
        float s = 1.0f, c = 1.0f;
        p = 0.0f;
        for (int i = m; i <= l - 1; ++i) {
          const float f = s * e[i];
          const float b = c * e[i];
          Slartg<kTrace>(g, f, &c, &s, &r, paths);
          if (i != m) e[i - 1] = r;
          g = d[i] - p;
          r = (d[i + 1] - g) * s + 2.0f * c * b;
          p = s * r;
          d[i] = g + p;
          g = c * r - b;
        }
        d[l] = d[l] - p;
        e[l - 1] = g;
      }
    }

    // Undo the block scaling.
    if (iscale == 1) {
      Slascl(kSsfMax, anorm, d + lsv, lendsv - lsv + 1);
      Slascl(kSsfMax, anorm, e + lsv, lendsv - lsv);
    } else if (iscale == 2) {
      Slascl(kSsfMin, anorm, d + lsv, lendsv - lsv + 1);
      Slascl(kSsfMin, anorm, e + lsv, lendsv - lsv);
    }
    if (jtot >= nmaxit) {
      // Out of sweeps: ssteqr reports every nonzero off-diagonal and, when there is none, returns the values
      // unsorted. A nonzero report makes Armadillo retry with ssyev, which is not reproduced here.
      VASCULON_COUNT(iteration_limit);
      for (int i = 1; i <= n - 1; ++i) {
        if (e[i] != 0.0f) return false;
      }
      return true;
    }
  }

  // Selection sort into increasing order (strict <, so equal values, signed zeros included, keep their places).
  for (int ii = 2; ii <= n; ++ii) {
    const int i = ii - 1;
    int k = i;
    float p = d[i];
    for (int j = ii; j <= n; ++j) {
      if (d[j] < p) {
        k = j;
        p = d[j];
      }
    }
    if (k != i) {
      d[k] = d[i];
      d[i] = p;
      VASCULON_COUNT(sort_swaps);
    }
  }
  return true;
}

template <bool kTrace>
bool Eigenvalues3(const float* h, float* out, EigenPathCounts* paths) {
  VASCULON_COUNT(matrices);
  // Upper triangle in ssyevd's column order: a(1,1); a(1,2), a(2,2); a(1,3), a(2,3), a(3,3).
  float a[6] = {h[0], h[3], h[4], h[6], h[7], h[8]};
  if (!AllFinite(a, 6)) {  // Armadillo refuses these before calling LAPACK
    VASCULON_COUNT(not_finite);
    return false;
  }

  // slansy('M', 'U').
  float anrm = 0.0f;
  for (int i = 0; i < 6; ++i) {
    const float sum = std::fabs(a[i]);
    if (anrm < sum || sum != sum) anrm = sum;
  }
  bool iscale = false;
  float sigma = 0.0f;
  if (anrm > 0.0f && anrm < kRmin) {
    iscale = true;
    sigma = kRmin / anrm;
    VASCULON_COUNT(syevd_scale_up);
  } else if (anrm > kRmax) {
    iscale = true;
    sigma = kRmax / anrm;
    VASCULON_COUNT(syevd_scale_down);
  }
  if (iscale) Slascl(1.0f, sigma, a, 6);

  float a11 = a[0], a12 = a[1], a22 = a[2], a13 = a[3], a23 = a[4];
  const float a33 = a[5];

  // ssytd2('U'), i = 2: slarfg(2, a(2,3), a(1,3)) builds the reflector that zeroes a(1,3).
  float alpha = a23;
  float x = a13;
  float taui;
  {
    float xnorm = Snrm2One<kTrace>(x, paths);
    if (xnorm == 0.0f) {
      taui = 0.0f;
    } else {
      float beta = -std::copysign(Slapy2(alpha, xnorm), alpha);
      int knt = 0;
      if (std::fabs(beta) < kLarfgSafeMin) {
        VASCULON_COUNT(slarfg_rescale);
        do {
          ++knt;
          x = kLarfgRsafMin * x;  // sscal
          beta = beta * kLarfgRsafMin;
          alpha = alpha * kLarfgRsafMin;
        } while (std::fabs(beta) < kLarfgSafeMin && knt < 20);
        xnorm = Snrm2One<kTrace>(x, paths);
        beta = -std::copysign(Slapy2(alpha, xnorm), alpha);
      }
      taui = (beta - alpha) / beta;
      const float scal = 1.0f / (alpha - beta);
      if (scal != 1.0f) x = scal * x;  // sscal returns early for a factor of one
      for (int j = 0; j < knt; ++j) beta = beta * kLarfgSafeMin;
      alpha = beta;
    }
  }
  const float e2 = alpha;
  if (taui != 0.0f) {
    // v = (x, 1). ssymv('U', 2, taui, A, v, 0, w): w = taui A v, column by column.
    const float v1 = x, v2 = 1.0f;
    float w1 = 0.0f, w2 = 0.0f;
    float temp1 = taui * v1;
    float temp2 = 0.0f;
    w1 = w1 + temp1 * a11 + taui * temp2;
    temp1 = taui * v2;
    temp2 = 0.0f;
    w1 = w1 + temp1 * a12;
    temp2 = temp2 + a12 * v1;
    w2 = w2 + temp1 * a22 + taui * temp2;
    // alpha = -1/2 taui (w . v); w = w + alpha v (saxpy skips alpha == 0).
    float dot = 0.0f;
    dot = dot + w1 * v1;
    dot = dot + w2 * v2;
    const float alph = -(0.5f * taui * dot);
    if (alph != 0.0f) {
      w1 = w1 + alph * v1;
      w2 = w2 + alph * v2;
    } else {
      VASCULON_COUNT(saxpy_skipped);
    }
    // ssyr2('U', 2, -1, v, w, A): A = A - v w' - w v', a column only when v(j) or w(j) is nonzero.
    if (v1 != 0.0f || w1 != 0.0f) {
      temp1 = -1.0f * w1;
      temp2 = -1.0f * v1;
      a11 = a11 + v1 * temp1 + w1 * temp2;
    }
    if (v2 != 0.0f || w2 != 0.0f) {
      temp1 = -1.0f * w2;
      temp2 = -1.0f * v2;
      a12 = a12 + v1 * temp1 + w1 * temp2;
      a22 = a22 + v2 * temp1 + w2 * temp2;
    }
  } else {
    VASCULON_COUNT(reflector_skipped);
  }
  // i = 1: slarfg with n = 1 leaves tau = 0; d = diag, e = (a(1,2), beta).
  float d[4] = {0.0f, a11, a22, a33};
  float e[3] = {0.0f, a12, e2};

  if (!Ssteqr3<kTrace>(d, e, paths)) return false;

  if (iscale) {
    const float inv = 1.0f / sigma;  // sscal(n, 1 / sigma, w)
    if (inv != 1.0f) {
      for (int i = 1; i <= 3; ++i) d[i] = inv * d[i];
    }
  }
  out[0] = d[1];
  out[1] = d[2];
  out[2] = d[3];
  return true;
}

#undef VASCULON_COUNT

}  // namespace

bool SymmetricEigenvalues3(const float* h, float eigenvalues[3]) {
  return Eigenvalues3<false>(h, eigenvalues, nullptr);
}

bool SymmetricEigenvalues3Traced(const float* h, float eigenvalues[3], EigenPathCounts* paths) {
  return Eigenvalues3<true>(h, eigenvalues, paths);
}

}  // namespace vasculon

// ---------------------------------------------------------------------------------------------------------
// SSE2 lane kernel: four matrices at a time (SSE2 is part of the x86-64 baseline).

namespace vasculon {
namespace {

struct Sse2 {
  using V = __m128;
  static constexpr int kLanes = 4;
#define VASCULON_OP static inline __attribute__((always_inline))
  VASCULON_OP V Set(float x) { return _mm_set1_ps(x); }
  VASCULON_OP V True() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
  VASCULON_OP V Load(const float* p) { return _mm_load_ps(p); }
  VASCULON_OP void Store(float* p, V v) { _mm_store_ps(p, v); }
  VASCULON_OP V Add(V a, V b) { return _mm_add_ps(a, b); }
  VASCULON_OP V Sub(V a, V b) { return _mm_sub_ps(a, b); }
  VASCULON_OP V Mul(V a, V b) { return _mm_mul_ps(a, b); }
  VASCULON_OP V Div(V a, V b) { return _mm_div_ps(a, b); }
  VASCULON_OP V Sqrt(V a) { return _mm_sqrt_ps(a); }
  VASCULON_OP V Max(V a, V b) { return _mm_max_ps(a, b); }  // a > b ? a : b
  VASCULON_OP V Min(V a, V b) { return _mm_min_ps(a, b); }  // a < b ? a : b
  VASCULON_OP V Abs(V a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
  VASCULON_OP V Neg(V a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
  VASCULON_OP V CopySign(V mag, V sgn) {
    const V m = _mm_set1_ps(-0.0f);
    return _mm_or_ps(_mm_andnot_ps(m, mag), _mm_and_ps(m, sgn));
  }
  VASCULON_OP V Lt(V a, V b) { return _mm_cmplt_ps(a, b); }
  VASCULON_OP V Le(V a, V b) { return _mm_cmple_ps(a, b); }
  VASCULON_OP V Gt(V a, V b) { return _mm_cmpgt_ps(a, b); }
  VASCULON_OP V Eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
  VASCULON_OP V Neq(V a, V b) { return _mm_cmpneq_ps(a, b); }  // like C's !=: true for NaN
  VASCULON_OP V And(V a, V b) { return _mm_and_ps(a, b); }
  VASCULON_OP V Or(V a, V b) { return _mm_or_ps(a, b); }
  VASCULON_OP V AndNot(V a, V b) { return _mm_andnot_ps(a, b); }  // ~a & b
  VASCULON_OP V Select(V m, V a, V b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
  VASCULON_OP int Mask(V m) { return _mm_movemask_ps(m); }
#undef VASCULON_OP
};

}  // namespace
}  // namespace vasculon


namespace vasculon {
namespace eigen_detail {

std::size_t BatchSse2(const float* matrices, std::size_t n, float (*eigenvalues)[3], bool* reproduced) {
  return Lanes<Sse2>::Batch(matrices, n, eigenvalues, reproduced);
}

}  // namespace eigen_detail
}  // namespace vasculon

// ---------------------------------------------------------------------------------------------------------
// Batch dispatch

namespace vasculon {

namespace {
bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
}  // namespace

bool EigenKernelAvailable(EigenKernel kernel) { return kernel != EigenKernel::kAvx2 || CpuHasAvx2(); }

EigenKernel EigenKernelSelected() { return CpuHasAvx2() ? EigenKernel::kAvx2 : EigenKernel::kSse2; }

void SymmetricEigenvaluesBatch(const float* matrices, std::size_t n, float (*eigenvalues)[3], bool* reproduced,
                               EigenKernel kernel) {
  if (kernel == EigenKernel::kAuto) kernel = EigenKernelSelected();
  switch (kernel) {
    case EigenKernel::kAvx2:
      eigen_detail::BatchAvx2(matrices, n, eigenvalues, reproduced);
      return;
    case EigenKernel::kSse2:
      eigen_detail::BatchSse2(matrices, n, eigenvalues, reproduced);
      return;
    case EigenKernel::kLapack:
      for (std::size_t m = 0; m < n; ++m) reproduced[m] = false;
      return;
    default:
      for (std::size_t m = 0; m < n; ++m) reproduced[m] = SymmetricEigenvalues3(matrices + 9 * m, eigenvalues[m]);
      return;
  }
}

// ---------------------------------------------------------------------------------------------------------
// The eigenvalues the measure uses, with eig_sym as the fallback, and the exact shortcut past them

namespace {

// Ascending eigenvalues by eig_sym(values, vectors, H), as the measure has
// always used them. Armadillo refuses non-finite matrices (with its
// warnings) and fills fixed-size outputs on failure; a failure means NaN
// eigenvalues.
void LapackEigenvalues(const float* matrix, float eigenvalues[3]) {
  const arma::Mat<float>::fixed<3, 3> hessian(matrix);
  arma::Col<float>::fixed<3> values;
  arma::Mat<float>::fixed<3, 3> vectors;
  if (!arma::eig_sym(values, vectors, hessian)) values.fill(std::numeric_limits<float>::quiet_NaN());
  for (int n = 0; n < 3; ++n) eigenvalues[n] = values[n];
}

}  // namespace

void HessianEigenvalues(const float* matrices, std::size_t n, float (*eigenvalues)[3], EigenKernel kernel) {
  constexpr std::size_t kChunk = 16;
  bool reproduced[kChunk];
  for (std::size_t first = 0; first < n; first += kChunk) {
    const std::size_t count = std::min(kChunk, n - first);
    SymmetricEigenvaluesBatch(matrices + 9 * first, count, eigenvalues + first, reproduced, kernel);
    for (std::size_t m = 0; m < count; ++m)
      if (!reproduced[m]) LapackEigenvalues(matrices + 9 * (first + m), eigenvalues[first + m]);
  }
}

namespace {

// Whether tr A - 2d exceeds the smallest eigenvalue e0 of the symmetric
// matrix A (its upper triangle given in double), that is, whether
// M = A - (tr A - 2d) I is not positive semidefinite. The real eigenvalues
// of M are all >= 0 exactly when tr M, the sum of its principal 2x2 minors
// and det M are all >= 0, so one negative among them decides it. e0 < tr A
// - 2d is e1 + e2 > 2d, the sum of the two largest eigenvalues.
bool TwoLargestEigenvaluesExceed(double a00, double a11, double a22, double a01, double a02,
                                 double a12, double d) {
  const double trace = (a00 + a11) + a22;
  // tr M = 6d - 2 tr A.
  if (trace > 3.0 * d) return true;
  const double shift = trace - 2.0 * d;
  const double m00 = a00 - shift;
  const double m11 = a11 - shift;
  const double m22 = a22 - shift;
  const double minor01 = m00 * m11 - a01 * a01;
  const double minor02 = m00 * m22 - a02 * a02;
  const double minor12 = m11 * m22 - a12 * a12;
  if ((minor01 + minor02) + minor12 < 0.0) return true;
  const double det = (m00 * minor12 - a01 * (a01 * m22 - a12 * a02)) +
                     a02 * (a01 * a12 - m11 * a02);
  return det < 0.0;
}

// Frobenius norms outside this window take the full path.
constexpr double kMinShortcutNorm = 1e-30;
constexpr double kMaxShortcutNorm = 1e30;

}  // namespace

// Why the shortcut is exact. Let e0 <= e1 <= e2 be the exact eigenvalues of
// H and f0 <= f1 <= f2 the floats the solver returns. Through the magnitude
// ordering (ties keep ascending order) the zero rule gives +0 for bright
// vessels exactly when f1 + f2 >= 0, and for dark ones when f0 + f1 < 0 (or
// f0 = f1 = 0). The solver is backward stable, so each fi lies within
// eps ~ 1e-6 ||H|| of ei (measured: 1.1e-6 max|ei|). The shortcut is taken
// for bright vessels only when e1 + e2 > 2d with d = 1e-4 ||H||_F, so that
// f1 + f2 > 2d - 2 eps > 0 for any floats within eps, in any order; for dark
// ones, the same test on -H, only when e0 + e1 < -2d. Rounding in the double
// test misjudges only a shifted matrix whose smallest eigenvalue is within
// about sqrt(60 u) ||M|| < 5e-7 ||H||_F of 0 (the determinant near a double
// root at 0 is the worst case), which the margin absorbs. Margins down to
// 3e-7 ||H||_F still agree on adversarial test matrices, so 1e-4 leaves a
// headroom of about 300. The norm window keeps the solver clear of overflow
// and of subnormal results, so its error stays relative; any float entry is
// exact in double and no product of three of them leaves the double range.
// A matrix that is not finite or not exactly symmetric takes the full path,
// with whatever the solver and Armadillo make of it, warnings included.
bool ZeroRuleIsCertain(arma::Mat<float>::fixed<3, 3> const& hessian, bool bright_vessels) {
  const float* h = hessian.memptr();
  if (h[1] != h[3] || h[2] != h[6] || h[5] != h[7]) return false;
  const double sign = bright_vessels ? 1.0 : -1.0;
  const double a00 = sign * h[0], a11 = sign * h[4], a22 = sign * h[8];
  const double a01 = sign * h[3], a02 = sign * h[6], a12 = sign * h[7];
  const double norm = std::sqrt(((a00 * a00 + a11 * a11) + a22 * a22) +
                                2.0 * ((a01 * a01 + a02 * a02) + a12 * a12));
  if (!(norm >= kMinShortcutNorm && norm <= kMaxShortcutNorm)) return false;
  return TwoLargestEigenvaluesExceed(a00, a11, a22, a01, a02, a12, 1e-4 * norm);
}

}  // namespace vasculon
