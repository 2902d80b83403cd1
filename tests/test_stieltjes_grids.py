"""The grid and Ewald roads of stieltjes_transform: "fft5", "fft3", "fft2", "ewald",
"adaptive" and "dst"."""
import math
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quorvalen as qv
from adversarial_spectra import lone_value_beside_far_outlier, lone_value_between_ties
from helpers import transform, parts
from reference import (exact_transform, graded_spectrum, marchenko_pastur_sample,
                       reference_sums_at)

FFT = ["fft5", "fft3", "fft2"]
GRID_METHODS = FFT + ["ewald", "adaptive", "dst"]


def spectra():
    rng = np.random.default_rng(11)
    return {
        "mp": marchenko_pastur_sample(400, 0.5, rng),
        "spiked": marchenko_pastur_sample(400, 0.5, rng, spikes=(30.0, 9.0)),
        "graded": graded_spectrum(400),
        "uniform": np.sort(rng.uniform(-3.0, 5.0, 1500)),
        "clustered": np.sort(np.concatenate([rng.normal(0.0, 1e-3, 200), rng.normal(4.0, 0.5, 200)])),
    }


SPECTRA = spectra()


def padded_range(values, eta):
    a, b = float(values[0]), float(values[-1])
    pad = max(1000.0 * eta, 0.75 * (b - a))
    return (b + pad) - (a - pad)


def periodic_images(values, eta, length, terms=400):
    """(1/p) sum of the Lorentzian's periodic images at distances d + m*length, m != 0."""
    d = values[:, None] - values[None, :]
    out = np.zeros(values.size)
    for m in range(1, terms):
        for s in (m, -m):
            dd = d + s * length
            out += (eta / (dd * dd + eta * eta)).sum(axis=1)
    return out / values.size


# ---------------------------------------------------------------- the FFT grid road


@pytest.mark.parametrize("name", sorted(SPECTRA))
@pytest.mark.parametrize("cutoff", [None, 3.0])
def test_fft_methods_are_one_road(name, cutoff):
    v = SPECTRA[name]
    eta = 0.1 / math.sqrt(v.size)
    base = transform(v, "fft5", cutoff=cutoff, eta=eta)
    for m in FFT[1:]:
        assert np.array_equal(transform(v, m, cutoff=cutoff, eta=eta), base)
    # The cut-off does not act on the grid road.
    assert np.array_equal(base, transform(v, "fft5", eta=eta))


@pytest.mark.parametrize("name", sorted(SPECTRA))
@pytest.mark.parametrize("eta_factor", [0.1, 1.0, 10.0])
def test_fft_accuracy(name, eta_factor):
    # The grid convolves with the Lorentzian of a periodic grid of period L, the padded
    # range: every source adds its images at distances d + mL, at most
    # 2 eta/L^2 * sum_m 1/(m - 0.4)^2 < 7 eta/L^2 since |d| <= L/2.5. The odd kernel sees no
    # images (|d| < L/2). What is left is the 8-point Lagrange interpolation, used twice
    # (spreading, gathering) on a grid of h <= eta/8: per source at most
    # max|prod (f - node)| / 8! * h^8 * max|K^(8)| ~ 1.1e-3 * 8^-8 * 8!/eta = 2.6e-6/eta,
    # so 5e-6/eta for both; measured up to 2.2e-6/eta on these spectra.
    v = SPECTRA[name]
    eta = eta_factor / math.sqrt(v.size)
    exact = exact_transform(v, eta)
    got = transform(v, "fft5", eta=eta)
    length = padded_range(v, eta)
    assert np.abs(got.real - exact.real).max() <= 5e-6 / eta
    assert np.abs(got.imag - exact.imag).max() <= 7 * eta / length**2 + 5e-6 / eta


@pytest.mark.parametrize("name", ["mp", "graded", "clustered"])
def test_fft_imaginary_part_is_the_periodic_lorentzian(name):
    v = SPECTRA[name][::2].copy()
    eta = 0.1 / math.sqrt(v.size)
    exact = exact_transform(v, eta)
    periodic = exact.imag + periodic_images(v, eta, padded_range(v, eta))
    got = transform(v, "fft5", eta=eta)
    assert np.abs(got.imag - periodic).max() <= 5e-6 / eta
    # The images are most of the error: what remains is far below them.
    assert np.abs(got.imag - periodic).max() <= 0.1 * np.abs(got.imag - exact.imag).max()


