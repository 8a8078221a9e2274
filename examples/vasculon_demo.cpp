// Demo host for libvasculon: loads the shared library at run time, finds the
// raw-buffer entry point by name and runs the multi-scale vesselness filter,
// either on a generated volume of tubes with known widths or on a raw float
// volume supplied by the user. Writes the two result volumes as raw float32
// files and a PNG with maximum-intensity projections of input and response.
#include <dlfcn.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "synthetic_volume.hpp"

#ifndef VASCULON_DEMO_LIBRARY
#define VASCULON_DEMO_LIBRARY "libvasculon.so"
#endif

namespace {

// The entry point as the library exports it (plain C name).
extern "C" {
// The filter's first extent is the column count and its second the row count, the reverse of the
// order used elsewhere in this demo, so both call and signature need care. dlsym returns an
// untyped address, so nothing checks this type against the library: a change to the exported
// parameters has to be repeated here by hand.
typedef void FrangiEntryPoint(float* input, int n_cols, int n_rows, int n_slices,
                              bool bright_vessels, float* response_out, float* scale_out,
                              float sigma_min, float sigma_max, float sigma_step, float alpha,
                              float beta, float c);
}

const char* const kProgram = "vasculon_demo";

// A failure that ends the program with a message and an exit status.
struct Failure {
  std::string message;
  // Becomes the exit status of the process: 1 for failures at run time, 2 for a wrong command
  // line.
  int status;
};

// Throws instead of exiting, so that destructors run on the way up to main, which prints the
// message. Failure does not derive from std::exception and therefore needs its own handler there.
// The noreturn mark lets a function such as LoadEntryPoint end in a call to Fail without a return
// statement.
[[noreturn]] void Fail(std::string const& message, int status = 1) { throw Failure{message, status}; }
[[noreturn]] void BadArgument(std::string const& message) { Fail(message + " (see --help)", 2); }

struct Options {
  // Empty means that LoadEntryPoint picks its default candidates; a value replaces them all.
  std::string library;
  std::string out_dir = "demo-out";
  std::string input;  // empty: synthetic volume
  int n_rows = 0, n_cols = 0, n_slices = 0;
  // Records that --size was given, so that ParseOptions can insist on it with --input and refuse
  // it without.
  bool have_size = false;
  // Rows, columns, slices, in the order in which ParseExtents fills them.
  int synthetic[3] = {96, 96, 96};
  unsigned seed = 1;
  float sigma_min = 1.0f, sigma_max = 3.5f, sigma_step = 0.25f;
  float alpha = 0.5f, beta = 0.5f, c = 0.25f;
  // Reaches the filter inverted, as its bright_vessels argument.
  bool dark = false;
};

void PrintHelp() {
  // VASCULON_DEMO_LIBRARY is joined to its neighbours by literal concatenation, so a build that
  // overrides it has to define it as a quoted string.
  std::cout <<
      "Usage: vasculon_demo [options]\n"
      "\n"
      "Runs the multi-scale Frangi vesselness filter of libvasculon, loaded at run\n"
      "time, on a generated volume of bright tubes of known widths (default) or on\n"
      "your own raw volume, and writes into the output directory:\n"
      "  response.raw  largest response per voxel (float32, the input's order)\n"
      "  scale.raw     sigma at which it was reached (float32)\n"
      "  input.raw     the generated input (float32; synthetic volume only)\n"
      "  mip.png       maximum-intensity projections along the slice axis:\n"
      "                input (left) and response (right)\n"
      "\n"
      "Options:\n"
      "  --library PATH        libvasculon.so to load (default: " VASCULON_DEMO_LIBRARY ",\n"
      "                        else libvasculon.so from the loader's search path)\n"
      "  --out DIR             output directory (default: demo-out; created if needed)\n"
      "  --synthetic-size N    extents of the generated volume, N or RxCxS, each >= 16\n"
      "                        (default: 96)\n"
      "  --seed N              seed of the generated noise (default: 1)\n"
      "  --input FILE          raw float32 volume (native byte order, rows fastest,\n"
      "                        slices slowest) instead of the generated one\n"
      "  --size RxCxS          its extents: rows x columns x slices (needed with --input)\n"
      "  --sigma-min S         first scale (default: 1)\n"
      "  --sigma-max S         last scale (default: 3.5)\n"
      "  --sigma-step S        scale increment (default: 0.25)\n"
      "  --alpha A             Frangi alpha (default: 0.5)\n"
      "  --beta B              Frangi beta (default: 0.5)\n"
      "  --c C                 Frangi c (default: 0.25; about half the largest\n"
      "                        sigma^2-normalised Hessian norm of your vessels)\n"
      "  --dark                dark vessels on a bright background (default: bright)\n"
      "  --help                this text\n"
      "\n"
      "The number of threads follows OMP_NUM_THREADS.\n";
}

float ParseFloat(std::string const& option, std::string const& text) {
  // strtof reports a range error through errno alone and leaves it untouched on success, so a
  // stale value has to be cleared first.
  errno = 0;
  char* end = nullptr;
  float const value = std::strtof(text.c_str(), &end);
  // The test on end rejects trailing characters: "0.5mm" stops at the "m" and fails. Empty text
  // needs its own test, because there end points straight at the terminator and would look like a
  // complete parse.
  if (text.empty() || *end != '\0' || errno == ERANGE)
    BadArgument(option + ": not a number: '" + text + "'");
  return value;
}

// Accepts decimal integers in the closed range [lo, hi]. Callers rely on the range for their
// narrowing casts: ParseExtents passes INT_MAX as the upper bound before it casts to int.
long ParseInteger(std::string const& option, std::string const& text, long lo, long hi) {
  errno = 0;
  char* end = nullptr;
  long const value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE)
    BadArgument(option + ": not an integer: '" + text + "'");
  if (value < lo || value > hi)
    BadArgument(option + ": " + text + " is out of range [" + std::to_string(lo) + ", " +
                std::to_string(hi) + "]");
  return value;
}

