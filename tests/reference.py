"""Slow, obviously correct references for the tests.

NumPy re-computations of the Stieltjes sums for tolerance checks, and exact rational
arithmetic (fractions.Fraction) for bit-exact checks where an order of operations is fixed:
`fma` is a*b + c rounded once, `fmaf` the same in single precision.
"""
import math
from fractions import Fraction

import numpy as np


def exact_sums_at(queries, sources, eta, chunk=2048):
    """Unnormalised sum over sources of 1/(x - l - i*eta) at every query x (complex128)."""
    q = np.asarray(queries, dtype=np.float64)
    s = np.asarray(sources, dtype=np.float64)
    out = np.empty(q.size, dtype=np.complex128)
    for start in range(0, q.size, chunk):
        d = q[start:start + chunk, None] - s[None, :]
        den = d * d + eta * eta
        out[start:start + chunk] = (d / den).sum(axis=1) + 1j * (eta / den).sum(axis=1)
    return out


def exact_transform(values, eta):
    """S_i = (1/p) sum_j 1/(l_i - l_j - i*eta), self term included (complex128)."""
    v = np.asarray(values, dtype=np.float64)
    return exact_sums_at(v, v, eta) / v.size


def exact_transform_mp(values, eta):
    """The same with each pair term in exact rationals, rounded once at the end."""
    v = [Fraction(float(x)) for x in values]
    e = Fraction(float(eta))
    out = []
    for x in v:
        re = sum(((x - l) / ((x - l) ** 2 + e * e) for l in v), Fraction(0))
        im = sum((e / ((x - l) ** 2 + e * e) for l in v), Fraction(0))
        out.append(complex(float(re / len(v)), float(im / len(v))))
    return np.array(out)


