"""Speed of the exact Stieltjes methods against the NumPy code a user would write.

For each size p, every row of ROWS runs serially and on all cores, beside a NumPy baseline
(chunked broadcasting of x_i - x_j in real arithmetic) measured in the same run. Prints
the time, the nanoseconds per pair (p^2 pairs) and the speed relative to NumPy; parallel
rows also show their speed-up over the same row run serially.

Run: python bench/stieltjes.py [--sizes 1e3,1e4,3e4] [--rows blocked,auto] [--repeat 3]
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


def check(result, reference, label):
    s = result["real"].astype(np.float64) + 1j * result["imag"].astype(np.float64)
    err = np.max(np.abs(s - reference)) / np.max(np.abs(reference))
    tol = 1e-5 if result["real"].dtype == np.float32 else 1e-12
    if not err <= tol:
        raise SystemExit(f"{label}: relative error {err:.2e} against NumPy")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e3,1e4,3e4")
    ap.add_argument("--rows", default="", help="comma-separated labels (default: all)")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    wanted = set(filter(None, args.rows.split(",")))
    rows = [r for r in ROWS if not wanted or r[0] in wanted]
    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    header("exact Stieltjes methods")
    print(f"# load average {os.getloadavg()[0]:.2f}; T = {threads}; NumPy baseline: the faster "
          f"of row chunks {', '.join(map(str, NUMPY_CHUNKS))}")
    print(f"{'p':>6} {'method':<18} {'mode':<9} {'seconds':>9} {'ns/pair':>8} {'x numpy':>8} "
          f"{'x serial':>8}")
    for p in sizes:
        x = mp_quantiles(p)
        eta = 0.1 / np.sqrt(p)
        pairs = float(p) * p
        repeat_np = 1 if p > 10_000 else args.repeat
        np_best, reference = np.inf, None
        for chunk in NUMPY_CHUNKS:
            t, _, reference = timed(lambda: numpy_transform(x, eta, chunk), repeat_np)
            np_best = min(np_best, t)
        print(f"{p:>6} {'numpy':<18} {'serial':<9} {np_best:>9.4f} {np_best / pairs * 1e9:>8.3f} "
              f"{1.0:>8.1f} {'':>8}", flush=True)
        for label, kwargs in rows:
            serial_time = None
            for parallel in (False, True):
                t, _, r = timed(lambda: qv.stieltjes_transform(x, eta=eta, parallel=parallel, **kwargs),
                                args.repeat)
                check(r, reference, label)
                mode = "parallel" if parallel else "serial"
                vs_serial = f"{serial_time / t:>8.2f}" if parallel else f"{'':>8}"
                print(f"{p:>6} {label:<18} {mode:<9} {t:>9.4f} {t / pairs * 1e9:>8.3f} "
                      f"{np_best / t:>8.1f} {vs_serial}", flush=True)
                serial_time = t
    print(f"# targets: blocked serial at p=1e4 >= 40x numpy (AVX-512; 20x with AVX2); "
          f"blocked parallel at p=3e4 >= {0.7 * threads:.1f}x blocked serial (0.7*T)")


if __name__ == "__main__":
    main()
