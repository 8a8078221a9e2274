// vasculon: multi-scale Frangi vesselness filter for 3D single-precision
// volumes.
//
// Volumes are arma::Cube<float>, column-major: element (i, j, k) lies at
// offset i + j*n_rows + k*n_rows*n_cols. Index 0 is the row axis, 1 the
// column axis, 2 the slice axis; voxel spacing is 1 on every axis.
//
// Errors are C++ exceptions. Armadillo's checks write "\nerror: <message>"
// to standard error and throw std::logic_error, std::runtime_error or
// std::bad_alloc. Nothing is checked beyond the limits each contract names:
// the caller keeps the others.
#ifndef VASCULON_HPP
#define VASCULON_HPP

#include <armadillo>

#if defined(VASCULON_BUILDING_LIBRARY)
#define VASCULON_API __attribute__((visibility("default")))
#else
#define VASCULON_API
#endif

// Multi-scale vesselness on raw buffers.
//
// Reads `input`: n_rows*n_cols*n_slices floats, rows fastest, slices slowest
// (note: the second argument is n_cols, the third n_rows). It is read once,
// in full, before anything is written, so an output may alias it.
// For sigma = sigma_min; sigma <= sigma_max; sigma += sigma_step (float
// accumulation) it prints "Frangi@scale <sigma>" on standard output, smooths
// the input with a Gaussian of that sigma (sigma <= 0: no smoothing),
// multiplies by sigma^2 and evaluates the Frangi measure with coefficients
// -0.5/alpha^2, -0.5/beta^2, -0.5/c^2 at every interior voxel; then "Done".
// bright_vessels selects bright tubes on a dark background (false: dark on
// bright).
// Writes, at the end and only on success, n_rows*n_cols*n_slices floats to
// each output: response_out gets the largest response over the scales (the
// earliest scale wins ties), 0 on the six faces and -1 where no scale gave a
// non-NaN response; scale_out gets the sigma of that scale, sigma_min on the
// faces and NaN where no scale won.
// Throws (outputs untouched, no "Done"): std::logic_error for a zero,
// negative or too large extent (a zero extent: std::out_of_range, before any
// memory sized by an extent is taken), except that a negative n_slices
// beside a zero extent gives std::bad_array_new_length (a std::bad_alloc,
// no message); std::invalid_argument, before any line, when sigma_step would
// not advance a scale that could run; std::logic_error after a scale's line
// when no kernel can be built for it; std::bad_alloc when memory runs out.
// The caller keeps: the three buffers hold n_rows*n_cols*n_slices floats.
extern "C" VASCULON_API void ComputeFrangiResponseFromRaw(
    float* input, int n_cols, int n_rows, int n_slices, bool bright_vessels,
    float* response_out, float* scale_out, float sigma_min, float sigma_max,
    float sigma_step, float alpha, float beta, float c);

// Separable Gaussian smoothing (columns, then rows, then slices) of `input`
// into `output`, with standard deviation `sigma` voxels and a kernel of
// int(6*sigma)|1 taps. Near a face the taps outside the volume are left out
// and the weights renormalised; an axis no longer than the kernel's half
// width is copied unsmoothed.
// Reads `input` only. `output` is given the input's extents when it has
// others; it may be `input` itself (the call then smooths a private copy).
// Throws std::logic_error for a sigma that gives no kernel (NaN, infinite,
// <= -1/6 or >= about 3.58e8), std::bad_alloc when memory runs out. sigma 0
// gives NaN everywhere.
// The caller keeps: sigma > 0 for a meaningful result.
VASCULON_API void SmoothVolumeWithGaussian(arma::Cube<float> const& input,
                                           arma::Cube<float>& output,
                                           float sigma);

// Hessian at voxel (i, j, k) by central differences with unit step, exactly
// symmetric. Reads 19 voxels of `volume`, writes all nine elements of
// `hessian`. Throws nothing.
// The caller keeps: 1 <= i <= n_rows-2, 1 <= j <= n_cols-2,
// 1 <= k <= n_slices-2 (not checked).
VASCULON_API void ComputeLocalHessianMatrix(arma::Cube<float> const& volume,
                                            int i, int j, int k,
                                            arma::Mat<float>::fixed<3, 3>& hessian);

// Flat copy of `volume` into `raw` in its memory order. Writes n_elem floats
// (nothing for an empty volume). Throws nothing.
// The caller keeps: `raw` has room for volume.n_elem floats.
VASCULON_API void FromArmadilloToRaw(arma::Cube<float> const& volume, float* raw);

#endif  // VASCULON_HPP
