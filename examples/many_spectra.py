"""Many spectra on a cluster: shrink_eigenvalues and detect_spikes_bema mapped over a few
hundred simulated spectra by Dask's distributed scheduler, checked bit for bit against a plain
loop in this process.

Users who shrink thousands of spectra (rolling windows, bootstrap replicates, many portfolios)
outgrow one process. The module's functions are pure, release the interpreter lock while they
compute, and pickle by name (a worker unpickles "quorvalen.shrink_eigenvalues" from its own
import of the module), so an engine that maps Python functions over data can run them as they
are. Here the engine is a LocalCluster of worker processes on this machine, one thread each,
talking over the loopback interface only, without a dashboard.

One catch: Dask slices the arrays it receives out of its network frames, so an array can
arrive contiguous but not aligned to 8 bytes, and the module accepts aligned arrays only (it
raises "eigenvalues must be contiguous"). The tasks therefore pass each spectrum through
np.require(values, requirements="CA"), which copies only an array that needs it; do the same
with arrays gathered back from a cluster before handing them to the module again.

Each spectrum stands in for one window of a long sample: p draws from the Marchenko-Pastur law
at ratio c, with a noise level and up to three spikes that change from spectrum to spectrum.

Needs dask[distributed] (pip install ".[cluster]", or pip install "dask[distributed]").

    python examples/many_spectra.py [--count 300] [--workers 4] [--p 20000]
"""
import argparse
import importlib
import logging
import math
import sys
import time

import numpy as np

import quorvalen as qv

C = 0.5


def marchenko_pastur_quantile(c, points=200_001):
    """The quantile function of the Marchenko-Pastur law of unit variance, on a fine grid."""
    a, b = (1 - math.sqrt(c)) ** 2, (1 + math.sqrt(c)) ** 2
    x = np.linspace(a, b, points)
    density = np.sqrt(np.clip((b - x) * (x - a), 0, None)) / (2 * math.pi * c * x)
    cdf = np.concatenate([[0.0], np.cumsum((density[1:] + density[:-1]) * 0.5 * np.diff(x))])
    cdf /= cdf[-1]
    return lambda u: np.interp(u, cdf, x)


def simulate(count, p, seed):
    quantile = marchenko_pastur_quantile(C)
    spectra = []
    for i in range(count):
        rng = np.random.default_rng([seed, i])
        values = rng.uniform(0.5, 2.0) * quantile(rng.random(p))
        k = int(rng.integers(0, 4))
        values[rng.choice(p, k, replace=False)] *= rng.uniform(3.0, 20.0, k)
        spectra.append(values)
    return spectra


def on_aligned(batch, fn, c):
    """fn(values, c) for every spectrum of the batch, on an aligned copy of the values where
    the transfer left them unaligned."""
    return [fn(np.require(values, requirements="CA"), c) for values in batch]


def same_bits(a, b):
    """Equal down to the last bit: arrays (dtype, shape and bytes), dicts, floats, ints."""
    if isinstance(a, dict):
        return (isinstance(b, dict) and list(a) == list(b)
                and all(same_bits(a[key], b[key]) for key in a))
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and a.tobytes() == b.tobytes())
    if isinstance(a, float):
        return type(b) is float and a.hex() == b.hex()
    return type(a) is type(b) and a == b


def wait_until(done, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            sys.exit("the cluster did not shut down in time")
        time.sleep(0.05)


def rate(count, seconds):
    return f"{count / seconds:8.1f} spectra/s ({seconds:6.3f} s)"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=300, help="number of spectra")
    ap.add_argument("--workers", type=int, default=4, help="worker processes")
    ap.add_argument("--p", type=int, default=20000, help="eigenvalues per spectrum")
    ap.add_argument("--batch", type=int, default=25, help="spectra per task in the batched runs")
    ap.add_argument("--seed", type=int, default=20261216)
    args = ap.parse_args()
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        sys.exit('this example needs dask[distributed]: pip install "dask[distributed]"')

    spectra = simulate(args.count, args.p, args.seed)
    functions = {"shrink_eigenvalues": qv.shrink_eigenvalues,
                 "detect_spikes_bema": qv.detect_spikes_bema}
    print(f"quorvalen {qv.__version__}: {args.count} spectra of {args.p} eigenvalues, c = {C}; "
          f"a cluster of {args.workers} worker processes")

    loop, seconds = {}, {}
    for name, fn in functions.items():
        fn(spectra[0], C)  # warm-up
        t0 = time.perf_counter()
        loop[name] = [fn(values, C) for values in spectra]
        seconds[name, "loop"] = time.perf_counter() - t0

    cluster_results = {}
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        client.run(importlib.import_module, "quorvalen")
        # the spectra go to the workers once, one to a task and in batches of --batch
        t0 = time.perf_counter()
        single = client.scatter([[values] for values in spectra])
        batches = client.scatter([spectra[i:i + args.batch]
                                  for i in range(0, len(spectra), args.batch)])
        scatter_seconds = time.perf_counter() - t0
        for name, fn in functions.items():
            for form, data in (("one spectrum a task", single),
                               (f"{args.batch} spectra a task", batches)):
                t0 = time.perf_counter()
                results = client.gather(client.map(on_aligned, data, fn=fn, c=C))
                seconds[name, form] = time.perf_counter() - t0
                cluster_results[name, form] = [r for batch in results for r in batch]
        # drop the data, then the workers, so that none is left calling a scheduler that has gone
        client.cancel(single + batches)
        wait_until(lambda: not client.who_has())
        cluster.scale(0)
        wait_until(lambda: not client.scheduler_info()["workers"])

    mismatches = 0
    for (name, form), results in cluster_results.items():
        if (name, "loop") in seconds:
            loop_rate = rate(args.count, seconds.pop((name, "loop")))
            print(f"{name:19s} {'loop':21s} {loop_rate}")
        differ = sum(not same_bits(a, b) for a, b in zip(loop[name], results))
        differ += abs(len(results) - len(loop[name]))
        mismatches += differ
        print(f"{name:19s} {form:21s} {rate(args.count, seconds[name, form])}, "
              f"{len(results) - differ} of {args.count} results equal to the loop's bit for bit")
    print(f"(sending the spectra to the workers took {scatter_seconds:.3f} s; spikes found in "
          f"{sum(r['k'] > 0 for r in loop['detect_spikes_bema'])} spectra)")
    if mismatches:
        sys.exit(f"{mismatches} results differ from the loop's")


if __name__ == "__main__":
    main()