// "RxCxS" (or a single "N" when `allow_single`) into three extents.
void ParseExtents(std::string const& option, std::string const& text, bool allow_single,
                  long lo, int out[3]) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, 'x')) parts.push_back(part);
  // getline yields no final empty part when the text ends in the separator, so "96x96x96x" would
  // pass as three parts. The added empty part makes it four, which the count check rejects, while
  // "96x96x" becomes three parts of which the last fails in ParseInteger.
  if (!text.empty() && text.back() == 'x') parts.push_back("");
  // A single "64" becomes 64x64x64. The braced list copies the string three times before the old
  // contents of the vector are replaced.
  if (allow_single && parts.size() == 1) parts = {parts[0], parts[0], parts[0]};
  if (parts.size() != 3)
    BadArgument(option + ": expected ROWSxCOLSxSLICES" + (allow_single ? " or N" : "") +
                ", got '" + text + "'");
  for (int axis = 0; axis < 3; ++axis)
    out[axis] = static_cast<int>(ParseInteger(option, parts[axis], lo, INT_MAX));
}

// Walks the arguments once; a repeated option overwrites the earlier value. Options that take a
// value share one path, which consumes the next argument whatever it looks like, so "--out --dark"
// names a directory "--dark". Rules that link several options wait until the loop is over, which
// leaves the user free to give them in any order.
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int a = 1; a < argc; ++a) {
    std::string const arg = argv[a];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      std::exit(0);
    }
    if (arg == "--dark") {
      options.dark = true;
      continue;
    }
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (arg.rfind("--", 0) != 0) BadArgument("unexpected argument '" + arg + "'");
    // Runs before the option name is looked up, so an unknown option at the very end is reported
    // as lacking a value.
    if (a + 1 >= argc) BadArgument(arg + " needs a value");
    std::string const value = argv[++a];
    if (arg == "--library") {
      options.library = value;
    } else if (arg == "--out") {
      if (value.empty()) BadArgument("--out needs a directory");
      options.out_dir = value;
    } else if (arg == "--input") {
      if (value.empty()) BadArgument("--input needs a file name");
      options.input = value;
    } else if (arg == "--size") {
      int extents[3];
      ParseExtents(arg, value, false, 1, extents);
      options.n_rows = extents[0];
      options.n_cols = extents[1];
      options.n_slices = extents[2];
      options.have_size = true;
    } else if (arg == "--synthetic-size") {
      ParseExtents(arg, value, true, 16, options.synthetic);
    } else if (arg == "--seed") {
      options.seed = static_cast<unsigned>(ParseInteger(arg, value, 0, UINT_MAX));
    } else if (arg == "--sigma-min") {
      options.sigma_min = ParseFloat(arg, value);
    } else if (arg == "--sigma-max") {
      options.sigma_max = ParseFloat(arg, value);
    } else if (arg == "--sigma-step") {
      options.sigma_step = ParseFloat(arg, value);
    } else if (arg == "--alpha") {
      options.alpha = ParseFloat(arg, value);
    } else if (arg == "--beta") {
      options.beta = ParseFloat(arg, value);
    } else if (arg == "--c") {
      options.c = ParseFloat(arg, value);
    } else {
      BadArgument("unknown option '" + arg + "'");
    }
  }
  // A raw file carries no header, so its extents can come only from the command line.
  if (!options.input.empty() && !options.have_size)
    BadArgument("--input needs --size ROWSxCOLSxSLICES");
  if (options.input.empty() && options.have_size)
    BadArgument("--size is for --input; use --synthetic-size for the generated volume");
  return options;
}

