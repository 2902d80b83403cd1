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

clean_correlation_matrix on sample correlation matrices (n variables, n / c observations,
c = 0.5) beside numpy.linalg.eigh of the same matrix, with the BLAS's own threads and with
one thread (a subprocess whose BLAS is held to one thread), and the number of Jacobi sweeps
when the C++ test tool (tests/cpp/test_cleaning, built with -DQUORVALEN_BUILD_TESTS=ON) is
found. With --baseline DIR (a directory holding another build of the module, for example
one of main), that build cleans the same matrix in a subprocess, alternated with this one
run by run; the columns give its time, the speed-up and whether every result has the same
bits. n = 3000 takes minutes (more with a slow baseline): add it with --cleaning-large.

Run: python bench/estimators.py [--sizes 1e4,1e5,1e6] [--numpy-max 1e4] [--exact-max 1e5]
                                [--deconv-sizes 1e4,1e5] [--deconv-points 200,2000]
                                [--cleaning-sizes 300,1000,2000] [--cleaning-large]
                                [--baseline build/main/python]
                                [--jacobi-tool build/dev/tests/cpp/test_cleaning]
                                [--only shrink|deconvolve|cleaning]
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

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


def jacobi_sweeps(tool, matrix):
    """The sweep count of the Jacobi method on matrix, from the C++ test tool."""
    if not tool or not os.path.exists(tool):
        return "n/a"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "matrix.bin")
        np.ascontiguousarray(matrix, dtype="<f8").tofile(path)
        out = subprocess.run([tool, "--sweeps", path], capture_output=True, text=True, check=True)
    fields = dict(f.split("=", 1) for f in out.stdout.split())
    return fields["sweeps"]


EIGH_ONE_THREAD = """
import sys, time
import numpy as np
r = np.fromfile(sys.argv[1], dtype="<f8")
n = int(round(r.size ** 0.5))
r = r.reshape(n, n)
best = float("inf")
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    np.linalg.eigh(r)
    best = min(best, time.perf_counter() - t0)
print(best)
"""


def eigh_one_thread(matrix, repeat):
    """Best time of numpy.linalg.eigh with its BLAS held to one thread (a subprocess)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "matrix.bin")
        np.ascontiguousarray(matrix, dtype="<f8").tofile(path)
        out = subprocess.run([sys.executable, "-c", EIGH_ONE_THREAD, path, str(repeat)],
                             capture_output=True, text=True, check=True, env=env)
    return float(out.stdout)


def default_jacobi_tool():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(root, "build", "dev", "tests", "cpp", "test_cleaning")


CLEAN_BASELINE = """
import sys, time
import numpy as np
import quorvalen as qv
r = np.fromfile(sys.argv[1], dtype="<f8")
n = int(round(r.size ** 0.5))
t0 = time.perf_counter()
out = qv.clean_correlation_matrix(r.reshape(n, n), float(sys.argv[2]))
elapsed = time.perf_counter() - t0
np.savez(sys.argv[3], **{k: out[k] for k in ("covariance", "eigenvectors", "eigenvalues",
                                              "overlaps", "sigma2")})
print(elapsed)
"""

CLEAN_KEYS = ("covariance", "eigenvectors", "eigenvalues", "overlaps", "sigma2")


def clean_baseline(build, path, c, tmp):
    """One cleaning by another build of the module (a subprocess): (seconds, results)."""
    env = dict(os.environ, PYTHONPATH=build)
    result = os.path.join(tmp, "baseline.npz")
    out = subprocess.run([sys.executable, "-c", CLEAN_BASELINE, path, repr(c), result],
                         capture_output=True, text=True, check=True, env=env)
    with np.load(result) as z:
        return float(out.stdout), {k: z[k] for k in CLEAN_KEYS}


def same_bits(out, ref):
    return all(np.array_equal(np.asarray(out[k], dtype=np.float64).view(np.uint64),
                              np.asarray(ref[k], dtype=np.float64).view(np.uint64))
               for k in CLEAN_KEYS)


def bench_cleaning(args):
    """clean_correlation_matrix (single-threaded) beside eigh and, with --baseline, beside
    another build; max_abs_eig_diff compares the Rayleigh quotients of the returned
    eigenvectors with eigh's eigenvalues. Times are the best of the runs (the machine may be
    shared): --repeat runs up to n = 300, two above, one at n >= 3000."""
    c = 0.5
    header("clean_correlation_matrix beside numpy.linalg.eigh"
           + (f" and the build in {args.baseline}" if args.baseline else ""))
    print("n,c,clean_s,baseline_s,baseline/clean,same_bits,eigh_1thread_s,clean/eigh_1thread,"
          "eigh_s,clean/eigh,sweeps,max_abs_eig_diff")
    sizes = [int(float(s)) for s in args.cleaning_sizes.split(",")]
    if args.cleaning_large and 3000 not in sizes:
        sizes.append(3000)
    rng = np.random.default_rng(11)
    for n in sizes:
        r = np.corrcoef(rng.standard_normal((n, int(round(n / c)))))
        reps = args.repeat if n <= 300 else (2 if n < 3000 else 1)
        t_clean, t_base, bits, out = float("inf"), float("nan"), "n/a", None
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "matrix.bin")
            np.ascontiguousarray(r, dtype="<f8").tofile(path)
            for _ in range(reps):  # this build and the baseline in turn
                t, _, out = timed(lambda: qv.clean_correlation_matrix(r, c), 1)
                t_clean = min(t_clean, t)
                if args.baseline:
                    t, ref = clean_baseline(args.baseline, path, c, tmp)
                    t_base = t if math.isnan(t_base) else min(t_base, t)
                    bits = "yes" if same_bits(out, ref) else "NO"
        t_eigh, _, (lam, _) = timed(lambda: np.linalg.eigh(r), 7)  # threads contend under load
        t_eigh1 = eigh_one_thread(r, 3)
        vecs = out["eigenvectors"]
        rayleigh = np.einsum("ki,kl,li->i", vecs, r, vecs)
        diff = float(np.max(np.abs(rayleigh - lam[::-1])))
        print(f"{n},{c},{t_clean:.4f},{t_base:.4f},{t_base / t_clean:.2f},{bits},{t_eigh1:.4f},"
              f"{t_clean / t_eigh1:.1f},{t_eigh:.4f},{t_clean / t_eigh:.1f},"
              f"{jacobi_sweeps(args.jacobi_tool, r) if n < 3000 else 'n/a'},{diff:.1e}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e4,1e5,1e6")
    ap.add_argument("--numpy-max", default="1e4")
    ap.add_argument("--exact-max", default="1e5")
    ap.add_argument("--deconv-sizes", default="1e4,1e5")
    ap.add_argument("--deconv-points", default="200,2000")
    ap.add_argument("--cleaning-sizes", default="300,1000,2000")
    ap.add_argument("--cleaning-large", action="store_true", help="also clean at n = 3000")
    ap.add_argument("--baseline", help="a directory holding another build of quorvalen")
    ap.add_argument("--jacobi-tool", default=default_jacobi_tool())
    ap.add_argument("--only", choices=["shrink", "deconvolve", "cleaning"])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if args.only in (None, "shrink"):
        bench_shrink(args)
    if args.only in (None, "deconvolve"):
        bench_deconvolve(args)
    if args.only in (None, "cleaning"):
        bench_cleaning(args)


if __name__ == "__main__":
    main()
