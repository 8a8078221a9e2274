// Synthetic test volume: bright tubes with Gaussian cross-sections of known
// widths, straight and curved, on a dark background with deterministic noise.
//
// Header-only, standard library only. The same extents and seed give the
// same voxels on every platform: the noise comes from a small integer
// generator of its own and the tube layout is fixed in fractions of the
// extents, so it scales with the volume (any extents >= 16 work).
#ifndef VASCULON_DEMO_SYNTHETIC_VOLUME_HPP
#define VASCULON_DEMO_SYNTHETIC_VOLUME_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vasculon_demo {

// A point in voxel coordinates: row, column and slice index (fractional).
struct Point3 {
  double row, col, slice;
};

enum class TubeKind { kStraight, kCurved };

struct Tube {
  TubeKind kind;
  std::string name;  // "straight", "oblique", "helix", "arc"
  double sigma;      // standard deviation of the Gaussian cross-section, voxels
  double amplitude;  // intensity on the centre line (before noise)
  // The centre line inside the volume, sampled every half voxel or closer.
  std::vector<Point3> centre_line;
};

struct SyntheticVolume {
  int n_rows = 0, n_cols = 0, n_slices = 0;
  // n_rows*n_cols*n_slices floats; element (i, j, k) at
  // i + j*n_rows + k*n_rows*n_cols (rows fastest).
  std::vector<float> voxels;
  std::vector<Tube> tubes;
};

