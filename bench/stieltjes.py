"""Speed of the exact Stieltjes methods against the NumPy code a user would write.

For each size p, every row of ROWS runs serially and on all cores, beside a NumPy baseline
(chunked broadcasting of x_i - x_j in real arithmetic) measured in the same run. Prints
the time, the nanoseconds per pair (p^2 pairs) and the speed relative to NumPy; parallel
rows also show their speed-up over the same row run serially. Single-precision rows run
serially only (that road has no parallel form) and also show their speed relative to
the double-precision "blocked" row.

A second table times stieltjes_transform_with_deriv against the NumPy computation of the
same four sums (values and derivatives), for each size of --deriv-sizes.

Run: python bench/stieltjes.py [--sizes 1e3,1e4,3e4] [--rows blocked,auto] [--repeat 3]
                               [--deriv-sizes 1e3,1e4]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quorvalen as qv  # noqa: E402
from common import header, mp_quantiles, timed  # noqa: E402

# (label, keyword arguments of stieltjes_transform): add a row per method or precision.
ROWS = [
    ("blocked", dict(method="blocked")),
    ("auto", dict(method="auto")),
    ("autovec", dict(method="autovec")),
    ("naive", dict(method="naive")),
    ("blocked f32", dict(method="blocked", precision="f32")),
    ("naive f32", dict(method="naive", precision="f32")),
]

NUMPY_CHUNKS = (64, 256)


def numpy_transform(x, eta, chunk):
    """S_i = (1/p) sum_j 1/(x_i - x_j - i*eta), a block of rows at a time."""
    out = np.empty(x.size, dtype=np.complex128)
    for s in range(0, x.size, chunk):
        d = x[s:s + chunk, None] - x[None, :]
        den = d * d + eta * eta
        out[s:s + chunk] = (d / den).sum(axis=1) + 1j * (eta / den).sum(axis=1)
    return out / x.size


def numpy_with_deriv(x, eta, chunk):
    """sum_j 1/(x_i - x_j - i*eta) and -sum_j 1/(x_i - x_j - i*eta)^2, in real arithmetic."""
    e2 = eta * eta
    out = np.empty((4, x.size))
    for s in range(0, x.size, chunk):
        d = x[s:s + chunk, None] - x[None, :]
        d2 = d * d
        w = 1.0 / (e2 + d2)
        out[0, s:s + chunk] = (d * w).sum(axis=1)
        out[1, s:s + chunk] = w.sum(axis=1) * eta
        out[2, s:s + chunk] = -(w * ((d2 - e2) * w)).sum(axis=1)
        out[3, s:s + chunk] = -(w * ((eta * (d + d)) * w)).sum(axis=1)
    return out


def numpy_baseline(compute, x, eta, repeat):
    """The best time of the NumPy computation over the row chunks, and its result."""
    repeat = 1 if x.size > 10_000 else repeat
    best, reference = np.inf, None
    for chunk in NUMPY_CHUNKS:
        t, _, reference = timed(lambda: compute(x, eta, chunk), repeat)
        best = min(best, t)
    return best, reference


def check(result, reference, label):
    s = result["real"].astype(np.float64) + 1j * result["imag"].astype(np.float64)
    err = np.max(np.abs(s - reference)) / np.max(np.abs(reference))
    # Single precision rounds the values themselves by about 6e-8; with eta = 0.1/sqrt(p)
    # near neighbours amplify that to about 1e-5 of the largest value at p = 1e4.
    tol = 1e-4 if result["real"].dtype == np.float32 else 1e-12
    if not err <= tol:
        raise SystemExit(f"{label}: relative error {err:.2e} against NumPy")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e3,1e4,3e4")
    ap.add_argument("--rows", default="", help="comma-separated labels (default: all)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--deriv-sizes", default="1e3,1e4", help="sizes of the derivative table ('' for none)")
    args = ap.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    wanted = set(filter(None, args.rows.split(",")))
    rows = [r for r in ROWS if not wanted or r[0] in wanted]
    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    header("exact Stieltjes methods")
    print(f"# load average {os.getloadavg()[0]:.2f}; T = {threads}; NumPy baseline: the faster "
          f"of row chunks {', '.join(map(str, NUMPY_CHUNKS))}")
    print(f"{'p':>6} {'method':<18} {'mode':<9} {'seconds':>9} {'ns/pair':>8} {'x numpy':>8} "
          f"{'x serial':>8} {'x f64':>6}")
    for p in sizes:
        x = mp_quantiles(p)
        eta = 0.1 / np.sqrt(p)
        pairs = float(p) * p
        np_best, reference = numpy_baseline(numpy_transform, x, eta, args.repeat)
        print(f"{p:>6} {'numpy':<18} {'serial':<9} {np_best:>9.4f} {np_best / pairs * 1e9:>8.3f} "
              f"{1.0:>8.1f} {'':>8}", flush=True)
        blocked_f64 = None
        for label, kwargs in rows:
            serial_time = None
            single = kwargs.get("precision") == "f32"
            for parallel in (False,) if single else (False, True):
                t, _, r = timed(lambda: qv.stieltjes_transform(x, eta=eta, parallel=parallel, **kwargs),
                                args.repeat)
                check(r, reference, label)
                mode = "parallel" if parallel else "serial"
                vs_serial = f"{serial_time / t:>8.2f}" if parallel else f"{'':>8}"
                if label == "blocked" and not parallel:
                    blocked_f64 = t
                vs_f64 = f"{blocked_f64 / t:>6.2f}" if single and blocked_f64 else ""
                print(f"{p:>6} {label:<18} {mode:<9} {t:>9.4f} {t / pairs * 1e9:>8.3f} "
                      f"{np_best / t:>8.1f} {vs_serial} {vs_f64}", flush=True)
                serial_time = t
    print(f"# targets: blocked serial at p=1e4 >= 40x numpy (AVX-512; 20x with AVX2); "
          f"blocked parallel at p=3e4 >= {0.7 * threads:.1f}x blocked serial (0.7*T); "
          f"blocked f32 at p=1e4 >= 1.6x blocked (f64, serial)")

    deriv_sizes = [int(float(s)) for s in args.deriv_sizes.split(",") if s]
    if not deriv_sizes:
        return
    print()
    print(f"# stieltjes_transform_with_deriv against NumPy computing the same four sums (the faster "
          f"of row chunks {', '.join(map(str, NUMPY_CHUNKS))}); load average {os.getloadavg()[0]:.2f}")
    print(f"{'p':>6} {'what':<18} {'seconds':>9} {'ns/pair':>8} {'x numpy':>8}")
    for p in deriv_sizes:
        x = mp_quantiles(p)
        eta = 0.1 / np.sqrt(p)
        pairs = float(p) * p
        np_best, reference = numpy_baseline(numpy_with_deriv, x, eta, args.repeat)
        t, _, r = timed(lambda: qv.stieltjes_transform_with_deriv(x, eta=eta), args.repeat)
        for k, key in enumerate(["real", "imag", "deriv_real", "deriv_imag"]):
            err = np.max(np.abs(r[key] - reference[k])) / np.max(np.abs(reference[k]))
            if not err <= 1e-12:
                raise SystemExit(f"with_deriv {key}: relative error {err:.2e} against NumPy")
        print(f"{p:>6} {'numpy':<18} {np_best:>9.4f} {np_best / pairs * 1e9:>8.3f} {1.0:>8.1f}")
        print(f"{p:>6} {'with_deriv':<18} {t:>9.4f} {t / pairs * 1e9:>8.3f} {np_best / t:>8.1f}",
              flush=True)
    print("# target: with_deriv at p=1e4 >= 20x numpy")


if __name__ == "__main__":
    main()
