"""Bit-for-bit record of ordinary calls, to compare two builds.

A mend that keeps the accurate calls must leave their results unchanged to the last bit.
Run once with the old build and once with the new one, then compare:

    PYTHONPATH=<old build>/python python bench/bits.py record old.npz
    PYTHONPATH=<new build>/python python bench/bits.py record new.npz
    python bench/bits.py compare old.npz new.npz

Every key a call returns is recorded, with its dtype (float32 for precision="f32", uint64 for
index arrays, 0-d arrays for numbers). The calls, on Marchenko-Pastur spectra (quantiles, and
Wishart samples) at several sizes and ratios, with and without spikes, and on ramps of 1 to 4
values:

- stieltjes_transform through every method (the fast ones above p = 3000), serially and in
  parallel, in double and single precision (which is serial: in parallel only up to
  p = 3000), without and with a cut-off; up to p = 3000 also at two given etas; "blocked" in
  single precision up to p = 60000 and "blocked_windowed" with a cut-off at every size;
- stieltjes_transform_with_deriv up to p = 20001 (and at a given eta up to p = 3000);
- shrink_eigenvalues and deconvolve_spiked (every key of the result and its bulk) on their
  default roads, serially and in parallel, at every size;
- up to p = 3000: ledoit_wolf_shrinkage, direct_precision_shrinkage, shrink_eigenvalues and
  deconvolve_spiked through other methods and with their other arguments, detect_spikes_bema
  and analyze_spikes and estimate_population_eigenvalues at two margins,
  detect_spikes_tracy_widom at three significance levels and with a given sigma2, inverse_bbp
  on arrays;
- inverse_bbp on floats below the bulk, in it, at the threshold and above;
- clean_correlation_matrix on correlation, covariance, diagonal, non-symmetric and identity
  matrices of 5 to 300 rows at c = 0.5 (those of 100 rows also at 0.1 and 0.9).

--large adds p = 1e6 for the fast methods. compare checks the arrays both records hold and
counts those only one holds (a record of an older version of this script holds fewer); it
fails where an array differs or the new record lacks one the old holds.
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
CUTOFF = 20.0
ETAS = (1e-3, 0.5)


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
    for c in (0.1, 0.5, 0.9):
        for p in (1, 2, 3, 4):
            out[f"ramp_c{c}_p{p}"] = (np.arange(1.0, p + 1), c, METHODS)
        for p in (101, 1000):
            out[f"mp_c{c}_p{p}"] = (mp_quantiles(p, c), c, METHODS)
        for p in (101, 1000, 3000):
            if (p, c) != (3000, 0.5):  # spiked_p3000
                out[f"spiked_c{c}_p{p}"] = (spiked_spectrum(p), c, METHODS)
    if large:
        for c in (0.1, 0.9):
            out[f"mp_c{c}_p1000000"] = (mp_quantiles(1_000_000, c), c,
                                       ["fft5", "chebcode_fast", "adaptive", "speed_auto"])
    return out


def matrices():
    rng = np.random.default_rng(5)
    out = {}
    for n in (5, 30, 100, 300):
        out[f"corr{n}"] = np.corrcoef(rng.standard_normal((n, 2 * n)))
        x = rng.standard_normal((2 * n, n)) * np.linspace(0.5, 3, n)
        out[f"cov{n}"] = x.T @ x / (2 * n)
    out["diag"] = np.diag(np.geomspace(1e-3, 1e3, 200))
    out["nonsym"] = rng.standard_normal((25, 25))
    out["eye"] = np.eye(40)
    out["corr_tiny_offdiag"] = np.eye(30) + 1e-16 * rng.standard_normal((30, 30))
    return out


class Record(dict):
    """The arrays by key; a key set twice would hide a call."""

    def __setitem__(self, key, value):
        if key in self:
            raise KeyError(f"{key} recorded twice")
        super().__setitem__(key, value)


def put(arrays, key, value):
    """Every key of a (nested) result, under key/..."""
    if isinstance(value, dict):
        for k, v in value.items():
            put(arrays, f"{key}/{k}", v)
    else:
        arrays[key] = np.asarray(value)


def put_deconvolution(arrays, key, result):
    """The bulk's keys beside the others, as the first records named them."""
    for k, v in result.items():
        if k != "bulk":
            put(arrays, f"{key}/{k}", v)
    put(arrays, key, result["bulk"])


def put_transform(arrays, key, result):
    arrays[key + "/re"] = result["real"]
    arrays[key + "/im"] = result["imag"]


def record_transforms(arrays, name, values, methods):
    p = values.size
    for m in methods:
        for par in (False, True):
            tag = "par" if par else "ser"
            for precision, cutoff, kind in (("f32", None, "f32"), ("f32", CUTOFF, "f32_cut"),
                                            ("f64", CUTOFF, "cut")):
                # The single-precision road is serial: parallel=True repeats it.
                if precision == "f32" and par and p > 3000:
                    continue
                put_transform(arrays, f"{name}/{m}/{tag}/{kind}", qv.stieltjes_transform(
                    values, method=m, precision=precision, cutoff=cutoff, parallel=par))
        if p <= 3000:
            for eta in ETAS:
                put_transform(arrays, f"{name}/{m}/ser/eta{eta}",
                              qv.stieltjes_transform(values, eta=eta, method=m))
    if "blocked" not in methods:
        for par in (False, True):
            tag = "par" if par else "ser"
            put_transform(arrays, f"{name}/blocked_windowed/{tag}/cut", qv.stieltjes_transform(
                values, method="blocked_windowed", cutoff=CUTOFF, parallel=par))
        put_transform(arrays, f"{name}/blocked_windowed/ser/f32_cut", qv.stieltjes_transform(
            values, method="blocked_windowed", precision="f32", cutoff=CUTOFF))
        if p <= 60000:
            put_transform(arrays, f"{name}/blocked/ser/f32",
                          qv.stieltjes_transform(values, method="blocked", precision="f32"))
    if p <= 20001:
        put(arrays, f"{name}/deriv", qv.stieltjes_transform_with_deriv(values))
    if p <= 3000:
        put(arrays, f"{name}/deriv/eta0.5", qv.stieltjes_transform_with_deriv(values, eta=0.5))