def fma(a, b, c):
    """a*b + c rounded once to double."""
    return float(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def round_to_f32(x):
    """The float32 nearest to the rational x (ties to even)."""
    x = Fraction(x)
    guess = np.float32(float(x))
    candidates = [np.nextafter(guess, np.float32(-np.inf)), guess, np.nextafter(guess, np.float32(np.inf))]
    best = min(candidates, key=lambda c: (abs(Fraction(float(c)) - x),
                                          int(np.array(c).view(np.uint32)) & 1))
    return np.float32(best)


def fmaf(a, b, c):
    """a*b + c rounded once to single precision."""
    return round_to_f32(Fraction(float(np.float32(a))) * Fraction(float(np.float32(b)))
                        + Fraction(float(np.float32(c))))


def rational_to_float(x):
    """The double nearest to the rational x; +-inf where x is beyond the largest double."""
    try:
        return float(x)
    except OverflowError:
        return math.inf if x > 0 else -math.inf


def exact_trace_rescale(values, re, im, c):
    """The trace-preserving RIE shrinkage xi_i * trace / total in exact rationals, from the
    transform S = re + i*im at each value: xi = l / ((1 - c + l c Re S)^2 + (l c Im S)^2)
    (l itself where that denominator is 0), total the sum of the xi, no rescale unless
    total > 0. Each value is rounded once, to +-inf where it exceeds the largest double."""
    cf = Fraction(float(c))
    xi = []
    for lam, r, i in zip(*(map(Fraction, np.asarray(a, dtype=np.float64).tolist())
                           for a in (values, re, im))):
        u = lam * cf
        a = (1 - cf) + u * r
        b = u * i
        den = a * a + b * b
        xi.append(lam / den if den > 0 else lam)
    total = sum(xi, Fraction(0))
    trace = sum(map(Fraction, np.asarray(values, dtype=np.float64).tolist()), Fraction(0))
    factor = trace / total if total > 0 else Fraction(1)
    return np.array([rational_to_float(x * factor) for x in xi])


def relative_error(approx, exact):
    """Max and median of |approx - exact| / |exact| (complex)."""
    err = np.abs(np.asarray(approx) - np.asarray(exact)) / np.abs(np.asarray(exact))
    return float(err.max()), float(np.median(err))


def marchenko_pastur_sample(p, c, rng, spikes=()):
    """Eigenvalues of a Wishart sample covariance (population identity, optional spikes)."""
    n = int(round(p / c))
    scale = np.ones(p)
    scale[:len(spikes)] = np.sqrt(np.asarray(spikes, dtype=float))
    x = rng.standard_normal((n, p)) * scale
    return np.sort(np.linalg.eigvalsh(x.T @ x / n))


def graded_spectrum(p, decay_every=10):
    """Values decaying by a factor e every `decay_every` values (deep trees)."""
    return np.exp(-np.arange(p) / decay_every)[::-1].copy()


def reference_sums_at(queries, sources, eta, chunk=256):
    """Unnormalised sums at every query in float64, and the two scales of their errors.

    Returns (s, a_re, a): s = sum over sources of 1/(x - l - i*eta) (complex128), a_re =
    sum of |x - l| / ((x - l)^2 + eta^2), the moduli of the real terms, against which the
    rounding of a real part is measured, and a = sum of 1 / sqrt((x - l)^2 + eta^2), the
    moduli of the terms, the scale of an approximation that errs term by term. NumPy's
    pairwise sums put the real part within about log2(n) * 1e-16 * a_re of the exact sum
    of the rounded terms. For values whose squares stay inside the double range;
    `exact_sums_fraction` covers the rest."""
    q = np.asarray(queries, dtype=np.float64)
    src = np.asarray(sources, dtype=np.float64)
    s = np.empty(q.size, dtype=np.complex128)
    a_re = np.empty(q.size)
    a = np.empty(q.size)
    for start in range(0, q.size, chunk):
        part = slice(start, start + chunk)
        d = q[part, None] - src[None, :]
        den = d * d + eta * eta
        re_terms = d / den
        s[part] = re_terms.sum(axis=1) + 1j * (eta / den).sum(axis=1)
        a_re[part] = np.abs(re_terms).sum(axis=1)
        a[part] = (1.0 / np.sqrt(den)).sum(axis=1)
    return s, a_re, a


def exact_sums_fraction(queries, sources, eta):
    """The same triple (s, a_re, a) with every sum in exact rationals, rounded once, for
    values and eta anywhere in the double range (a from the rounded square roots of the
    exact denominators)."""
    src = [Fraction(float(x)) for x in sources]
    e = Fraction(float(eta))
    e2 = e * e
    out, scale_re, scale = [], [], []
    for x in map(float, queries):
        fx = Fraction(x)
        re = im = a_re = Fraction(0)
        a = 0.0
        for l in src:
            d = fx - l
            den = d * d + e2
            re += d / den
            im += e / den
            a_re += abs(d) / den
            a += math.exp(-0.5 * (math.log(den.numerator) - math.log(den.denominator)))
        out.append(complex(float(re), float(im)))
        scale_re.append(float(a_re))
        scale.append(a)
    return np.array(out, dtype=np.complex128), np.array(scale_re), np.array(scale)


def split_sums_at(queries, sources, eta, far=1e150):
    """The pair (s, a) of `exact_sums_fraction` for spectra where only a few pairs are far
    apart: each pair with |x - l| < far in float64 (terms within a few roundings, summed
    with math.fsum), each other pair in exact rationals rounded once (a from 1/|x - l|,
    which is within (eta/d)^2 of its modulus there)."""
    src = np.asarray(sources, dtype=np.float64)
    e = Fraction(float(eta))
    out, scale = [], []
    for x in map(float, queries):
        d = x - src
        near = np.abs(d) < far
        dn = d[near]
        den = dn * dn + eta * eta
        re = [math.fsum((dn / den).tolist())]
        im = [math.fsum((eta / den).tolist())]
        a = [math.fsum((1.0 / np.sqrt(den)).tolist())]
        for l in src[~near].tolist():
            fd = Fraction(x) - Fraction(l)
            fden = fd * fd + e * e
            re.append(float(fd / fden))
            im.append(float(e / fden))
            a.append(float(1 / abs(fd)))
        out.append(complex(math.fsum(re), math.fsum(im)))
        scale.append(math.fsum(a))
    return np.array(out, dtype=np.complex128), np.array(scale)