@pytest.mark.parametrize("eta", [1e-3, 0.05, 2.0])
def test_fft_single_value(eta):
    s = transform([0.7], "fft5", eta=eta)
    # On its own grid point; by symmetry no real part, Im = 1/eta plus the images.
    assert abs(s[0].real) <= 1e-12 / eta
    assert abs(s[0].imag - 1 / eta) <= 1e-6 / eta


# ---------------------------------------------------------------- the Ewald road


def ewald_split(eta):
    alpha = 0.07 / eta
    return alpha, 3.0 / alpha


@pytest.mark.parametrize("name", sorted(SPECTRA))
@pytest.mark.parametrize("eta_factor", [0.1, 1.0])
def test_ewald_accuracy(name, eta_factor):
    # Near pairs are exact up to the Gaussian cut at rc (exp(-9) of a kernel); the far part
    # is deposited and gathered linearly on a grid of step h <= 1/(2 alpha), so its error is
    # of order (h alpha)^2 / 6 <= 4% of the far kernel, and the far kernel is the smooth
    # part. Measured at most 1.8e-2 of max|S| (graded spectrum, p = 100 .. 3000).
    v = SPECTRA[name]
    eta = eta_factor / math.sqrt(v.size)
    exact = exact_transform(v, eta)
    got = transform(v, "ewald", eta=eta)
    assert np.abs(got - exact).max() <= 4e-2 * np.abs(exact).max()


@pytest.mark.parametrize("eta", [1e-3, 0.3, 7.0])
def test_ewald_single_value(eta):
    s = transform([2.5], "ewald", eta=eta)
    assert s[0].real == 0.0
    assert s[0].imag == eta * (1.0 / (eta * eta))


@pytest.mark.parametrize("p", [2, 3, 7, 64])
@pytest.mark.parametrize("eta", [1e-12, 1e-3, 0.5, 40.0])
@pytest.mark.parametrize("value", [-2.0, 0.0, 1e9])
def test_ewald_spectrum_without_spread(p, eta, value):
    # Every window holds all values and every far sample is zero: the near sums alone,
    # p self terms eta * (1/eta^2) added in order, are the answer.
    re, im = parts(np.full(p, value), "ewald", eta=eta)
    term = eta * (1.0 / (eta * eta))
    acc = 0.0
    for _ in range(p):
        acc = acc + term
    assert np.all(re == 0.0)
    assert np.all(im == acc * (1.0 / p))
    np.testing.assert_allclose(im, exact_transform(np.full(p, value), eta).imag, rtol=1e-14)


@pytest.mark.parametrize("eta", [0.01, 0.2])
def test_ewald_window_is_closed_at_rc(eta):
    alpha, rc = ewald_split(eta)
    inside = transform([0.0, rc], "ewald", eta=eta)
    outside = transform([0.0, np.nextafter(rc, np.inf)], "ewald", eta=eta)
    # At distance exactly rc each value holds the other in its window: the damped term
    # K(d) * exp(-alpha^2 d^2), d = -rc for the first value, +rc for the second.
    d = -rc
    w = 1.0 / (d * d + eta * eta)
    g = math.exp(d * (alpha * (-alpha) * d))
    damped_re, damped_im = d * w * g / 2, eta * w * g / 2
    np.testing.assert_allclose(inside.real - outside.real, [damped_re, -damped_re], rtol=1e-6)
    np.testing.assert_allclose(inside.imag - outside.imag, [damped_im, damped_im], rtol=1e-6)


def test_ewald_gaps_above_rc():
    # Only self terms are near: the whole pair interaction comes from the far grid.
    eta = 0.01
    _, rc = ewald_split(eta)
    v = np.cumsum(np.full(30, 1.5 * rc)) + np.linspace(0.0, 0.3 * rc, 30)
    exact = exact_transform(v, eta)
    got = transform(v, "ewald", eta=eta)
    # The real parts come from the grid alone; the imaginary parts are the self terms
    # plus the far part, whose linear deposit smears each value's own charge over a grid
    # step (h alpha ~ 0.37 here: 0.5 * 2f(1 - f) * K_far(h) ~ 2.3e-3/eta at most).
    assert np.abs(got.real - exact.real).max() <= 4e-2 * np.abs(exact.real).max()
    assert np.abs(got.imag - exact.imag).max() <= 3e-3 / eta / v.size


