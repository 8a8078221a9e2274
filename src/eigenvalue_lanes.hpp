// Lane-parallel form of SymmetricEigenvalues3: the same float operations in the same order, one matrix per lane.
//
// Included by eigenvalues.cpp (SSE2) and eigenvalues_avx2.cpp (AVX2), each with its own traits type `T`; every
// definition here has internal linkage, so code compiled with -mavx2 can never be picked for a caller in the
// baseline translation unit.
//
// Branches of the LAPACK path become masks and selects. The vector path covers matrices that need no scaling in
// ssyevd or slarfg, whose tridiagonal form does not split at the start of ssteqr, whose block needs at most the
// single-step up-scaling, and whose rotations stay in slartg's unscaled range; a lane that leaves this path is
// flagged and recomputed by the scalar routine. Division and square root round exactly like the scalar
// instructions, so a lane's bits equal the scalar routine's.
//
// For n = 3 an unsplit block only ever sweeps with all three rows (a 2x2 block goes to slaev2), so a lane is in
// one of three states: sweeping, settled with d1 deflated (the 2x2 block d2, e2, d3 remains), or settled with
// d1, e1, d2 forming the 2x2 block and d3 deflated. QR lanes are mirrored (d1 <-> d3, e1 <-> e2) so that both
// directions run the QL formulas; the mirror maps each QR operation onto the same operation of the QL code
// except slaev2, whose operands and results are swapped back for those lanes.
#ifndef VASCULON_EIGENVALUE_LANES_HPP
#define VASCULON_EIGENVALUE_LANES_HPP

#include <cstddef>

namespace vasculon {

// Machine constants of the reference LAPACK path in single precision, as
// slamch and the routines derive them.
namespace eigen_constants {

constexpr float kSafeMin = 0x1p-126f;         // slamch('S')
constexpr float kEps = 0x1p-24f;              // slamch('E')
constexpr float kEps2 = 0x1p-48f;             // eps**2 in ssteqr
constexpr float kBigNum = 0x1p126f;           // 1 / safmin in slascl and ssteqr
// ssyevd: rmin = sqrt(safmin / slamch('P')), rmax = sqrt(1 / (safmin / slamch('P'))), both rounded.
constexpr float kRmin = 0x1.6a09e6p-52f;
constexpr float kRmax = 0x1.6a09e6p+51f;
// ssteqr: ssfmax = sqrt(safmax) / 3 (rounded), ssfmin = sqrt(safmin) / eps2.
constexpr float kSsfMax = 0x1.555556p+61f;
constexpr float kSsfMin = 0x1p-15f;
// slarfg: safmin / eps and its reciprocal.
constexpr float kLarfgSafeMin = 0x1p-102f;
constexpr float kLarfgRsafMin = 0x1p102f;
// snrm2 (f90) thresholds and scalings for single precision.
constexpr float kNrmTsml = 0x1p-63f;
constexpr float kNrmTbig = 0x1p52f;
constexpr float kNrmSsml = 0x1p75f;
constexpr float kNrmSbig = 0x1p-76f;
// slartg (f90): rtmin = sqrt(safmin), rtmax = sqrt(safmax / 2) (rounded); safmax = 1 / safmin.
constexpr float kRtMin = 0x1p-63f;
constexpr float kRtMax = 0x1.6a09e6p+62f;
constexpr float kSafeMax = 0x1p126f;
constexpr float kSqrt2 = 0x1.6a09e6p+0f;      // sqrt(2.0) in slaev2
constexpr float kHuge = 0x1.fffffep+127f;     // slamch('O') in slapy2

}  // namespace eigen_constants

// The scalar routine (declared with the rest in internal.hpp). Repeated
// here so that this header, which the AVX2 source compiles with -mavx2,
// pulls in no Armadillo or other inline code that a baseline caller could
// end up sharing.
bool SymmetricEigenvalues3(const float* h, float eigenvalues[3]);

namespace eigen_detail {
// Vector kernels over groups of 4 (SSE2, eigenvalues.cpp) or 8 lanes (AVX2,
// eigenvalues_avx2.cpp, compiled with -mavx2: call only when the CPU has
// AVX2); n may be any size. They return how many matrices left the vector
// path and were finished by SymmetricEigenvalues3.
std::size_t BatchSse2(const float* matrices, std::size_t n, float (*eigenvalues)[3], bool* reproduced);
std::size_t BatchAvx2(const float* matrices, std::size_t n, float (*eigenvalues)[3], bool* reproduced);
}  // namespace eigen_detail

}  // namespace vasculon

