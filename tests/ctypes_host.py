"""A Python host: loads libvasculon with ctypes, runs the filter on a numpy
volume and checks the results bit for bit against the same calls made from
C++ (python_reference.cpp), and the progress lines it writes.

Usage: ctypes_host.py LIBRARY REFERENCE_OUTPUT
Needs numpy (Debian's python3-numpy, for /usr/bin/python3); fails without it.
"""
import ctypes
import os
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    print("numpy is not available to " + sys.executable +
          ": install python3-numpy (scripts/setup.sh does)")
    sys.exit(1)

N_COLS, N_ROWS, N_SLICES = 7, 9, 8


def volume():
    """The reference program's volume, shaped (slices, cols, rows) so that
    C order puts rows fastest, as the library expects."""
    k, j, i = np.meshgrid(np.arange(N_SLICES), np.arange(N_COLS), np.arange(N_ROWS),
                          indexing="ij")
    one = np.float32(1)
    d2 = ((j - 3) ** 2 + (k - 4) ** 2).astype(np.float32)
    offset = ((i * 7 + j * 13 + k * 29 + i * j * k) % 31).astype(np.float32) * np.float32(0.01)
    return np.ascontiguousarray(one / (one + d2) + offset, dtype=np.float32)


def load(path):
    lib = ctypes.CDLL(path)
    f = lib.ComputeFrangiResponseFromRaw
    pf = ctypes.POINTER(ctypes.c_float)
    f.argtypes = [pf, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_bool, pf, pf,
                  ctypes.c_float, ctypes.c_float, ctypes.c_float,
                  ctypes.c_float, ctypes.c_float, ctypes.c_float]
    f.restype = None
    return f


def call(frangi, data, bright, scales, params):
    """One call with the library's standard output captured at the file
    descriptor, where its C++ stream writes."""
    pf = ctypes.POINTER(ctypes.c_float)
    response = np.full(data.shape, 12345, dtype=np.float32)
    scale = np.full(data.shape, 12345, dtype=np.float32)
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as captured:
        os.dup2(captured.fileno(), 1)
        try:
            frangi(data.ctypes.data_as(pf), N_COLS, N_ROWS, N_SLICES, bright,
                   response.ctypes.data_as(pf), scale.ctypes.data_as(pf), *scales, *params)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        captured.seek(0)
        lines = captured.read().decode()
    return response, scale, lines


def same_bits(name, actual, expected):
    a = actual.ravel().view(np.uint32)
    e = expected.ravel().view(np.uint32)
    both_nan = np.isnan(actual.ravel()) & np.isnan(expected.ravel())
    bad = np.flatnonzero((a != e) & ~both_nan)
    for m in bad[:5]:
        print(f"{name}[{m}] = {actual.ravel()[m]!r}, C++ gave {expected.ravel()[m]!r}")
    return bad.size == 0


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    frangi = load(sys.argv[1])
    data = volume()
    n = data.size
    ref = np.fromfile(sys.argv[2], dtype=np.float32)
    if ref.size != 5 * n:
        print(f"reference output holds {ref.size} floats, expected {5 * n}")
        return 1
    ref = ref.reshape(5, *data.shape)
    ok = same_bits("input", data, ref[0])

    calls = [
        (True, (0.5, 2.0, 0.5), (0.5, 0.5, 1.0), ["0.5", "1", "1.5", "2"]),
        (False, (-1.0, 1.5, 0.5), (0.65, 1.05, 1.3), ["-1", "-0.5", "0", "0.5", "1", "1.5"]),
    ]
    for index, (bright, scales, params, sigmas) in enumerate(calls):
        before = data.copy()
        response, scale, lines = call(frangi, data, bright, scales, params)
        tag = "bright" if bright else "dark"
        ok &= same_bits(f"{tag} response", response, ref[1 + 2 * index])
        ok &= same_bits(f"{tag} scale", scale, ref[2 + 2 * index])
        ok &= same_bits(f"{tag} input after the call", data, before)
        expected = "".join(f"Frangi@scale {s}\n" for s in sigmas) + "Done\n"
        if lines != expected:
            print(f"{tag} progress lines {lines!r}, expected {expected!r}")
            ok = False
    print("python host: results equal the C++ host's" if ok else "python host: MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
