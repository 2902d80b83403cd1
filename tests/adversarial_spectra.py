"""Spectra that are not Marchenko-Pastur-shaped, for the accuracy of every method on every
finite spectrum: outliers that stretch a grid, scales far from 1, graded and clustered
values, ties, values near the top of the double range, and the sizes where the FFT grid
reaches its cap of 2^20 points for the default eta.

Every builder is deterministic (no sampling), returns an ascending float64 array and is
cheap, so tests and benchmarks can rebuild a spectrum at any size.
"""
import math

import numpy as np

GRID_CAP = 1 << 20


def default_eta(p):
    return 0.1 / math.sqrt(p)


def mp_quantiles(p, c=0.5, sigma2=1.0):
    """A typical Marchenko-Pastur spectrum: the quantiles (k + 1/2)/p of the MP law."""
    a, b = (1 - math.sqrt(c)) ** 2, (1 + math.sqrt(c)) ** 2
    x = np.linspace(a, b, 400_001)
    x[0] = max(x[0], 1e-300)  # c = 1: the density's pole at 0 is integrable
    dens = np.sqrt(np.clip((b - x) * (x - a), 0, None)) / (2 * np.pi * c * x)
    cdf = np.concatenate([[0.0], np.cumsum((dens[1:] + dens[:-1]) * 0.5 * np.diff(x))])
    cdf /= cdf[-1]
    return sigma2 * np.interp((np.arange(p) + 0.5) / p, cdf, x)


def grid_target(values, eta):
    """The FFT grid's uncapped size target ceil(8 L / eta), L the padded range."""
    a, b = float(values[0]), float(values[-1])
    pad = max(1000.0 * eta, 0.75 * (b - a))
    length = (b + pad) - (a - pad)
    return math.ceil(8.0 * length / eta)


def cap_range(p):
    """The spread R of a spectrum of p values at which ceil(8 L / eta) reaches the cap for
    the default eta: L = 2.5 R once 0.75 R exceeds 1000 eta."""
    return GRID_CAP * default_eta(p) / 20.0


def spike_above(p, factor=300.0):
    """An MP bulk of p - 1 values and one spike `factor` times its largest value."""
    bulk = mp_quantiles(p - 1)
    return np.append(bulk, factor * bulk[-1])


def geometric(p, lo=1e-4, hi=1e4):
    return np.geomspace(lo, hi, p)