#define VASCULON_LANE_INLINE inline __attribute__((always_inline))

namespace vasculon {
namespace {

template <class T>
struct Lanes {
  using V = typename T::V;

  static VASCULON_LANE_INLINE V K(float x) { return T::Set(x); }
  // a > b ? a : b and a < b ? a : b; the max/min instructions give exactly these for non-NaN operands.
  static VASCULON_LANE_INLINE V Max(V a, V b) { return T::Max(a, b); }

  // slartg (f90), plain branch and the two zero branches; lanes needing the scaled branch are reported in `odd`.
  static VASCULON_LANE_INLINE void Slartg(V f, V g, V& c, V& s, V& r, V& odd) {
    using namespace eigen_constants;
    const V f1 = T::Abs(f);
    const V g1 = T::Abs(g);
    const V gz = T::Eq(g, K(0.0f));
    const V fz = T::Eq(f, K(0.0f));
    const V d = T::Sqrt(T::Add(T::Mul(f, f), T::Mul(g, g)));
    const V cp = T::Div(f1, d);
    const V rp = T::CopySign(d, f);
    const V sp = T::Div(g, rp);
    const V plain = T::And(T::And(T::Gt(f1, K(kRtMin)), T::Lt(f1, K(kRtMax))),
                           T::And(T::Gt(g1, K(kRtMin)), T::Lt(g1, K(kRtMax))));
    odd = T::Or(odd, T::AndNot(T::Or(T::Or(gz, fz), plain), T::True()));
    c = T::Select(gz, K(1.0f), T::Select(fz, K(0.0f), cp));
    s = T::Select(gz, K(0.0f), T::Select(fz, T::CopySign(K(1.0f), g), sp));
    r = T::Select(gz, f, T::Select(fz, g1, rp));
  }

  // slaev2, eigenvalues only.
  static VASCULON_LANE_INLINE void Slaev2(V a, V b, V c, V& rt1, V& rt2) {
    using namespace eigen_constants;
    const V sm = T::Add(a, c);
    const V df = T::Sub(a, c);
    const V adf = T::Abs(df);
    const V tb = T::Add(b, b);
    const V ab = T::Abs(tb);
    const V a_bigger = T::Gt(T::Abs(a), T::Abs(c));
    const V acmx = T::Select(a_bigger, a, c);
    const V acmn = T::Select(a_bigger, c, a);
    const V gt = T::Gt(adf, ab);
    const V lt = T::Lt(adf, ab);
    const V big = T::Select(gt, adf, ab);
    const V q = T::Div(T::Select(gt, ab, adf), big);
    const V rt = T::Select(T::Or(gt, lt), T::Mul(big, T::Sqrt(T::Add(K(1.0f), T::Mul(q, q)))),
                           T::Mul(ab, K(kSqrt2)));
    const V neg = T::Lt(sm, K(0.0f));
    const V pos = T::Gt(sm, K(0.0f));
    const V half_rt = T::Mul(K(0.5f), rt);
    const V r1 = T::Select(neg, T::Mul(K(0.5f), T::Sub(sm, rt)),
                           T::Select(pos, T::Mul(K(0.5f), T::Add(sm, rt)), half_rt));
    const V r2 = T::Sub(T::Mul(T::Div(acmx, r1), acmn), T::Mul(T::Div(b, r1), b));
    rt1 = r1;
    rt2 = T::Select(T::Or(neg, pos), r2, T::Neg(half_rt));
  }

