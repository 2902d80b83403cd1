"""Speed and accuracy of the approximate Stieltjes methods.

For each spectrum and size, every method runs serially and (where it has a parallel road)
on all cores; the error is measured against the exact transform on a random subset of
2,000 evaluation points. Besides Marchenko-Pastur-shaped spectra the cases include a bulk
with a spike 300 times above it ("spike_300x") and the MP spectrum in other units
("mp_x100"): spreads the FFT grids cannot resolve, which those methods hand to the
Chebyshev treecode; their rows give what that costs. "wishart" is one sampled Wishart
spectrum (c = 0.5), with the random gaps and near-ties of real data (needs scipy). With --baseline (default "blocked"),
the serial time of that exact method is measured once per spectrum and size up to
--baseline-max, and each row gets the speed-up over it.
Run: python bench/methods.py [--sizes 1e4,1e5,1e6] [--spectra mp,spiked,mp_x100,spike_300x,wishart]
"""
import argparse

import numpy as np

import quorvalen as qv
from common import SPECTRA, exact_at, header, rel_errors, timed

# (method, has a parallel road): each method family adds its rows here.
METHODS = [
    ("fft5", False),
    ("fft3", False),
    ("fft2", False),
    ("adaptive", False),
    ("dst", False),
    ("ewald", False),
    ("treecode", True),
    ("chebcode", True),
    ("chebcode_fast", True),
    ("chebcode_xtreme", True),
    ("chebcode_balanced", True),
    ("hodlr", True),
]

# Methods whose cost is a sum over pair windows rather than a grid: (half-width in units
# of eta, or None for all pairs). A case above --max-pairs is reported as skipped.
PAIR_WINDOWS = {"adaptive": 10.0, "dst": None, "ewald": 300.0 / 7.0}


def pair_count(values, eta, method):
    if method not in PAIR_WINDOWS:
        return 0
    half = PAIR_WINDOWS[method]
    if half is None:
        return values.size * (values.size + 1) // 2
    lo = np.searchsorted(values, values - half * eta, "left")
    hi = np.searchsorted(values, values + half * eta, "right")
    return int((hi - lo).sum())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e4,1e5,1e6")
    ap.add_argument("--spectra", default="mp,spiked,graded,mp_x100,spike_300x")
    ap.add_argument("--methods", default="")
    ap.add_argument("--max-pairs", type=float, default=6e9)
    ap.add_argument("--baseline", default="blocked")
    ap.add_argument("--baseline-max", default="1e5")
    args = ap.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    wanted = set(filter(None, args.methods.split(",")))
    header("approximate Stieltjes methods")
    print("spectrum,p,method,serial_s,parallel_s,max_rel_err,median_rel_err,speedup_vs_baseline")
    rng = np.random.default_rng(7)
    for spectrum in args.spectra.split(","):
        for p in sizes:
            values = SPECTRA[spectrum](p)
            eta = 0.1 / np.sqrt(p)
            idx = np.sort(rng.choice(p, size=min(2000, p), replace=False))
            exact = exact_at(values, eta, idx)
            t_base = float("nan")
            if args.baseline and p <= float(args.baseline_max):
                t_base, _, _ = timed(
                    lambda: qv.stieltjes_transform(values, eta=eta, method=args.baseline), 1)
            for method, has_parallel in METHODS:
                if wanted and method not in wanted:
                    continue
                pairs = pair_count(values, eta, method)
                if pairs > args.max_pairs:
                    print(f"{spectrum},{p},{method},skipped ({pairs:.1e} pairs),,,,", flush=True)
                    continue
                t_serial, _, r = timed(lambda: qv.stieltjes_transform(values, eta=eta, method=method), 2)
                t_par = float("nan")
                if has_parallel:
                    t_par, _, _ = timed(
                        lambda: qv.stieltjes_transform(values, eta=eta, method=method, parallel=True), 2)
                s = r["real"][idx] + 1j * r["imag"][idx]
                emax, emed = rel_errors(s, exact)
                print(f"{spectrum},{p},{method},{t_serial:.4f},{t_par:.4f},{emax:.2e},{emed:.2e},"
                      f"{t_base / t_serial:.1f}", flush=True)


if __name__ == "__main__":
    main()