def two_clusters(p, far=1e4):
    """Two MP-shaped clusters of p/2 values, the second `far` above the first."""
    half = mp_quantiles(p // 2)
    return np.concatenate([half, far + mp_quantiles(p - p // 2)])


def integer_ties(p, levels=10):
    """The integers 1 .. levels, each repeated p/levels times (the rest on the last)."""
    k = p // levels
    v = np.repeat(np.arange(1.0, levels + 1.0), k)
    return np.concatenate([v, np.full(p - v.size, float(levels))])


def huge_with_bulk(p, huge=1e154):
    return np.append(mp_quantiles(p - 1), huge)


def lone_value_in_a_gap(p, gap_in_eta=1000.0):
    """Two tight clusters (width eta/100) at -D and +D, D = gap_in_eta * eta for the default
    eta, and one value at 0 between them: at that value the real part cancels and the
    imaginary part is small, so the Lorentzian's periodic images on the FFT grid are a
    large part of it."""
    eta = default_eta(p)
    d = gap_in_eta * eta
    half = (p - 1) // 2
    left = -d + np.linspace(0.0, 0.01 * eta, half)
    right = d + np.linspace(0.0, 0.01 * eta, p - 1 - half)
    return np.concatenate([left, [0.0], right])


def box_at_opening(p, theta):
    """p equally spaced values over a width just below 2 * theta * eta (default eta): the
    whole spectrum is one box that a Chebyshev walk with opening ratio theta sums by its
    proxies even from inside, where their interpolation is at its least accurate."""
    return np.linspace(0.0, 0.99 * 2.0 * theta * default_eta(p), p)


def uniform_at_cap(p, fraction):
    """p equally spaced values over a spread of `fraction` times cap_range(p): the grid
    stays uncapped below fraction 1 and is capped above it."""
    return np.linspace(0.0, fraction * cap_range(p), p)


def linspace_with_spike(p=20001, spike=1000.0):
    """A uniform bulk on [0.5, 3] whose largest value is replaced by a spike."""
    v = np.linspace(0.5, 3.0, p)
    v[-1] = spike
    return v


def mp_with_spike_scaled(p=60000, spike=25.0, scale=100.0):
    """An MP-shaped spectrum (c = 0.5) whose largest value is a spike, in other units."""
    v = mp_quantiles(p)
    v[-1] = spike
    return np.sort(v) * scale


# The spectra nearest to each method's bound: where the approximation of one term is at its
# worst, with many terms at that place and the others' moduli small beside them.

def box_centre_ties(theta, n=1000, position=0.192):
    """For eta = 1: a box of half-width just below theta (the widest a Chebyshev walk with
    opening ratio theta sums by its proxies from inside), a value at its centre and n ties at
    `position` times its half-width. From the centre the kernel's pole is nearest the box's
    interpolation; the ties sit where that error peaks (0.192 for 9 nodes, 0.155 for 11)."""
    hw = theta * (1.0 - 1e-9)
    return np.sort(np.r_[-hw, 0.0, np.full(n, position * hw), hw])


def taylor_two_groups(n=10000, eta=0.03):
    """A Taylor-treecode box [0.5, 0.8] (the values 0 and 1 fix the root interval
    [-0.1, 1.1]) holding 11% of n ties at its lower end and the rest at its upper end, and a
    value just beyond twice the box's length from their centroid on the lower side: the
    box's order-6 series is taken there and errs most against the terms' moduli."""
    n1 = round(0.11 * n)
    low, high = 0.5 + 1e-12, 0.8
    centroid = (n1 * low + (n - n1) * high) / n
    x = centroid - math.sqrt((0.6 * (1.0 + 1e-9)) ** 2 - eta * eta)
    return np.sort(np.r_[0.0, x, np.full(n1, low), np.full(n - n1, high), 1.0])


def quarter_step_ties(n=1000, offset=-0.22, at=3.66):
    """For eta = 1: a spread that caps the FFT grid with a step just below eta/4, the
    coarsest the grid roads keep, and n ties `offset` eta from a lone value, where the
    8-point stencil errs most on a term's real part."""
    spread = GRID_CAP / 10.0 * (1.0 - 1.5e-6)
    return np.sort(np.r_[0.0, at, np.full(n, at + offset), spread])


def lone_value_beside_far_outlier():
    """A lone value (2.9) between a uniform run and 400 ties, with a far value (533) that
    widens Ewald's far-field grid; for eta = 0.103."""
    return np.r_[np.linspace(-1.2, 2.57, 400), 2.9, np.full(400, 4.32), 533.0]


def lone_value_between_ties(n1=1249, d1=13.711, n2=3074, d2=35.2295, spread=5227.52):
    """For eta = 1: a lone value at 0 between n1 ties at -d1 and n2 ties at +d2, whose real
    parts nearly cancel there, about one Gaussian width of Ewald's split (1/alpha = 14.3
    eta) and more from it, and a far value that puts the far-field step at alpha h near 1/2
    with the phases that make the ties' errors add."""
    return np.sort(np.r_[0.0, np.full(n1, -d1), np.full(n2, d2), spread - d1])


def near_tied_levels(p, levels=10, spacing=0.0558, ulps=2, start=0.0):
    """`levels` values `spacing` apart, each split into ulps + 1 values one ulp apart,
    repeated to p values: a repeated eigenvalue as an eigensolver returns it."""
    level = start + spacing * np.arange(levels)
    sub = [level]
    for _ in range(ulps):
        sub.append(np.nextafter(sub[-1], np.inf))
    return np.sort(np.resize(np.stack(sub, 1).ravel(), p))


# name -> (builder of p values, default size)
SPECTRA = {
    "mp": (mp_quantiles, 2000),
    "spike_300x": (spike_above, 2000),
    "scaled_1e-3": (lambda p: mp_quantiles(p) * 1e-3, 2000),
    "scaled_1e3": (lambda p: mp_quantiles(p) * 1e3, 2000),
    "geometric": (geometric, 2000),
    "two_clusters": (two_clusters, 2000),
    "integer_ties": (integer_ties, 2000),
    "huge_alone": (lambda p: np.full(p, 1e154), 1),
    "huge_with_bulk": (huge_with_bulk, 2000),
    "lone_value_in_a_gap": (lone_value_in_a_gap, 2000),
    "box_at_opening_0.5": (lambda p: box_at_opening(p, 0.5), 2000),
    "box_at_opening_0.55": (lambda p: box_at_opening(p, 0.55), 2000),
}