// A volume in the library's memory order: (i, j, k) at i + j*rows + k*rows*cols.
struct Volume {
  int n_rows = 0, n_cols = 0, n_slices = 0;
  std::vector<float> data;
  // Rows vary fastest and slices slowest. With 4 rows and 3 columns, (1, 2, 1) gives 1 + 4 * (2 +
  // 3 * 1) = 21. The casts keep the products in std::size_t, since a large volume has more voxels
  // than an int can count. No bounds are checked; callers clip the coordinates first.
  std::size_t Index(int i, int j, int k) const {
    return static_cast<std::size_t>(i) +
           static_cast<std::size_t>(n_rows) * (static_cast<std::size_t>(j) +
                                               static_cast<std::size_t>(n_cols) * k);
  }
};

// Widens each extent before multiplying: 2048 x 2048 x 1024 is already 4294967296, one more than
// 32 unsigned bits can hold.
std::uint64_t ElementCount(int n_rows, int n_cols, int n_slices) {
  return static_cast<std::uint64_t>(n_rows) * static_cast<std::uint64_t>(n_cols) *
         static_cast<std::uint64_t>(n_slices);
}

// Checks the file's length against the extents before it allocates anything, so a mistyped --size
// ends in a message with both byte counts and not in a huge allocation or a volume with shifted
// rows. The floats are taken as they lie in the file, without any byte swapping.
Volume ReadRawVolume(std::string const& path, int n_rows, int n_cols, int n_slices) {
  std::error_code error;
  std::filesystem::file_status const status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status))
    Fail("input file '" + path + "' does not exist");
  // On some platforms opening a directory as a stream succeeds and only the later reads fail, so
  // it is caught here with a clearer message.
  if (std::filesystem::is_directory(status))
    Fail("input file '" + path + "' is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail("cannot open input file '" + path + "': " + std::strerror(errno));
  file.seekg(0, std::ios::end);
  std::streamoff const actual = file.tellg();
  file.seekg(0, std::ios::beg);
  // tellg returns -1 on failure, for instance on an input that cannot seek. The test has to
  // precede the cast to unsigned below, which would turn -1 into an enormous size.
  if (actual < 0 || !file) Fail("cannot read input file '" + path + "'");
  std::uint64_t const count = ElementCount(n_rows, n_cols, n_slices);
  std::uint64_t const expected = count * sizeof(float);
  if (static_cast<std::uint64_t>(actual) != expected) {
    std::ostringstream message;
    message << "input file '" << path << "' does not match --size " << n_rows << "x" << n_cols
            << "x" << n_slices << ": expected " << expected << " bytes (" << count
            << " float32 voxels), found " << actual << " bytes";
    Fail(message.str());
  }
  Volume volume;
  volume.n_rows = n_rows;
  volume.n_cols = n_cols;
  volume.n_slices = n_slices;
  volume.data.resize(count);
  file.read(reinterpret_cast<char*>(volume.data.data()), static_cast<std::streamsize>(expected));
  if (!file) Fail("cannot read input file '" + path + "': read failed");
  return volume;
}

