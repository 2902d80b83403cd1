"""Large inputs: one representative of each method family at p = 1e6 (serial), the estimators,
and deconvolve_spiked with n_points = 1e5, each in a fresh process.

For every case the table gives the wall time of the one call, the extra resident memory it
needed at its peak (peak RSS during the call minus the RSS just before it, inputs already
built), and the size of its input. The exact all-pairs roads are quadratic in p; they run at
p = 1e5 and are marked as such (1e6 would take about a hundred times longer).

    PYTHONPATH=build/dev/python python3 bench/large.py            # the whole table
    PYTHONPATH=build/dev/python python3 bench/large.py chebcode   # cases whose label matches
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

MILLION = 1_000_000
HUNDRED_K = 100_000

# label, function, p, keyword arguments, note
CASES = [
    ("blocked", "stieltjes_transform", HUNDRED_K, dict(method="blocked"), "quadratic"),
    ("naive f32", "stieltjes_transform", HUNDRED_K, dict(method="naive", precision="f32"),
     "quadratic"),
    ("blocked_hybrid", "stieltjes_transform", HUNDRED_K, dict(method="blocked_hybrid",
                                                              cutoff=10.0), "quadratic real part"),
    ("blocked_windowed", "stieltjes_transform", MILLION, dict(method="blocked_windowed",
                                                              cutoff=10.0), "window 10 eta"),
    ("adaptive", "stieltjes_transform", MILLION, dict(method="adaptive"), ""),
    ("dst", "stieltjes_transform", MILLION, dict(method="dst", cutoff=10.0), "window 10 eta"),
    ("fft5", "stieltjes_transform", MILLION, dict(method="fft5"), ""),
    ("fft2", "stieltjes_transform", MILLION, dict(method="fft2"), ""),
    ("ewald", "stieltjes_transform", MILLION, dict(method="ewald"), ""),
    ("treecode", "stieltjes_transform", MILLION, dict(method="treecode"), ""),
    ("chebcode", "stieltjes_transform", MILLION, dict(method="chebcode"), ""),
    ("chebcode_xtreme", "stieltjes_transform", MILLION, dict(method="chebcode_xtreme"), ""),
    ("hodlr", "stieltjes_transform", MILLION, dict(method="hodlr"), ""),
    ("speed_auto", "stieltjes_transform", MILLION, dict(method="speed_auto"), ""),
    ("chebcode f32", "stieltjes_transform", MILLION, dict(method="chebcode", precision="f32"), ""),
    ("with_deriv", "stieltjes_transform_with_deriv", HUNDRED_K, {}, "quadratic"),
    ("shrink auto", "shrink_eigenvalues", MILLION, dict(method="auto"), ""),
    ("shrink chebcode", "shrink_eigenvalues", MILLION, dict(method="chebcode"), ""),
    ("ledoit_wolf", "ledoit_wolf_shrinkage", HUNDRED_K, {}, "quadratic (blocked)"),
    ("direct_precision", "direct_precision_shrinkage", HUNDRED_K, {}, "quadratic (blocked)"),
    ("bema", "detect_spikes_bema", MILLION, {}, ""),
    ("tracy_widom", "detect_spikes_tracy_widom", MILLION, {}, ""),
    ("analyze_spikes", "analyze_spikes", HUNDRED_K, {}, "quadratic (blocked)"),
    ("estimate_population", "estimate_population_eigenvalues", HUNDRED_K, {},
     "quadratic (blocked)"),
    ("inverse_bbp", "inverse_bbp", MILLION, {}, ""),
    ("deconvolve n=1e5", "deconvolve_spiked", MILLION, dict(n_points=HUNDRED_K), "auto"),
    ("deconvolve chebf n=1e5", "deconvolve_spiked", MILLION,
     dict(n_points=HUNDRED_K, method="chebcode_fast"), ""),
    ("deconvolve fft5 n=1e5", "deconvolve_spiked", MILLION,
     dict(n_points=HUNDRED_K, method="fft5"), ""),
    ("clean n=1000", "clean_correlation_matrix", 1000, {}, "cubic (Jacobi)"),
]

C = 0.5


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak():
    """Lets VmHWM start again from the current resident size (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def one(index):
    import quorvalen as qv
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import mp_quantiles, spiked_spectrum

    label, fn_name, p, kwargs, _ = CASES[index]
    fn = getattr(qv, fn_name)
    if fn_name == "clean_correlation_matrix":
        z = np.random.default_rng(1).standard_normal((int(p / C), p))
        arg = np.corrcoef(z, rowvar=False)
        args = (arg, C)
    elif fn_name == "inverse_bbp":
        arg = np.linspace(4.0, 40.0, p)
        args = (arg, C)
    elif fn_name.startswith("stieltjes"):
        arg = mp_quantiles(p, C)
        args = (arg,)
    else:
        arg = spiked_spectrum(p, C)
        args = (arg, C)
    input_bytes = arg.nbytes
    # Warm up the code paths (pool, plans, NumPy's import of its pieces) on a tiny input.
    small = (args[0][:64, :64] if arg.ndim == 2 else args[0][:: max(1, p // 256)].copy(),) + args[1:]
    fn(*small, **{k: (min(v, 64) if k == "n_points" else v) for k, v in kwargs.items()})

    # Hand freed heap pages back first, so that the baseline is what is really in use.
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    exact_peak = reset_peak()
    base = status_kib("VmRSS")
    t0 = time.perf_counter()
    result = fn(*args, **kwargs)
    seconds = time.perf_counter() - t0
    peak = status_kib("VmHWM")
    del result
    print(json.dumps(dict(seconds=seconds, extra_mb=(peak - base) / 1024,
                          input_mb=input_bytes / 2**20, exact_peak=exact_peak)))


def main(patterns):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import header
    header("large inputs, serial, one call per fresh process")
    print(f"{'case':<24} {'function':<32} {'p':>9} {'seconds':>9} {'peak MB':>9} "
          f"{'input MB':>9} {'ratio':>6}  note")
    for i, (label, fn_name, p, kwargs, note) in enumerate(CASES):
        if patterns and not any(s in label for s in patterns):
            continue
        out = subprocess.run([sys.executable, __file__, "--one", str(i)], capture_output=True,
                             text=True, env=os.environ)
        if out.returncode != 0:
            print(f"{label:<24} {fn_name:<32} {p:>9} failed: {out.stderr.strip()[-300:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        size = f"{p}x{p}" if fn_name == "clean_correlation_matrix" else str(p)
        if not r["exact_peak"]:
            note = (note + "; " if note else "") + "peak since start"
        print(f"{label:<24} {fn_name:<32} {size:>9} {r['seconds']:>9.3f} {r['extra_mb']:>9.1f} "
              f"{r['input_mb']:>9.1f} {r['extra_mb'] / r['input_mb']:>6.1f}  {note}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        one(int(sys.argv[2]))
    else:
        main(sys.argv[1:])
