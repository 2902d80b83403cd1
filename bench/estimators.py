"""Speed of the spectral estimators.

shrink_eigenvalues with its default method ("auto", resolved by size) at each p, serially and
on all cores, beside the same RIE formula written in NumPy with the exact transform (chunked,
the code a user would otherwise write), which runs only up to --numpy-max values. The error
columns compare the default method with that NumPy result, and with the module's exact
"blocked" method on all cores up to --exact-max values.

deconvolve_spiked on a spiked spectrum (MP quantiles with three spikes) at each p and grid
size: the default method ("auto", resolved for the bulk count) serially and on all cores,
and the exact "blocked" method serially and on all cores; the error column compares the
default method's sample transform on the grid with that of "blocked".

Run: python bench/estimators.py [--sizes 1e4,1e5,1e6] [--numpy-max 1e4] [--exact-max 1e5]
                                [--deconv-sizes 1e4,1e5] [--deconv-points 200,2000]
                                [--only shrink|deconvolve]
"""
import argparse
import math

import numpy as np

import quorvalen as qv
from common import header, mp_quantiles, spiked_spectrum, timed

# The size table of the automatic methods: (largest p, serial method, parallel method).
AUTO_ROWS = [(1000, "chebcode_fast", "chebcode_balanced"), (2000, "chebcode_fast", "chebcode_fast"),
             (5000, "chebcode_fast", "chebcode_fast"), (10000, "chebcode_balanced", "chebcode_fast"),
             (20000, "chebcode_fast", "chebcode_fast"), (50000, "fft5", "chebcode_fast")]


def auto_method(p, parallel):
    for bound, serial, par in AUTO_ROWS:
        if p <= bound:
            return par if parallel else serial
    return AUTO_ROWS[-1][2] if parallel else AUTO_ROWS[-1][1]


def numpy_rie(values, c):
    """Trace-preserving RIE shrinkage with the exact transform at eta = 0.1/sqrt(p)."""
    p = values.size
    chunk = max(1, min(1024, 2 ** 24 // p))  # about 128 MB per temporary
    eta = 0.1 / math.sqrt(p)
    s = np.empty(p, dtype=np.complex128)
    for start in range(0, p, chunk):
        d = values[start:start + chunk, None] - values[None, :]
        den = d * d + eta * eta
        s[start:start + chunk] = ((d / den).sum(1) + 1j * (eta / den).sum(1)) / p
    u = values * c
    a = (1 - c) + u * s.real
    b = u * s.imag
    xi = values / (a * a + b * b)
    return xi * (values.sum() / xi.sum())


def bench_shrink(args):
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    numpy_max = int(float(args.numpy_max))
    exact_max = int(float(args.exact_max))
    c = 0.5
    header("shrink_eigenvalues, default method")
    print("p,serial_method,parallel_method,serial_s,parallel_s,numpy_s,numpy/serial,numpy/parallel,"
          "max_rel_diff_vs_numpy,max_rel_diff_vs_exact")
    for p in sizes:
        values = mp_quantiles(p, c)
        t_serial, _, out = timed(lambda: qv.shrink_eigenvalues(values, c), args.repeat)
        t_par, _, _ = timed(lambda: qv.shrink_eigenvalues(values, c, parallel=True), args.repeat)
        t_np, err_np, err_exact = float("nan"), float("nan"), float("nan")
        if p <= numpy_max:
            t_np, _, ref = timed(lambda: numpy_rie(values, c), 1)
            err_np = float(np.max(np.abs(out - ref) / np.abs(ref)))
        if p <= exact_max:
            ref = qv.shrink_eigenvalues(values, c, method="blocked", parallel=True)
            err_exact = float(np.max(np.abs(out - ref) / np.abs(ref)))
        print(f"{p},{auto_method(p, False)},{auto_method(p, True)},{t_serial:.4f},{t_par:.4f},"
              f"{t_np:.4f},{t_np / t_serial:.1f},{t_np / t_par:.1f},{err_np:.2e},{err_exact:.2e}",
              flush=True)


def bench_deconvolve(args):
    sizes = [int(float(s)) for s in args.deconv_sizes.split(",")]
    points = [int(float(s)) for s in args.deconv_points.split(",")]
    c = 0.5
    header("deconvolve_spiked")
    print("p,bulk,n_points,serial_method,parallel_method,auto_serial_s,auto_parallel_s,"
          "blocked_serial_s,blocked_parallel_s,blocked/auto_serial,max_rel_diff_vs_blocked")
    for p in sizes:
        values = spiked_spectrum(p, c)
        for n in points:
            def run(method, parallel):
                return qv.deconvolve_spiked(values, c, n, method=method, parallel=parallel)

            t_auto, _, out = timed(lambda: run("auto", False), args.repeat)
            t_auto_par, _, _ = timed(lambda: run("auto", True), args.repeat)
            t_blk, _, ref = timed(lambda: run("blocked", False), args.repeat)
            t_blk_par, _, _ = timed(lambda: run("blocked", True), args.repeat)
            bulk = p - out["k"]
            m = out["bulk"]["sample_stieltjes_real"] + 1j * out["bulk"]["sample_stieltjes_imag"]
            m_ref = ref["bulk"]["sample_stieltjes_real"] + 1j * ref["bulk"]["sample_stieltjes_imag"]
            err = float(np.max(np.abs(m - m_ref)) / np.max(np.abs(m_ref)))
            print(f"{p},{bulk},{n},{auto_method(bulk, False)},{auto_method(bulk, True)},"
                  f"{t_auto:.4f},{t_auto_par:.4f},{t_blk:.4f},{t_blk_par:.4f},"
                  f"{t_blk / t_auto:.1f},{err:.2e}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e4,1e5,1e6")
    ap.add_argument("--numpy-max", default="1e4")
    ap.add_argument("--exact-max", default="1e5")
    ap.add_argument("--deconv-sizes", default="1e4,1e5")
    ap.add_argument("--deconv-points", default="200,2000")
    ap.add_argument("--only", choices=["shrink", "deconvolve"])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if args.only != "deconvolve":
        bench_shrink(args)
    if args.only != "shrink":
        bench_deconvolve(args)


if __name__ == "__main__":
    main()
