"""Shared pieces of the benchmark scripts: test spectra, exact references on a subset of
evaluation points, timing, and a header line describing the machine."""
import os
import platform
import time

import numpy as np

import quorvalen as qv


def mp_quantiles(p, c=0.5, sigma2=1.0):
    """A typical Marchenko-Pastur spectrum: the p quantiles (k + 1/2)/p of the MP law."""
    a, b = (1 - np.sqrt(c)) ** 2, (1 + np.sqrt(c)) ** 2
    x = np.linspace(a, b, 400_001)
    dens = np.sqrt(np.clip((b - x) * (x - a), 0, None)) / (2 * np.pi * c * x)
    cdf = np.concatenate([[0.0], np.cumsum((dens[1:] + dens[:-1]) * 0.5 * np.diff(x))])
    cdf /= cdf[-1]
    return sigma2 * np.interp((np.arange(p) + 0.5) / p, cdf, x)


def spiked_spectrum(p, c=0.5, spikes=(25.0, 12.0, 6.0)):
    """The MP quantiles with the largest values replaced by sample spikes."""
    v = mp_quantiles(p, c)
    v[-len(spikes):] = sorted(spikes)
    return v


def graded_spectrum(p, decay_every=10):
    """Values decaying by a factor e every `decay_every` values (very deep trees)."""
    return np.exp(-np.arange(p) / decay_every)[::-1].copy()


def mp_x100(p):
    """The MP quantiles in other units (times 100): a spread of about 6e4 / sqrt(p) eta for
    the default eta, beyond what the FFT grid's 2^20 points resolve."""
    return mp_quantiles(p) * 100.0


def spike_300x(p):
    """An MP bulk of p - 1 values and one spike 300 times its largest value."""
    bulk = mp_quantiles(p - 1)
    return np.append(bulk, 300.0 * bulk[-1])


def wishart_spectrum(p, c=0.5, seed=11):
    """The eigenvalues of one sampled white Wishart matrix X'X/n (n = p/c Gaussian samples),
    drawn through the bidiagonal model of the real Laguerre ensemble, which has the same
    eigenvalue distribution as the dense matrix at a fraction of the cost (scipy, about
    two minutes at p = 1e5). Unlike the quantiles, a sample has its random gaps and
    near-ties, and an edge that fluctuates."""
    from scipy.linalg import eigvalsh_tridiagonal

    n = int(round(p / c))
    rng = np.random.default_rng(seed)
    a = np.sqrt(rng.chisquare(n - np.arange(p)))     # diagonal of the bidiagonal factor
    b = np.sqrt(rng.chisquare(p - np.arange(1, p)))  # its subdiagonal
    d = a * a
    d[1:] += b * b
    return np.sort(eigvalsh_tridiagonal(d, b * a[:-1], lapack_driver="sterf") / n)


SPECTRA = {"mp": mp_quantiles, "spiked": spiked_spectrum, "graded": graded_spectrum,
           "mp_x100": mp_x100, "spike_300x": spike_300x, "wishart": wishart_spectrum}


def exact_at(values, eta, idx, chunk=512):
    """The exact normalised transform at values[idx] (NumPy, chunked)."""
    q = values[idx]
    out = np.empty(q.size, dtype=np.complex128)
    for s in range(0, q.size, chunk):
        d = q[s:s + chunk, None] - values[None, :]
        den = d * d + eta * eta
        out[s:s + chunk] = ((d / den).sum(1) + 1j * (eta / den).sum(1)) / values.size
    return out


def rel_errors(approx, exact):
    err = np.abs(approx - exact) / np.abs(exact)
    return float(err.max()), float(np.median(err))


def timed(fn, repeat=3):
    """(min, median) wall time of fn() in seconds, and its last result."""
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), float(np.median(times)), result


def isa_level():
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    if {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"} <= flags:
        return "x86-64-v4"
    if {"avx2", "fma", "bmi2"} <= flags:
        return "x86-64-v3"
    return "x86-64"


def header(title):
    cpu = platform.processor() or "unknown cpu"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"# {title}: quorvalen {qv.__version__}, numpy {np.__version__}, {cpu}, "
          f"ISA {isa_level()}, {threads} threads")