def ewald_by_pairs(values, eta):
    """Ewald's split summed pair by pair (normalised): the damped kernel over |d| <= rc,
    and the far kernel K(1 - g) read through the linear deposit and gather of the automatic
    grid, bilinear in the two values' positions, without the FFT or any periodic image."""
    v = np.asarray(values, dtype=np.float64)
    alpha, rc = ewald_split(eta)
    a, b = v[0], v[-1]
    r5 = (b - a) * 5.0
    origin, length = a - r5, (b + r5) - (a - r5)
    t = math.ceil(alpha * (length + length))
    h = length / (1 << (min(max(t, v.size), 1 << 20) - 1).bit_length())
    u = (v - origin) / h
    cell = np.floor(u)
    f = u - cell
    total = np.empty(v.size, dtype=np.complex128)
    for lo in range(0, v.size, 256):
        x = slice(lo, lo + 256)
        d = v[x, None] - v[None, :]
        kernel = (d + 1j * eta) / (d * d + eta * eta)
        near = np.where(np.abs(d) <= rc, kernel * np.exp(-(alpha * d) ** 2), 0.0).sum(1)
        for da, wa in ((0, 1 - f[x]), (1, f[x])):
            for db, wb in ((0, 1 - f), (1, f)):
                s = ((cell[x, None] + da) - (cell[None, :] + db)) * h
                far = (s + 1j * eta) / (s * s + eta * eta) * (1 - np.exp(-(alpha * s) ** 2))
                near = near + (wa[:, None] * wb[None, :] * far).sum(1)
        total[x] = near
    return total / v.size


# A lone value between clusters, with a far value that widens the far-field grid to its
# coarsest step (alpha h near 1/2): at the lone value the clusters' real parts cancel, so
# the far part's linear interpolation error on them (up to 5.7% of a term's modulus about
# one Gaussian width away) is large against |S|. It stays within 0.87 of the terms'
# imaginary parts, whatever the spectrum.
LONE_VALUES = {
    "beside_far_outlier": (lone_value_beside_far_outlier, 0.103),
    "between_ties": (lone_value_between_ties, 1.0),
}


@pytest.mark.parametrize("name", sorted(LONE_VALUES))
def test_ewald_at_a_lone_value_is_its_far_fields_linear_interpolation(name):
    build, eta = LONE_VALUES[name]
    v = build()
    got = transform(v, "ewald", eta=eta)
    pairs = ewald_by_pairs(v, eta)
    s, _, a = reference_sums_at(v, v, eta)
    exact, moduli = s / v.size, a / v.size
    # the grid adds nothing but the interpolation: no image, no lost term
    assert np.max(np.abs(got - pairs) / moduli) <= 1e-12
    err = np.abs(got - exact)
    assert np.max(err / moduli) <= 1e-1
    assert np.max(err / exact.imag) <= 0.9


# ---------------------------------------------------------------- shared behaviour


@pytest.mark.parametrize("method", GRID_METHODS)
@pytest.mark.parametrize("order", ["descending", "shuffled"])
def test_input_order(method, order):
    v = SPECTRA["spiked"]
    eta = 0.05
    perm = np.arange(v.size)[::-1] if order == "descending" else np.random.default_rng(5).permutation(v.size)
    base = transform(v, method, eta=eta)
    assert np.array_equal(transform(v[perm], method, eta=eta), base[perm])


@pytest.mark.parametrize("method", GRID_METHODS)
@pytest.mark.parametrize("name", ["mp", "uniform"])
def test_parallel_gives_the_same_bits(method, name):
    v = SPECTRA[name]
    eta = 0.1 / math.sqrt(v.size)
    serial = transform(v, method, eta=eta)
    for parallel in (True, None):
        assert np.array_equal(transform(v, method, parallel=parallel, eta=eta), serial)


@pytest.mark.parametrize("method", GRID_METHODS)
def test_concurrent_calls(method):
    rng = np.random.default_rng(3)
    problems = [(np.sort(rng.uniform(0, 4, p)), 0.1 / math.sqrt(p)) for p in (50, 700, 3000, 700, 50, 3000)]
    sequential = [transform(v, method, eta=eta) for v, eta in problems]
    barrier = threading.Barrier(len(problems))

    def run(k):
        barrier.wait()
        v, eta = problems[k]
        return [transform(v, method, eta=eta) for _ in range(3)]

    with ThreadPoolExecutor(max_workers=len(problems)) as pool:
        results = list(pool.map(run, range(len(problems))))
    for k, runs in enumerate(results):
        for r in runs:
            assert np.array_equal(r, sequential[k])


# ---------------------------------------------------------------- extreme scales


