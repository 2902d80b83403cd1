"""Bit-for-bit record of ordinary calls, to compare two builds.

A mend that keeps the accurate calls must leave their results unchanged to the last bit.
Run once with the old build and once with the new one, then compare:

    PYTHONPATH=<old build>/python python bench/bits.py record old.npz
    PYTHONPATH=<new build>/python python bench/bits.py record new.npz
    python bench/bits.py compare old.npz new.npz

The calls are Marchenko-Pastur spectra (quantiles, and Wishart samples) at several sizes
and ratios, with and without spikes, through every method serially and in parallel, and the
estimators' default roads. --large adds p = 1e6 for the fast methods.
"""
import argparse
import sys

import numpy as np

import quorvalen as qv
from common import mp_quantiles, spiked_spectrum

METHODS = ["naive", "autovec", "blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed",
           "blocked_hybrid", "adaptive", "fft5", "fft3", "fft2", "treecode", "chebcode",
           "chebcode_fast", "chebcode_xtreme", "chebcode_balanced", "ewald", "dst", "auto",
           "hodlr", "speed_auto", "accuracy_auto"]
# Methods fast enough for the larger sizes (no pair sum over all values).
FAST = ["adaptive", "fft5", "treecode", "chebcode", "chebcode_fast", "chebcode_xtreme",
        "chebcode_balanced", "ewald", "speed_auto"]


def wishart(p, c, seed=1):
    rng = np.random.default_rng(seed)
    n = int(round(p / c))
    x = rng.standard_normal((n, p))
    return np.sort(np.linalg.eigvalsh(x.T @ x / n))


def spectra(large):
    out = {}
    for c in (0.1, 0.5, 0.9):
        for p in (300, 3000, 20001):
            out[f"mp_c{c}_p{p}"] = (mp_quantiles(p, c), c, METHODS if p <= 3000 else FAST)
    out["wishart_c0.5_p500"] = (wishart(500, 0.5), 0.5, METHODS)
    out["wishart_c0.2_p1000"] = (wishart(1000, 0.2), 0.2, METHODS)
    out["spiked_p3000"] = (spiked_spectrum(3000), 0.5, METHODS)
    v = mp_quantiles(60000)
    v[-1] = 25.0
    out["spike25_p60000"] = (np.sort(v), 0.5, FAST)
    out["mp_p131073"] = (mp_quantiles(131073), 0.5, ["fft5", "chebcode_fast", "speed_auto"])
    if large:
        for c in (0.1, 0.9):
            out[f"mp_c{c}_p1000000"] = (mp_quantiles(1_000_000, c), c,
                                       ["fft5", "chebcode_fast", "adaptive", "speed_auto"])
    return out


def record(path, large):
    arrays = {}
    for name, (values, c, methods) in spectra(large).items():
        for m in methods:
            for par in (False, True):
                r = qv.stieltjes_transform(values, method=m, parallel=par)
                key = f"{name}/{m}/{'par' if par else 'ser'}"
                arrays[key + "/re"] = r["real"]
                arrays[key + "/im"] = r["imag"]
        for par in (False, True):
            tag = "par" if par else "ser"
            arrays[f"{name}/shrink/{tag}"] = qv.shrink_eigenvalues(values, c, parallel=par)
            b = qv.deconvolve_spiked(values, c, parallel=par)["bulk"]
            for k in ("density", "sample_stieltjes_real", "sample_stieltjes_imag"):
                arrays[f"{name}/deconvolve/{tag}/{k}"] = b[k]
        if values.size <= 3000:
            arrays[f"{name}/ledoit_wolf"] = qv.ledoit_wolf_shrinkage(values, c)
            arrays[f"{name}/precision"] = qv.direct_precision_shrinkage(values, c)[
                "precision_eigenvalues"]
            a = qv.analyze_spikes(values, c)
            arrays[f"{name}/analyze/spikes"] = a["spikes"]
            arrays[f"{name}/analyze/ledoit_wolf"] = a["ledoit_wolf"]
            arrays[f"{name}/inverse_bbp"] = qv.inverse_bbp(values * 3.0, c)
        print(name, flush=True)
    np.savez(path, **arrays)
    print(f"{len(arrays)} arrays recorded in {path}")


def compare(old, new):
    a, b = np.load(old), np.load(new)
    changed = 0
    for key in sorted(set(a.files) | set(b.files)):
        if key not in a.files or key not in b.files:
            print(f"{key}: only in {'new' if key in b.files else 'old'}")
            changed += 1
            continue
        x, y = a[key], b[key]
        if x.shape != y.shape or not np.array_equal(x.view(np.uint64), y.view(np.uint64)):
            diff = np.flatnonzero(x.view(np.uint64) != y.view(np.uint64)) if x.shape == y.shape else []
            print(f"{key}: {len(diff)} of {x.size} values differ")
            changed += 1
    print(f"{changed} of {len(a.files)} arrays differ")
    return 1 if changed else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("record")
    r.add_argument("path")
    r.add_argument("--large", action="store_true")
    c = sub.add_parser("compare")
    c.add_argument("old")
    c.add_argument("new")
    args = ap.parse_args()
    if args.cmd == "record":
        record(args.path, args.large)
        return 0
    return compare(args.old, args.new)


if __name__ == "__main__":
    sys.exit(main())