// A failed open or write sets a stream state that stays set, so one test at the end covers all the
// steps. It has to follow close, because buffered data may reach the disk only then and a full
// disk would otherwise go unnoticed.
void WriteRaw(std::filesystem::path const& path, std::vector<float> const& data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<char const*>(data.data()),
             static_cast<std::streamsize>(data.size() * sizeof(float)));
  file.close();
  if (!file) Fail("cannot write '" + path.string() + "'");
}

// Maximum along the slice axis; image row = volume row, image column = volume column.
std::vector<float> ProjectMaximum(Volume const& v, std::vector<float> const& data) {
  // Starting from minus infinity lets negative voxels win. A column that holds nothing but NaN
  // keeps this value, which ToGrey later draws as black.
  std::vector<float> mip(static_cast<std::size_t>(v.n_rows) * v.n_cols,
                         -std::numeric_limits<float>::infinity());
  for (int k = 0; k < v.n_slices; ++k)
    for (int j = 0; j < v.n_cols; ++j)
      for (int i = 0; i < v.n_rows; ++i) {
        float const x = data[v.Index(i, j, k)];
        // The image is stored with columns fastest, as PNG rows need it, whereas the volume has
        // rows fastest; this index performs the transposition.
        float& m = mip[static_cast<std::size_t>(i) * v.n_cols + j];
        if (x > m) m = x;  // NaN never wins
      }
  return mip;
}

// Linear map of [lo, hi] to 0..255.
std::vector<std::uint8_t> ToGrey(std::vector<float> const& image, float lo, float hi) {
  std::vector<std::uint8_t> grey(image.size());
  // A constant image has hi equal to lo; dividing by 1 then gives 0 for each pixel and avoids 0/0.
  // The same fallback applies when WriteProjections found no finite value and lo is still above
  // hi.
  float const range = hi > lo ? hi - lo : 1.0f;
  for (std::size_t n = 0; n < image.size(); ++n) {
    // Non-finite pixels become black, since lround has no defined result for them. Finite values
    // are clamped below: with lo 0 and hi 0.5, a pixel of 0.25 maps to 0.5 and then to grey 128,
    // and one of 0.7 to 255.
    float const x = std::isfinite(image[n]) ? (image[n] - lo) / range : 0.0f;
    grey[n] = static_cast<std::uint8_t>(std::lround(255.0f * std::min(1.0f, std::max(0.0f, x))));
  }
  return grey;
}

// Writes 8-bit greyscale, one byte per pixel and rows from top to bottom; pixels must hold width *
// height bytes.
void WritePng(std::filesystem::path const& path, std::vector<std::uint8_t> const& pixels,
              int width, int height) {
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  if (!file) Fail("cannot write '" + path.string() + "': " + std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, which then returns non-zero, so the
  // branch serves both failed allocation and any later error in the calls below. The order of the
  // tests matters: png_jmpbuf must not be evaluated on a null png. Code between here and the end
  // of writing should not create objects with destructors, because the jump would skip them.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    // Both structures and the file have to be released before Fail throws, as none of them has an
    // owner that would do it.
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    Fail("cannot write '" + path.string() + "': libpng failed");
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * width);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // fclose flushes the last buffered bytes, so an error here means an incomplete image.
  if (std::fclose(file) != 0) Fail("cannot write '" + path.string() + "'");
}