def record_estimators(arrays, name, values, c):
    for m in ("naive", "blocked", "chebcode", "fft5"):
        for par in (False, True):
            tag = "par" if par else "ser"
            arrays[f"{name}/shrink/{m}/{tag}"] = qv.shrink_eigenvalues(values, c, method=m,
                                                                       parallel=par)
            put_deconvolution(arrays, f"{name}/deconvolve/{m}/{tag}",
                              qv.deconvolve_spiked(values, c, method=m, parallel=par))
    for n_points in (1, 7):
        put_deconvolution(arrays, f"{name}/deconvolve/n{n_points}",
                          qv.deconvolve_spiked(values, c, n_points=n_points))
    put_deconvolution(arrays, f"{name}/deconvolve/cut",
                      qv.deconvolve_spiked(values, c, cutoff=CUTOFF))
    put_deconvolution(arrays, f"{name}/deconvolve/eta0.05",
                      qv.deconvolve_spiked(values, c, eta=0.05))
    put_deconvolution(arrays, f"{name}/deconvolve/m1.05",
                      qv.deconvolve_spiked(values, c, margin=1.05))
    for margin in (1.0, 1.05):
        put(arrays, f"{name}/bema/m{margin}", qv.detect_spikes_bema(values, c, margin=margin))
        put(arrays, f"{name}/estimate/m{margin}",
            qv.estimate_population_eigenvalues(values, c, margin=margin))
    put(arrays, f"{name}/analyze/m1.05", qv.analyze_spikes(values, c, margin=1.05))
    for significance in (0.05, 0.5, 1e-10):
        put(arrays, f"{name}/tw/s{significance}",
            qv.detect_spikes_tracy_widom(values, c, significance=significance))
    put(arrays, f"{name}/tw/sigma2_1.3", qv.detect_spikes_tracy_widom(values, c, sigma2=1.3))
    arrays[f"{name}/inverse_bbp/sigma2_1.3"] = qv.inverse_bbp(values * 3.0, c, sigma2=1.3)
    arrays[f"{name}/inverse_bbp/values"] = qv.inverse_bbp(values, c)


def record(path, large):
    arrays = Record()
    for name, (values, c, methods) in spectra(large).items():
        for m in methods:
            for par in (False, True):
                put_transform(arrays, f"{name}/{m}/{'par' if par else 'ser'}",
                              qv.stieltjes_transform(values, method=m, parallel=par))
        for par in (False, True):
            tag = "par" if par else "ser"
            arrays[f"{name}/shrink/{tag}"] = qv.shrink_eigenvalues(values, c, parallel=par)
            put_deconvolution(arrays, f"{name}/deconvolve/{tag}",
                              qv.deconvolve_spiked(values, c, parallel=par))
        if values.size <= 3000:
            arrays[f"{name}/ledoit_wolf"] = qv.ledoit_wolf_shrinkage(values, c)
            arrays[f"{name}/precision"] = qv.direct_precision_shrinkage(values, c)[
                "precision_eigenvalues"]
            put(arrays, f"{name}/analyze", qv.analyze_spikes(values, c))
            arrays[f"{name}/inverse_bbp"] = qv.inverse_bbp(values * 3.0, c)
            record_estimators(arrays, name, values, c)
        record_transforms(arrays, name, values, methods)
        print(name, flush=True)
    for c in (0.1, 0.5, 0.9):
        edge = (1 + np.sqrt(c)) ** 2
        for lam in (0.01, 0.5, edge, 3.0, 30.0, 1e6):
            for sigma2 in (1.0, 1.3):
                arrays[f"inverse_bbp_c{c}/{lam}/sigma2_{sigma2}"] = np.asarray(
                    qv.inverse_bbp(lam, c, sigma2=sigma2))
    for name, m in matrices().items():
        for c in (0.5,) if m.shape[0] != 100 else (0.1, 0.5, 0.9):
            put(arrays, f"clean/{name}/c{c}", qv.clean_correlation_matrix(m, c))
    print("inverse_bbp, clean_correlation_matrix", flush=True)
    np.savez(path, **arrays)
    print(f"{len(arrays)} arrays recorded in {path}")


def compare(old, new):
    a, b = np.load(old), np.load(new)
    only = {old: sorted(set(a.files) - set(b.files)), new: sorted(set(b.files) - set(a.files))}
    changed = 0
    for key in sorted(set(a.files) & set(b.files)):
        x, y = a[key], b[key]
        if x.dtype != y.dtype or x.shape != y.shape:
            print(f"{key}: {x.dtype}{list(x.shape)} became {y.dtype}{list(y.shape)}")
            changed += 1
            continue
        u = np.dtype(f"u{x.dtype.itemsize}")
        diff = np.count_nonzero(x.reshape(-1).view(u) != y.reshape(-1).view(u))
        if diff:
            print(f"{key}: {diff} of {x.size} values differ")
            changed += 1
    for path, keys in only.items():
        if keys:
            print(f"{len(keys)} arrays only in {path}, not compared (e.g. {keys[0]})")
    print(f"{changed} of {len(set(a.files) & set(b.files))} arrays differ")
    return 1 if changed or only[old] else 0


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
