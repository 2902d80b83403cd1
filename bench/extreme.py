"""The fast roads on spectra at the ends of the double range, beside the ordinary spectrum of
the same size: the cost that a change of units, or a few extreme values, adds.

Cases (p values, uniform on [0.0858, 2.914], eta = 0.1/sqrt(p) unless said):
  ordinary   the spectrum itself
  outlier    one value set to 1e300, eta = 1e-10 (a span no power of two brings into range)
  x1e160     values and eta times 1e160 (eta^2 overflows)
  x1e60      values and eta times 1e60 (the Taylor series' powers overflow)
  x1e-160    values and eta times 1e-160 (eta^2 underflows)
  levels     9 levels 1e12 + k 2^-13 (consecutive doubles, tied many times)
  eta1e-100  the spectrum itself with eta = 1e-100 (a spread 1e100 eta: beyond one power
             of two for the Taylor treecode)
  geometric  10**linspace(-300, 300, p) (spread over 600 decades; --geometric to include)

Each call runs in a child process per build, the builds alternating, so that two builds are
measured side by side in one run:

    python bench/extreme.py --build old=/path/to/old/python --build new=/path/to/new/python

Without --build the installed module is measured. Prints the best of --repeat runs.
"""
import argparse
import os
import subprocess
import sys
import time

CHILD = r"""
import math, sys, time
import numpy as np
import quorvalen as qv
case, method, par, repeat = sys.argv[1], sys.argv[2], sys.argv[3] == "par", int(sys.argv[4])
p = int(sys.argv[5])
base = np.sort(np.random.default_rng(0).uniform(0.0858, 2.914, p))
eta = 0.1 / math.sqrt(p)
if case == "outlier":
    v = base.copy(); v[-1] = 1e300; eta = 1e-10
elif case.startswith("x"):
    f = float(case[1:]); v = base * f; eta = eta * f
elif case == "eta1e-100":
    v = base; eta = 1e-100
elif case == "levels":
    v = np.sort(1e12 + (np.arange(p) % 9) * 2.0 ** -13)
elif case == "geometric":
    v = 10 ** np.linspace(-300, 300, p)
else:
    v = base
best = math.inf
for _ in range(repeat):
    t = time.perf_counter()
    r = qv.stieltjes_transform(v, eta=eta, method=method, parallel=par)
    best = min(best, time.perf_counter() - t)
assert np.isfinite(r["real"]).all() and np.isfinite(r["imag"]).all()
print(best)
"""

CASES = ["ordinary", "outlier", "x1e160", "x1e60", "x1e-160", "levels", "eta1e-100"]
METHODS = ["chebcode_fast", "fft5", "hodlr", "treecode"]


def run(build, case, method, mode, repeat, p, timeout):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = build
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, case, method, mode, str(repeat), str(p)],
                             env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f">{timeout:.0f} s"
    if out.returncode != 0:
        return "failed"
    return f"{float(out.stdout):.3f} s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", default=[], help="name=PYTHONPATH")
    ap.add_argument("--p", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--methods", default=",".join(METHODS))
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--modes", default="ser,par")
    ap.add_argument("--geometric", action="store_true")
    ap.add_argument("--timeout", type=float, default=600.0)
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build] or [("installed", None)]
    cases = args.cases.split(",") + (["geometric"] if args.geometric else [])
    print(f"# p = {args.p}, best of {args.repeat}, {os.cpu_count()} CPUs; "
          f"{time.strftime('%Y-%m-%d %H:%M')}")
    print("| case | road | mode | " + " | ".join(name for name, _ in builds) + " |")
    print("|---|---|---|" + "---|" * len(builds))
    for case in cases:
        for method in args.methods.split(","):
            for mode in args.modes.split(","):
                times = [run(path, case, method, mode, args.repeat, args.p, args.timeout)
                         for _, path in builds]
                print(f"| {case} | {method} | {mode} | " + " | ".join(times) + " |", flush=True)


if __name__ == "__main__":
    main()