// Input MIP (min..max) and response MIP (0..max) side by side, a gap between,
// enlarged by an integer factor so that small volumes stay visible.
void WriteProjections(std::filesystem::path const& path, Volume const& input,
                      std::vector<float> const& response) {
  std::vector<float> const in_mip = ProjectMaximum(input, input.data);
  std::vector<float> const out_mip = ProjectMaximum(input, response);
  // The inverted start values let the first finite pixel set both bounds. The response range
  // starts at 0 instead, so negative values in the response stay out of it and are clamped to
  // black.
  float in_lo = std::numeric_limits<float>::infinity(), in_hi = -in_lo, out_hi = 0.0f;
  for (float x : in_mip)
    if (std::isfinite(x)) in_lo = std::min(in_lo, x), in_hi = std::max(in_hi, x);
  for (float x : out_mip)
    if (std::isfinite(x)) out_hi = std::max(out_hi, x);
  std::vector<std::uint8_t> const left = ToGrey(in_mip, in_lo, in_hi);
  std::vector<std::uint8_t> const right = ToGrey(out_mip, 0.0f, out_hi);

  int const rows = input.n_rows, cols = input.n_cols;
  // Integer division gives the largest whole factor that keeps the longer side within 300 pixels,
  // and max keeps it at 1 for larger volumes. For 96 x 96 the factor is 3, so the image is (2 * 96
  // + 4) * 3 = 588 wide and 288 high.
  int const zoom = std::max(1, 300 / std::max(rows, cols));
  int const gap = 4;
  int const width = (2 * cols + gap) * zoom, height = rows * zoom;
  // Mid-grey is the colour of the gap, the one area that the loop below leaves unwritten.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height, 128);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < cols * zoom; ++x) {
      // Dividing the pixel position by the zoom repeats each source pixel as a square block: at
      // zoom 3, image rows 3 to 5 all read source row 1.
      std::size_t const src = static_cast<std::size_t>(y / zoom) * cols + x / zoom;
      std::size_t const row = static_cast<std::size_t>(y) * width;
      pixels[row + x] = left[src];
      pixels[row + (cols + gap) * zoom + x] = right[src];
    }
  WritePng(path, pixels, width, height);
}

// Takes its argument by value because nth_element reorders it. An empty input gives NaN, which the
// tables print as such.
double Median(std::vector<float> values) {
  if (values.empty()) return std::nan("");
  std::size_t const mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  // After nth_element nothing before mid is larger than the upper middle value, so the lower one
  // is the maximum of that part. For {4, 1, 3, 2} upper is 3, lower is 2 and the median 2.5.
  double const lower = *std::max_element(values.begin(), values.begin() + mid);
  return 0.5 * (lower + upper);
}