namespace detail {

// Profile cut-off: beyond 5 sigma a Gaussian is below 4e-6 of its peak.
constexpr double kCutoffSigmas = 5.0;
constexpr double kNoiseStd = 0.08;

// splitmix32-style generator: integer arithmetic only, so identical everywhere.
struct Prng {
  std::uint32_t state;
  std::uint32_t Next() {
    std::uint32_t z = (state += 0x9E3779B9u);
    z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
    z = (z ^ (z >> 13)) * 0xC2B2AE35u;
    return z ^ (z >> 16);
  }
  // Approximately standard normal: centred sum of four uniforms, scaled to
  // unit variance (no transcendental functions, so no libm differences).
  double Normal() {
    std::uint64_t sum = 0;
    for (int n = 0; n < 4; ++n) sum += Next();
    double const u = static_cast<double>(sum) / 4294967296.0;  // in [0, 4)
    return (u - 2.0) * 1.7320508075688772;                     // sqrt(3)
  }
};

inline bool Inside(Point3 const& p, int n_rows, int n_cols, int n_slices) {
  return p.row >= 0 && p.row <= n_rows - 1 && p.col >= 0 && p.col <= n_cols - 1 &&
         p.slice >= 0 && p.slice <= n_slices - 1;
}

// Adds a*exp(-d^2/(2 s^2)) for an infinite straight line through `p` with
// direction `dir` (any length): the distance of every voxel is analytic.
inline void AddStraightTube(SyntheticVolume& v, Point3 p, Point3 dir, double sigma,
                            double amplitude) {
  double const len = std::sqrt(dir.row * dir.row + dir.col * dir.col + dir.slice * dir.slice);
  double const dr = dir.row / len, dc = dir.col / len, ds = dir.slice / len;
  double const cutoff2 = (kCutoffSigmas * sigma) * (kCutoffSigmas * sigma);
  double const inv = -0.5 / (sigma * sigma);
  std::size_t idx = 0;
  for (int k = 0; k < v.n_slices; ++k)
    for (int j = 0; j < v.n_cols; ++j) {
      double const yc = j - p.col, zc = k - p.slice;
      for (int i = 0; i < v.n_rows; ++i, ++idx) {
        double const x = i - p.row;
        double const t = x * dr + yc * dc + zc * ds;
        double const d2 = x * x + yc * yc + zc * zc - t * t;
        if (d2 < cutoff2) v.voxels[idx] += static_cast<float>(amplitude * std::exp(d2 * inv));
      }
    }
}

// Squared distance from q to the segment a-b.
inline double SegmentDistance2(Point3 const& q, Point3 const& a, Point3 const& b) {
  double const ur = b.row - a.row, uc = b.col - a.col, us = b.slice - a.slice;
  double const wr = q.row - a.row, wc = q.col - a.col, ws = q.slice - a.slice;
  double const uu = ur * ur + uc * uc + us * us;
  double t = uu > 0 ? (wr * ur + wc * uc + ws * us) / uu : 0.0;
  t = std::min(1.0, std::max(0.0, t));
  double const er = wr - t * ur, ec = wc - t * uc, es = ws - t * us;
  return er * er + ec * ec + es * es;
}

// Adds a tube around a dense polyline: each segment updates the smallest
// squared distance of the voxels in its bounding box grown by the cut-off,
// so the cost follows the tube's length, not the volume.
inline void AddPolylineTube(SyntheticVolume& v, std::vector<Point3> const& line,
                            double sigma, double amplitude, std::vector<float>& dist2) {
  double const reach = kCutoffSigmas * sigma;
  double const cutoff2 = reach * reach;
  std::size_t const nr = static_cast<std::size_t>(v.n_rows);
  std::size_t const nrc = nr * static_cast<std::size_t>(v.n_cols);
  auto clampi = [](double x, int hi) {
    return static_cast<int>(std::min<double>(hi, std::max(0.0, x)));
  };
  // Bounding box of the whole tube, to reset and read back only that part.
  int lo[3] = {v.n_rows, v.n_cols, v.n_slices}, hi[3] = {-1, -1, -1};
  int const ext[3] = {v.n_rows - 1, v.n_cols - 1, v.n_slices - 1};
  std::vector<std::array<int, 6>> boxes;
  boxes.reserve(line.size());
  for (std::size_t s = 0; s + 1 < line.size(); ++s) {
    Point3 const& a = line[s];
    Point3 const& b = line[s + 1];
    double const mn[3] = {std::min(a.row, b.row), std::min(a.col, b.col), std::min(a.slice, b.slice)};
    double const mx[3] = {std::max(a.row, b.row), std::max(a.col, b.col), std::max(a.slice, b.slice)};
    std::array<int, 6> box{};
    bool empty = false;
    for (int ax = 0; ax < 3; ++ax) {
      if (mx[ax] + reach < 0 || mn[ax] - reach > ext[ax]) empty = true;
      box[ax] = clampi(std::ceil(mn[ax] - reach), ext[ax]);
      box[3 + ax] = clampi(std::floor(mx[ax] + reach), ext[ax]);
    }
    if (empty) box = {1, 1, 1, 0, 0, 0};
    for (int ax = 0; ax < 3; ++ax) {
      if (box[ax] > box[3 + ax]) continue;
      lo[ax] = std::min(lo[ax], box[ax]);
      hi[ax] = std::max(hi[ax], box[3 + ax]);
    }
    boxes.push_back(box);
  }
  if (hi[0] < lo[0] || hi[1] < lo[1] || hi[2] < lo[2]) return;
  float const inf = std::numeric_limits<float>::infinity();
  for (int k = lo[2]; k <= hi[2]; ++k)
    for (int j = lo[1]; j <= hi[1]; ++j)
      std::fill(dist2.begin() + (k * nrc + j * nr + lo[0]),
                dist2.begin() + (k * nrc + j * nr + hi[0] + 1), inf);
  for (std::size_t s = 0; s < boxes.size(); ++s) {
    std::array<int, 6> const& box = boxes[s];
    for (int k = box[2]; k <= box[5]; ++k)
      for (int j = box[1]; j <= box[4]; ++j)
        for (int i = box[0]; i <= box[3]; ++i) {
          double const d2 = SegmentDistance2(Point3{double(i), double(j), double(k)},
                                             line[s], line[s + 1]);
          float& slot = dist2[k * nrc + j * nr + i];
          if (d2 < slot) slot = static_cast<float>(d2);
        }
  }
  double const inv = -0.5 / (sigma * sigma);
  for (int k = lo[2]; k <= hi[2]; ++k)
    for (int j = lo[1]; j <= hi[1]; ++j)
      for (int i = lo[0]; i <= hi[0]; ++i) {
        std::size_t const idx = k * nrc + j * nr + i;
        double const d2 = dist2[idx];
        if (d2 < cutoff2) v.voxels[idx] += static_cast<float>(amplitude * std::exp(d2 * inv));
      }
}

// Samples an infinite line inside the volume every half voxel.
inline std::vector<Point3> SampleLine(Point3 p, Point3 dir, int n_rows, int n_cols,
                                      int n_slices) {
  double const len = std::sqrt(dir.row * dir.row + dir.col * dir.col + dir.slice * dir.slice);
  double const d[3] = {dir.row / len, dir.col / len, dir.slice / len};
  double const o[3] = {p.row, p.col, p.slice};
  double const ext[3] = {double(n_rows - 1), double(n_cols - 1), double(n_slices - 1)};
  double t0 = -std::numeric_limits<double>::infinity(), t1 = -t0;
  for (int ax = 0; ax < 3; ++ax) {
    if (d[ax] == 0) {
      if (o[ax] < 0 || o[ax] > ext[ax]) return {};
      continue;
    }
    double a = (0 - o[ax]) / d[ax], b = (ext[ax] - o[ax]) / d[ax];
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
  }
  std::vector<Point3> out;
  for (double t = t0; t <= t1 + 1e-9; t += 0.5) {
    Point3 const q{o[0] + t * d[0], o[1] + t * d[1], o[2] + t * d[2]};
    if (Inside(q, n_rows, n_cols, n_slices)) out.push_back(q);
  }
  return out;
}

}  // namespace detail