  // Eigenvalues of up to kLanes matrices; lanes at or beyond `count` repeat the last matrix and are discarded.
  static int Group(const float* matrices, int count, float (*eigenvalues)[3], bool* reproduced) {
    using namespace eigen_constants;
    constexpr int L = T::kLanes;
    alignas(32) float in[6][L];
    static constexpr int kOffsets[6] = {0, 3, 4, 6, 7, 8};  // a11, a12, a22, a13, a23, a33
    for (int i = 0; i < L; ++i) {
      const float* h = matrices + 9 * (i < count ? i : count - 1);
      for (int k = 0; k < 6; ++k) in[k][i] = h[kOffsets[k]];
    }
    const V zero = K(0.0f);
    V a11 = T::Load(in[0]), a12 = T::Load(in[1]), a22 = T::Load(in[2]);
    const V a13 = T::Load(in[3]), a23 = T::Load(in[4]), a33 = T::Load(in[5]);

    // Lanes that leave the vector path.
    V odd = zero;
    V anrm = zero;
    const V upper[6] = {a11, a12, a22, a13, a23, a33};
    for (int k = 0; k < 6; ++k) {
      odd = T::Or(odd, T::Neq(T::Sub(upper[k], upper[k]), zero));  // not finite
      anrm = Max(anrm, T::Abs(upper[k]));
    }
    // ssyevd would scale.
    odd = T::Or(odd, T::Or(T::And(T::Gt(anrm, zero), T::Lt(anrm, K(kRmin))), T::Gt(anrm, K(kRmax))));

    // slarfg(2, a23, a13): only snrm2's middle range is on the vector path (a13 == 0 gives xnorm = 0).
    const V ax = T::Abs(a13);
    const V tau_zero = T::Eq(ax, zero);
    odd = T::Or(odd, T::AndNot(tau_zero, T::Or(T::Lt(ax, K(kNrmTsml)), T::Gt(ax, K(kNrmTbig)))));
    const V xnorm = T::Sqrt(T::Add(zero, T::Mul(ax, ax)));
    const V alpha = a23;
    const V aabs = T::Abs(alpha);
    const V w = Max(aabs, xnorm);
    const V z = T::Min(aabs, xnorm);
    const V zq = T::Div(z, w);
    const V beta = T::Neg(T::CopySign(T::Mul(w, T::Sqrt(T::Add(K(1.0f), T::Mul(zq, zq)))), alpha));
    odd = T::Or(odd, T::AndNot(tau_zero, T::Lt(T::Abs(beta), K(kLarfgSafeMin))));
    const V taui = T::Select(tau_zero, zero, T::Div(T::Sub(beta, alpha), beta));
    // sscal by 1 / (alpha - beta); its skip for a factor of one changes nothing, since 1 x == x.
    const V v1 = T::Mul(T::Div(K(1.0f), T::Sub(alpha, beta)), a13);
    const V v2 = K(1.0f);
    const V e2_init = T::Select(tau_zero, a23, beta);

    {
      // ssymv, sdot, saxpy, ssyr2 exactly as in the scalar routine.
      V temp1 = T::Mul(taui, v1);
      V temp2 = zero;
      V w1 = T::Add(T::Add(zero, T::Mul(temp1, a11)), T::Mul(taui, temp2));
      temp1 = T::Mul(taui, v2);
      temp2 = zero;
      w1 = T::Add(w1, T::Mul(temp1, a12));
      temp2 = T::Add(temp2, T::Mul(a12, v1));
      V w2 = T::Add(T::Add(zero, T::Mul(temp1, a22)), T::Mul(taui, temp2));
      V dot = T::Add(zero, T::Mul(w1, v1));
      dot = T::Add(dot, T::Mul(w2, v2));
      const V alph = T::Neg(T::Mul(T::Mul(K(0.5f), taui), dot));
      const V axpy = T::Neq(alph, zero);
      w1 = T::Select(axpy, T::Add(w1, T::Mul(alph, v1)), w1);
      w2 = T::Select(axpy, T::Add(w2, T::Mul(alph, v2)), w2);
      const V minus_one = K(-1.0f);
      const V col1 = T::And(T::Neq(taui, zero), T::Or(T::Neq(v1, zero), T::Neq(w1, zero)));
      const V col2 = T::And(T::Neq(taui, zero), T::Or(T::Neq(v2, zero), T::Neq(w2, zero)));
      temp1 = T::Mul(minus_one, w1);
      temp2 = T::Mul(minus_one, v1);
      a11 = T::Select(col1, T::Add(T::Add(a11, T::Mul(v1, temp1)), T::Mul(w1, temp2)), a11);
      temp1 = T::Mul(minus_one, w2);
      temp2 = T::Mul(minus_one, v2);
      a12 = T::Select(col2, T::Add(T::Add(a12, T::Mul(v1, temp1)), T::Mul(w1, temp2)), a12);
      a22 = T::Select(col2, T::Add(T::Add(a22, T::Mul(v2, temp1)), T::Mul(w2, temp2)), a22);
    }

    V d1 = a11, d2 = a22, d3 = a33, e1 = a12, e2 = e2_init;

    // ssteqr's split test at the start: a split leaves the vector path.
    const V eps = K(kEps);
    odd = T::Or(odd, T::Le(T::Abs(e1), T::Mul(T::Mul(T::Sqrt(T::Abs(d1)), T::Sqrt(T::Abs(d2))), eps)));
    odd = T::Or(odd, T::Le(T::Abs(e2), T::Mul(T::Mul(T::Sqrt(T::Abs(d2)), T::Sqrt(T::Abs(d3))), eps)));

    // slanst('M') and the block scaling; only the single-step up-scaling of slascl is on the vector path.
    V anorm = T::Abs(d3);
    anorm = Max(anorm, T::Abs(d1));
    anorm = Max(anorm, T::Abs(e1));
    anorm = Max(anorm, T::Abs(d2));
    anorm = Max(anorm, T::Abs(e2));
    odd = T::Or(odd, T::Gt(anorm, K(kSsfMax)));
    const V up = T::Lt(anorm, K(kSsfMin));
    odd = T::Or(odd, T::And(up, T::Lt(anorm, K(kSsfMin / kBigNum))));
    const V mul_up = T::Select(up, T::Div(K(kSsfMin), anorm), K(1.0f));
    d1 = T::Mul(d1, mul_up), d2 = T::Mul(d2, mul_up), d3 = T::Mul(d3, mul_up);
    e1 = T::Mul(e1, mul_up), e2 = T::Mul(e2, mul_up);

    // QR when |d3| < |d1|: mirror those lanes.
    const V qr = T::Lt(T::Abs(d3), T::Abs(d1));
    V D1 = T::Select(qr, d3, d1), D2 = d2, D3 = T::Select(qr, d1, d3);
    V E1 = T::Select(qr, e2, e1), E2 = T::Select(qr, e1, e2);

    const V eps2 = K(kEps2), safmin = K(kSafeMin), one = K(1.0f), two = K(2.0f);
    V active = T::AndNot(odd, T::True());
    V first_deflated = zero;  // d1 converged; the 2x2 block d2, e2, d3 remains
    V last_deflated = zero;   // d3 converged after the 2x2 block d1, e1, d2
    for (int sweeps = 0;; ++sweeps) {
      const V t1 = T::Le(T::Mul(E1, E1), T::Add(T::Mul(T::Mul(eps2, T::Abs(D1)), T::Abs(D2)), safmin));
      const V t2 = T::Le(T::Mul(E2, E2), T::Add(T::Mul(T::Mul(eps2, T::Abs(D2)), T::Abs(D3)), safmin));
      first_deflated = T::Or(first_deflated, T::And(active, t1));
      last_deflated = T::Or(last_deflated, T::And(active, T::AndNot(t1, t2)));
      active = T::AndNot(T::Or(t1, t2), active);
      if (T::Mask(active) == 0) break;
      if (sweeps == 90) {  // ssteqr's limit of 30 n sweeps
        odd = T::Or(odd, active);
        break;
      }
      // One QL sweep with l = 1, m = 3.
      V g = T::Div(T::Sub(D2, D1), T::Mul(two, E1));
      const V ga = T::Abs(g);
      const V pw = Max(ga, one);
      const V pz = T::Min(ga, one);
      const V pq = T::Div(pz, pw);
      V r = T::Mul(pw, T::Sqrt(T::Add(one, T::Mul(pq, pq))));  // slapy2(g, 1)
      g = T::Add(T::Sub(D3, D1), T::Div(E1, T::Add(g, T::CopySign(r, g))));
      V s = one, c = one, p = zero;
      V sweep_odd = zero;
      // i = 2
      V f = T::Mul(s, E2);
      V b = T::Mul(c, E2);
      Slartg(g, f, c, s, r, sweep_odd);
      g = T::Sub(D3, p);
      r = T::Add(T::Mul(T::Sub(D2, g), s), T::Mul(T::Mul(two, c), b));
      p = T::Mul(s, r);
      const V nD3 = T::Add(g, p);
      g = T::Sub(T::Mul(c, r), b);
      // i = 1
      f = T::Mul(s, E1);
      b = T::Mul(c, E1);
      Slartg(g, f, c, s, r, sweep_odd);
      const V nE2 = r;
      g = T::Sub(D2, p);
      r = T::Add(T::Mul(T::Sub(D1, g), s), T::Mul(T::Mul(two, c), b));
      p = T::Mul(s, r);
      const V nD2 = T::Add(g, p);
      g = T::Sub(T::Mul(c, r), b);
      const V nD1 = T::Sub(D1, p);
      const V nE1 = g;
      odd = T::Or(odd, T::And(active, sweep_odd));
      active = T::AndNot(sweep_odd, active);
      D1 = T::Select(active, nD1, D1), D2 = T::Select(active, nD2, D2), D3 = T::Select(active, nD3, D3);
      E1 = T::Select(active, nE1, E1), E2 = T::Select(active, nE2, E2);
    }

    // The remaining 2x2 block, if any: (x, b, y) = (D1, E1, D2) or (D2, E2, D3). QL calls slaev2(x, b, y) and
    // stores rt1, rt2 into x, y; the mirrored QR call is slaev2(y, b, x), storing rt1 into y and rt2 into x.
    {
      const V sub_split = T::Le(T::Mul(E2, E2), T::Add(T::Mul(T::Mul(eps2, T::Abs(D2)), T::Abs(D3)), safmin));
      const V pair_low = last_deflated;
      const V pair_high = T::AndNot(sub_split, first_deflated);
      const V x = T::Select(pair_low, D1, D2);
      const V bb = T::Select(pair_low, E1, E2);
      const V y = T::Select(pair_low, D2, D3);
      V rt1, rt2;
      Slaev2(T::Select(qr, y, x), bb, T::Select(qr, x, y), rt1, rt2);
      const V nx = T::Select(qr, rt2, rt1);
      const V ny = T::Select(qr, rt1, rt2);
      D1 = T::Select(pair_low, nx, D1);
      D2 = T::Select(pair_low, ny, T::Select(pair_high, nx, D2));
      D3 = T::Select(pair_high, ny, D3);
    }

    // Undo the mirror and the block scaling.
    d1 = T::Select(qr, D3, D1), d2 = D2, d3 = T::Select(qr, D1, D3);
    const V mul_down = T::Select(up, T::Div(anorm, K(kSsfMin)), one);
    d1 = T::Mul(d1, mul_down), d2 = T::Mul(d2, mul_down), d3 = T::Mul(d3, mul_down);

    // Selection sort with strict <.
    {
      const V m2 = T::Lt(d2, d1);
      V p = T::Select(m2, d2, d1);
      const V m3 = T::Lt(d3, p);
      p = T::Select(m3, d3, p);
      const V nd2 = T::Select(T::AndNot(m3, m2), d1, d2);
      const V nd3 = T::Select(m3, d1, d3);
      d1 = p, d2 = nd2, d3 = nd3;
      const V m = T::Lt(d3, d2);
      const V sd2 = T::Select(m, d3, d2);
      d3 = T::Select(m, d2, d3);
      d2 = sd2;
    }

    alignas(32) float out[3][L];
    T::Store(out[0], d1), T::Store(out[1], d2), T::Store(out[2], d3);
    const int odd_bits = T::Mask(odd);
    int scalar = 0;
    for (int i = 0; i < count; ++i) {
      if (odd_bits & (1 << i)) {
        ++scalar;
        reproduced[i] = SymmetricEigenvalues3(matrices + 9 * i, eigenvalues[i]);
      } else {
        eigenvalues[i][0] = out[0][i], eigenvalues[i][1] = out[1][i], eigenvalues[i][2] = out[2][i];
        reproduced[i] = true;
      }
    }
    return scalar;
  }

  static std::size_t Batch(const float* matrices, std::size_t n, float (*eigenvalues)[3], bool* reproduced) {
    constexpr std::size_t L = T::kLanes;
    std::size_t scalar = 0;
    for (std::size_t m = 0; m < n; m += L) {
      const int count = static_cast<int>(n - m < L ? n - m : L);
      scalar += Group(matrices + 9 * m, count, eigenvalues + m, reproduced + m);
    }
    return scalar;
  }
};

}  // namespace
}  // namespace vasculon

#undef VASCULON_LANE_INLINE

#endif  // VASCULON_EIGENVALUE_LANES_HPP