double Quantile(std::vector<float> values, double q) {
  if (values.empty()) return std::nan("");
  std::size_t const at = std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// Leaves out the outermost layer of voxels on all six faces. An extent below 3 has no interior at
// all. The nested loops in PrintTubeTable and PrintSummary run over the same range and have to
// change together with this test.
bool Interior(Volume const& v, int i, int j, int k) {
  return i >= 1 && j >= 1 && k >= 1 && i <= v.n_rows - 2 && j <= v.n_cols - 2 &&
         k <= v.n_slices - 2;
}

// Per tube: its centre-line voxels (rounded, once each, interior only) give
// the median best scale and median response; background is every interior
// voxel farther than 3 sigma + 3 voxels from all centre lines.
void PrintTubeTable(vasculon_demo::SyntheticVolume const& synthetic, Volume const& v,
                    std::vector<float> const& response, std::vector<float> const& scale) {
  // Collects the surroundings of all tubes and is never cleared, because the background must avoid
  // each of them. The other mask restarts with every tube, so a voxel shared by two centre lines
  // counts once for both.
  std::vector<std::uint8_t> near(v.data.size(), 0);
  std::vector<std::uint8_t> seen(v.data.size(), 0);
  struct Row {
    std::string name;
    double sigma, scale, response;
    std::size_t voxels;
  };
  std::vector<Row> rows;
  for (vasculon_demo::Tube const& tube : synthetic.tubes) {
    std::fill(seen.begin(), seen.end(), 0);
    std::vector<float> scales, responses;
    int const reach = static_cast<int>(std::ceil(3.0 * tube.sigma + 3.0));
    for (vasculon_demo::Point3 const& p : tube.centre_line) {
      int const i = static_cast<int>(std::lround(p.row)), j = static_cast<int>(std::lround(p.col)),
                k = static_cast<int>(std::lround(p.slice));
      // Distance from the exact point to the voxel centre it was rounded to; it can reach about
      // 0.87, half the diagonal of a voxel.
      double const off = std::hypot(p.row - i, p.col - j, p.slice - k);
      for (int dk = -reach; dk <= reach; ++dk)
        for (int dj = -reach; dj <= reach; ++dj)
          for (int di = -reach; di <= reach; ++di) {
            // Cuts the cube of offsets down to a ball. For sigma 2 the reach is 3 * 2 + 3 = 9
            // voxels. The marking comes before the checks that may skip this point, so points near
            // the border or between voxels still keep their surroundings out of the background.
            if (di * di + dj * dj + dk * dk > reach * reach) continue;
            int const a = i + di, b = j + dj, c = k + dk;
            if (a >= 0 && b >= 0 && c >= 0 && a < v.n_rows && b < v.n_cols && c < v.n_slices)
              near[v.Index(a, b, c)] = 1;
          }
      // Only voxels that the line passes within half a voxel of.
      if (off > 0.5 || !Interior(v, i, j, k) || seen[v.Index(i, j, k)]) continue;
      seen[v.Index(i, j, k)] = 1;
      float const r = response[v.Index(i, j, k)];
      float const s = scale[v.Index(i, j, k)];
      // Scale and response are filtered separately, so the two medians may rest on different
      // numbers of voxels; the voxel count in the table is that of the scales. The test r >= 0
      // drops negative responses and NaN alike.
      if (std::isfinite(s)) scales.push_back(s);
      if (r >= 0.0f) responses.push_back(r);
    }
    rows.push_back({tube.name, tube.sigma, Median(scales), Median(responses), scales.size()});
  }
  std::vector<float> background;
  for (int k = 1; k + 1 < v.n_slices; ++k)
    for (int j = 1; j + 1 < v.n_cols; ++j)
      for (int i = 1; i + 1 < v.n_rows; ++i) {
        std::size_t const n = v.Index(i, j, k);
        if (!near[n] && response[n] >= 0.0f) background.push_back(response[n]);
      }
  double const bg_median = Median(background);
  // The 99th percentile is the yardstick for the ratio column, which shows how far a tube stands
  // out from the strongest background responses. If it is zero or NaN, the table prints infinity
  // and does not divide.
  double const bg_p99 = Quantile(background, 0.99);
  double bg_mean = 0.0;
  for (float x : background) bg_mean += x;
  bg_mean = background.empty() ? std::nan("") : bg_mean / background.size();

  std::printf("\nTubes (median over centre-line voxels):\n");
  std::printf("  %-9s %10s %11s %10s %15s %9s\n", "tube", "true sigma", "best scale", "response",
              "response/bg99", "voxels");
  for (Row const& row : rows)
    std::printf("  %-9s %10.2f %11.2f %10.4f %15.1f %9zu\n", row.name.c_str(), row.sigma,
                row.scale, row.response, bg_p99 > 0 ? row.response / bg_p99 : INFINITY,
                row.voxels);
  std::printf("Background (%zu voxels away from the tubes): median %.4g, mean %.4g, "
              "99th percentile %.4g\n",
              background.size(), bg_median, bg_mean, bg_p99);
}

// Summary of a user volume's result.
void PrintSummary(Volume const& v, std::vector<float> const& response,
                  std::vector<float> const& scale) {
  std::vector<float> interior, strong_scales;
  float best = -std::numeric_limits<float>::infinity();
  int bi = 0, bj = 0, bk = 0;
  std::size_t unset = 0;
  for (int k = 1; k + 1 < v.n_slices; ++k)
    for (int j = 1; j + 1 < v.n_cols; ++j)
      for (int i = 1; i + 1 < v.n_rows; ++i) {
        float const r = response[v.Index(i, j, k)];
        // A negative response stands for a voxel without a result at any scale. Such voxels are
        // counted and kept out of the statistics, where they would pull the median down.
        if (r < 0.0f) {
          ++unset;
          continue;
        }
        interior.push_back(r);
        // The strict comparison keeps the first of several equal maxima in scan order.
        if (r > best) best = r, bi = i, bj = j, bk = k;
      }
  std::printf("\nResult over %zu interior voxels:\n", interior.size() + unset);
  // Quantile would return NaN and the maximum would have no position, so the summary stops here.
  if (interior.empty()) {
    std::printf("  no interior voxel has a response (extents below 3, or NaN input)\n");
    return;
  }
  double const p99 = Quantile(interior, 0.99);
  for (int k = 1; k + 1 < v.n_slices; ++k)
    for (int j = 1; j + 1 < v.n_cols; ++j)
      for (int i = 1; i + 1 < v.n_rows; ++i) {
        std::size_t const n = v.Index(i, j, k);
        // Ties with the percentile are included, so the group can exceed one percent. The test for
        // a positive response matters when the percentile itself is 0: without it, each voxel with
        // zero response would add its scale to the median.
        if (response[n] >= p99 && response[n] > 0.0f && std::isfinite(scale[n]))
          strong_scales.push_back(scale[n]);
      }
  std::printf("  response: median %.4g, 99th percentile %.4g, maximum %.4g at (row %d, col %d, "
              "slice %d), scale there %g\n",
              Median(interior), p99, best, bi, bj, bk, scale[v.Index(bi, bj, bk)]);
  if (!strong_scales.empty())
    std::printf("  median best scale of the strongest 1%%: %g\n", Median(strong_scales));
  if (unset) std::printf("  %zu voxels had no response at any scale (NaN input)\n", unset);
}

// Tries the candidates in order and returns the entry point of the first library that loads, with
// its name in loaded. A path given by the user is the sole candidate, so a typing error there does
// not silently run a different library. Loader messages are gathered and shown together if no
// candidate works.
FrangiEntryPoint* LoadEntryPoint(std::string const& requested, std::string& loaded) {
  std::vector<std::string> candidates;
  if (!requested.empty()) {
    candidates.push_back(requested);
  } else {
    std::error_code error;
    if (std::filesystem::exists(VASCULON_DEMO_LIBRARY, error))
      candidates.push_back(VASCULON_DEMO_LIBRARY);
    candidates.push_back("libvasculon.so");
  }
  std::string errors;
  for (std::string const& name : candidates) {
    // RTLD_NOW resolves the library's function references at once, so an unresolved one fails here
    // with a message and not in the middle of the filter. The handle is deliberately not closed on
    // success: the returned pointer is valid only while the library stays loaded.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      char const* why = dlerror();
      errors += std::string("\n  ") + (why ? why : name.c_str());
      continue;
    }
    // Discards any earlier error, so that a message found after dlsym belongs to that call. The
    // lookup needs both tests, as dlsym may return null without reporting an error.
    dlerror();
    void* symbol = dlsym(handle, "ComputeFrangiResponseFromRaw");
    if (char const* why = dlerror(); why || !symbol)
      Fail("'" + name + "' has no ComputeFrangiResponseFromRaw: " + (why ? why : "null symbol"));
    loaded = name;
    return reinterpret_cast<FrangiEntryPoint*>(symbol);
  }
  Fail("cannot load the library:" + errors + "\n  (use --library PATH)");
}