// Six tubes, amplitude 1, on a background of 0 with noise of standard
// deviation 0.08 (fixed seed). Layout in fractions of the extents, seen
// along the slice axis (rows down, columns across):
//   four straight tubes along the row axis at columns 0.08, 0.19 (sigma 1,
//   1.5), an oblique one from column 0.30 to 0.40 (sigma 2) and one at column
//   0.53 (sigma 3), at different slice depths;
//   a helix of two turns along the slice axis centred at row 0.3, column 0.78
//   (sigma 2), and a half circle rising from the last row at column 0.8
//   (sigma 1.5).
// Every tube runs out through faces of the volume, so none ends inside it.
inline SyntheticVolume MakeSyntheticVolume(int n_rows, int n_cols, int n_slices,
                                           unsigned seed = 1) {
  if (n_rows < 16 || n_cols < 16 || n_slices < 16)
    throw std::invalid_argument("synthetic volume: every extent must be at least 16");
  SyntheticVolume v;
  v.n_rows = n_rows;
  v.n_cols = n_cols;
  v.n_slices = n_slices;
  std::size_t const n = static_cast<std::size_t>(n_rows) * n_cols * n_slices;
  v.voxels.assign(n, 0.0f);
  double const R = n_rows - 1, C = n_cols - 1, S = n_slices - 1;
  double const small = std::min(R, C);

  // Straight tubes; axis-aligned ones sit on voxel centres.
  struct Straight {
    const char* name;
    double sigma;
    Point3 p, dir;
  };
  Straight const straight[] = {
      {"straight", 1.0, {0, std::round(0.08 * C), std::round(0.35 * S)}, {1, 0, 0}},
      {"straight", 1.5, {0, std::round(0.19 * C), std::round(0.65 * S)}, {1, 0, 0}},
      {"oblique", 2.0, {0, 0.30 * C, 0.30 * S}, {R, 0.10 * C, 0.40 * S}},
      {"straight", 3.0, {0, std::round(0.53 * C), std::round(0.50 * S)}, {1, 0, 0}},
  };
  for (Straight const& s : straight) {
    detail::AddStraightTube(v, s.p, s.dir, s.sigma, 1.0);
    v.tubes.push_back(Tube{TubeKind::kStraight, s.name, s.sigma, 1.0,
                           detail::SampleLine(s.p, s.dir, n_rows, n_cols, n_slices)});
  }

  std::vector<float> dist2(n);
  auto add_curve = [&](const char* name, double sigma, std::vector<Point3> const& line) {
    detail::AddPolylineTube(v, line, sigma, 1.0, dist2);
    Tube t{TubeKind::kCurved, name, sigma, 1.0, {}};
    for (Point3 const& q : line)
      if (detail::Inside(q, n_rows, n_cols, n_slices)) t.centre_line.push_back(q);
    v.tubes.push_back(t);
  };
  double const pi = 3.14159265358979323846;
  {
    // Helix: two turns over the slice extent, running 3% past either face.
    double const cr = 0.30 * R, cc = 0.78 * C, radius = 0.10 * small, turns = 2.0;
    double const length = std::sqrt(std::pow(2 * pi * radius * turns, 2) + S * S);
    int const steps = static_cast<int>(std::ceil(length * 1.06 / 0.4));
    std::vector<Point3> line;
    for (int s = 0; s <= steps; ++s) {
      double const u = -0.03 + 1.06 * s / steps;
      double const a = 2 * pi * turns * u;
      line.push_back({cr + radius * std::cos(a), cc + radius * std::sin(a), u * S});
    }
    add_curve("helix", 2.0, line);
  }
  {
    // Half circle in the slice at depth 0.3, its ends leaving through the last row.
    double const cr = R, cc = 0.80 * C, cs = std::round(0.30 * S), radius = 0.13 * small;
    double const a0 = -0.15, a1 = pi + 0.15;
    int const steps = static_cast<int>(std::ceil(radius * (a1 - a0) / 0.4));
    std::vector<Point3> line;
    for (int s = 0; s <= steps; ++s) {
      double const a = a0 + (a1 - a0) * s / steps;
      line.push_back({cr - radius * std::sin(a), cc + radius * std::cos(a), cs});
    }
    add_curve("arc", 1.5, line);
  }

  detail::Prng rng{seed * 0x2545F491u + 0x6A09E667u};
  for (float& x : v.voxels) x += static_cast<float>(detail::kNoiseStd * rng.Normal());
  return v;
}

}  // namespace vasculon_demo

#endif  // VASCULON_DEMO_SYNTHETIC_VOLUME_HPP