def scaled_problem(method, e):
    # Problems that already sit in the units the grids choose: for "fft5" a padded range
    # L = 2.5 * 0.6 in [1, 2); for "ewald" eta and the spread in [1, 2).
    rng = np.random.default_rng(8)
    if method == "fft5":
        v, eta = np.sort(rng.uniform(0.01, 0.61, 200)), 2.0**-13
        v[0], v[-1] = 0.01, 0.61
    else:
        v, eta = np.sort(rng.uniform(1.0, 2.9, 200)), 1.25
        v[0], v[-1] = 1.0, 2.9
    return np.ldexp(v, e), float(np.ldexp(eta, e))


@pytest.mark.parametrize("method", ["fft5", "ewald"])
@pytest.mark.parametrize("e", [-1000, -700, -330, 330, 700, 1000])
def test_far_scales_run_in_other_units(method, e):
    # A spectrum scaled by 2^e has the transform scaled by 2^-e. Far from unit scale, where
    # squares and ranges would underflow or overflow (and the packed FFT would lose its
    # accuracy), the grids work in units that bring the problem back, so the result is the
    # unscaled one, to the bit.
    v, eta = scaled_problem(method, 0)
    base = transform(v, method, eta=eta)
    vs, etas = scaled_problem(method, e)
    got = transform(vs, method, eta=etas)
    assert np.array_equal(np.ldexp(got.real, e), base.real)
    assert np.array_equal(np.ldexp(got.imag, e), base.imag)


EXTREMES = {
    # name: (values, eta, the unnormalised sums fit in a double)
    "tiny eta": (np.linspace(0.0, 1.0, 500), 1e-200, True),
    "huge eta": (np.linspace(0.0, 1.0, 500), 1e300, True),
    "largest eta": (np.linspace(-3.0, 1.0, 50), np.finfo(float).max, True),
    "widest spectrum": (np.linspace(-1.0, 1.0, 300) * np.finfo(float).max, 1.0, True),
    "huge values": (np.linspace(1e300, 1.5e300, 300), 1e297, True),
    "tiny values": (np.linspace(1e-300, 2e-300, 300), 1e-303, True),
    "subnormal values": (np.arange(1, 301) * 5e-324, 1e-300, True),
    "no spread, eta below spacing": (np.full(6, 1.0), 1e-20, True),
    "no spread, tiny eta": (np.full(6, 3.0), 1e-250, True),
    "no spread at zero, tiny eta": (np.zeros(4), 1e-300, True),
    # 1/eta alone exceeds the double range: infinite sums are the rounded answer.
    "subnormal eta": (np.linspace(0.0, 1.0, 500), 1e-310, False),
    "no spread at zero, subnormal eta": (np.zeros(4), 5e-324 * 4, False),
}


@pytest.mark.parametrize("method", ["fft5", "ewald", "adaptive", "dst"])
@pytest.mark.parametrize("case", sorted(EXTREMES))
def test_extreme_inputs_give_no_nan(method, case):
    v, eta, fits = EXTREMES[case]
    re, im = parts(v, method, eta=eta)
    assert not np.any(np.isnan(re)) and not np.any(np.isnan(im))
    if fits:
        assert np.all(np.isfinite(re)) and np.all(np.isfinite(im))


@pytest.mark.parametrize("method", ["fft5", "ewald"])
@pytest.mark.parametrize("e", [-1000, -640, 640, 1000])
def test_far_scales_are_accurate(method, e):
    # Ordinary spectra scaled far away keep the accuracy of the method.
    rng = np.random.default_rng(2)
    v = np.sort(rng.uniform(0.0, 3.0, 300))
    eta = 0.02
    exact = exact_transform(v, eta)
    got = transform(np.ldexp(v, e), method, eta=float(np.ldexp(eta, e)))
    got = np.ldexp(got.real, e) + 1j * np.ldexp(got.imag, e)
    np.testing.assert_allclose(got, transform(v, method, eta=eta), rtol=1e-11, atol=1e-11 * np.abs(exact).max())


@pytest.mark.parametrize("method", ["fft5", "ewald"])
def test_huge_eta(method):
    v = np.linspace(0.0, 1.0, 500)
    eta = 1e300
    re, im = parts(v, method, eta=eta)
    # S = (1/p) sum (d + i eta)/(d^2 + eta^2) = (mean of d)/eta^2 + i/eta to relative 1e-600.
    # The whole spectrum sits in one grid cell; "fft5" adds the periodic images,
    # (pi^2/3) (eta/L)^2 = 8.2e-7 of 1/eta with L = 2000 eta.
    np.testing.assert_allclose(im, 1.0 / eta, rtol=1e-6)
    assert np.all(np.abs(re) <= 1e-12 / eta)