// Cheap steps that can fail come first: options, library, input and output directory are settled
// before the filter starts, so a long computation is not lost to a wrong path.
int Run(int argc, char** argv) {
  Options const options = ParseOptions(argc, argv);

  std::string library_name;
  FrangiEntryPoint* const frangi = LoadEntryPoint(options.library, library_name);

  Volume volume;
  vasculon_demo::SyntheticVolume synthetic;
  bool const is_synthetic = options.input.empty();
  if (is_synthetic) {
    synthetic = vasculon_demo::MakeSyntheticVolume(options.synthetic[0], options.synthetic[1],
                                                   options.synthetic[2], options.seed);
    volume.n_rows = synthetic.n_rows;
    volume.n_cols = synthetic.n_cols;
    volume.n_slices = synthetic.n_slices;
    // The voxels move into volume without a copy. The tube list stays in synthetic, where the
    // printout and PrintTubeTable still need it.
    volume.data = std::move(synthetic.voxels);
  } else {
    volume = ReadRawVolume(options.input, options.n_rows, options.n_cols, options.n_slices);
  }

  std::filesystem::path const out_dir(options.out_dir);
  std::error_code error;
  std::filesystem::create_directories(out_dir, error);
  // create_directories reports no error for a directory that already exists, so repeated runs may
  // share one and overwrite its files.
  if (error || !std::filesystem::is_directory(out_dir))
    Fail("cannot create output directory '" + options.out_dir + "'" +
         (error ? ": " + error.message() : ""));

  std::printf("Library: %s\n", library_name.c_str());
  if (is_synthetic) {
    std::printf("Input: synthetic %dx%dx%d volume (rows x cols x slices), %zu tubes, seed %u\n",
                volume.n_rows, volume.n_cols, volume.n_slices, synthetic.tubes.size(),
                options.seed);
  } else {
    std::printf("Input: %s, %dx%dx%d (rows x cols x slices)\n", options.input.c_str(),
                volume.n_rows, volume.n_cols, volume.n_slices);
  }
  std::printf("Filter: %s vessels, sigma %g..%g step %g, alpha %g, beta %g, c %g\n",
              options.dark ? "dark" : "bright", options.sigma_min, options.sigma_max,
              options.sigma_step, options.alpha, options.beta, options.c);
  // Makes the settings visible before a possibly long computation and ahead of anything the
  // library prints itself.
  std::fflush(stdout);

  // Both outputs need one element per input voxel, as the filter receives bare pointers and no
  // lengths for them.
  std::vector<float> response(volume.data.size()), scale(volume.data.size());
  try {
    // Columns go before rows here, as FrangiEntryPoint demands; both are int, so the compiler
    // would not notice a swap. Exceptions from the filter become a Failure with context, and a
    // Fail thrown inside one handler is not caught by the handler beside it but travels on to
    // main.
    frangi(volume.data.data(), volume.n_cols, volume.n_rows, volume.n_slices, !options.dark,
           response.data(), scale.data(), options.sigma_min, options.sigma_max,
           options.sigma_step, options.alpha, options.beta, options.c);
  } catch (std::exception const& e) {
    Fail(std::string("the filter failed: ") + e.what());
  } catch (...) {
    Fail("the filter failed with an unknown exception");
  }
  std::fflush(stdout);

  if (is_synthetic) {
    PrintTubeTable(synthetic, volume, response, scale);
    WriteRaw(out_dir / "input.raw", volume.data);
  } else {
    PrintSummary(volume, response, scale);
  }
  WriteRaw(out_dir / "response.raw", response);
  WriteRaw(out_dir / "scale.raw", scale);
  WriteProjections(out_dir / "mip.png", volume, response);

  std::printf("\nWrote to %s (float32, %dx%dx%d, rows fastest):\n", out_dir.string().c_str(),
              volume.n_rows, volume.n_cols, volume.n_slices);
  if (is_synthetic) std::printf("  input.raw     the generated input\n");
  std::printf("  response.raw  largest vesselness response per voxel\n");
  std::printf("  scale.raw     sigma of that response\n");
  std::printf("  mip.png       maximum-intensity projections along the slices: input | response\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (Failure const& failure) {
    // Flushing first keeps the error message behind the normal output when both streams go to the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: error: %s\n", kProgram, failure.message.c_str());
    return failure.status;
  } catch (std::exception const& e) {
    // Covers what the program does not report through Fail, such as std::bad_alloc for a volume
    // too large for memory.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: error: %s\n", kProgram, e.what());
    return 1;
  }
}