def test_fft_spectrum_without_spread_below_the_spacing():
    # The padding of 1000 eta vanishes next to 1.0: the grid spans the neighbouring doubles.
    eta = 1e-20
    s = transform(np.full(6, 1.0), "fft5", eta=eta)
    np.testing.assert_allclose(s.imag, 1.0 / eta, rtol=1e-4)
    assert np.all(np.abs(s.real) <= 1e-9 / eta)


def test_fft_tiny_eta_keeps_the_real_part():
    # eta^2 underflows; the grid cannot resolve eta, but the real part (the principal value
    # sums away from the sources) stays close to the exact one.
    v = np.linspace(0.0, 1.0, 200)
    s = transform(v, "fft5", eta=1e-200)
    exact = exact_transform(v, 1e-9)
    assert np.all(np.isfinite(s.real)) and np.all(np.isfinite(s.imag))
    inner = slice(20, 180)
    np.testing.assert_allclose(s.real[inner], exact.real[inner], rtol=1e-2)


# ---------------------------------------------------------------- the adaptive and dst roads


@pytest.mark.parametrize("name", sorted(SPECTRA))
def test_adaptive_default_cutoff_is_ten(name):
    v = SPECTRA[name]
    eta = 0.1 / math.sqrt(v.size)
    assert np.array_equal(transform(v, "adaptive", eta=eta), transform(v, "adaptive", cutoff=10.0, eta=eta))


@pytest.mark.parametrize("name", sorted(SPECTRA))
@pytest.mark.parametrize("cutoff", [None, 0.5, 4.0])
def test_adaptive_is_grid_real_part_and_windowed_imaginary_part(name, cutoff):
    v = SPECTRA[name]
    eta = 0.1 / math.sqrt(v.size)
    got = transform(v, "adaptive", cutoff=cutoff, eta=eta)
    windowed = transform(v, "blocked_windowed", cutoff=10.0 if cutoff is None else cutoff, eta=eta)
    assert np.array_equal(got.real, transform(v, "fft5", eta=eta).real)
    assert np.array_equal(got.imag, windowed.imag)


@pytest.mark.parametrize("name", sorted(SPECTRA))
@pytest.mark.parametrize("cutoff", [None, 2.0])
def test_dst(name, cutoff):
    v = SPECTRA[name]
    eta = 0.1 / math.sqrt(v.size)
    got = transform(v, "dst", cutoff=cutoff, eta=eta)
    assert np.array_equal(got.real, transform(v, "fft5", eta=eta).real)
    if cutoff is None:
        # Without a cut-off the imaginary part is the exact symmetric sums.
        assert np.array_equal(got.imag, transform(v, "auto", eta=eta).imag)
        np.testing.assert_allclose(got.imag, exact_transform(v, eta).imag, rtol=1e-12)
    else:
        assert np.array_equal(got.imag, transform(v, "blocked_windowed", cutoff=cutoff, eta=eta).imag)


@pytest.mark.parametrize("name", sorted(SPECTRA))
def test_adaptive_accuracy(name):
    # The window |d| <= 10 eta drops the Lorentzian tails: each value outside it adds less
    # than eta/(100 eta^2) = 1/(100 eta) to the exact imaginary sum and nothing here.
    v = SPECTRA[name]
    eta = 0.1 / math.sqrt(v.size)
    exact = exact_transform(v, eta)
    got = transform(v, "adaptive", eta=eta)
    outside = v.size - (np.searchsorted(v, v + 10 * eta, "right") - np.searchsorted(v, v - 10 * eta, "left"))
    missing = exact.imag - got.imag
    assert np.all(missing >= -1e-12 * exact.imag)
    assert np.all(missing <= outside / (100 * eta * v.size) + 1e-12 * exact.imag)
    assert np.abs(got.real - exact.real).max() <= 5e-6 / eta


@pytest.mark.parametrize("method", ["adaptive", "dst"])
@pytest.mark.parametrize("eta", [1e-3, 0.5])
def test_windowed_roads_single_value(method, eta):
    s = transform([1.5], method, eta=eta)
    assert abs(s[0].real) <= 1e-12 / eta
    expected = eta * (1.0 / (eta * eta)) if method == "adaptive" else 1.0 / eta
    assert s[0].imag == expected
