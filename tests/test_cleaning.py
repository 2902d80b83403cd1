"""clean_correlation_matrix: the Jacobi decomposition, the descending order, the shrinkage,
the overlaps and the rebuilt covariance, and the entry's argument handling.

Bit-exact checks compare with a literal re-computation in Python floats (IEEE doubles, the
same operations in the same order); the rest is checked against numpy.linalg.eigh and NumPy
algebra."""
import math
import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest

import quorvalen as qv
from helpers import assert_no_note, assert_note, assert_result_array, parts, same_bits
from reference import exact_trace_rescale

KEYS = ["covariance", "eigenvectors", "eigenvalues", "overlaps", "sigma2"]
OVERLAP_CAP = 0.999999999999999


# ---------------------------------------------------------------- literal references

def jacobi_tolerance(matrix):
    """1e-15, in units of the smallest power of two at or above the largest entry where
    that is below 1 (never 0)."""
    largest = float(np.max(np.abs(matrix), initial=0.0))
    if not 0.0 < largest < 1.0:
        return 1e-15
    m, e = math.frexp(largest)
    return max(math.ldexp(1e-15, e - 1 if m == 0.5 else e), 5e-324)


def jacobi_reference(matrix, max_sweeps=100):
    """The cyclic threshold Jacobi method entry by entry: (a, v, sweeps)."""
    tolerance = jacobi_tolerance(matrix)
    a = [[float(x) for x in row] for row in np.asarray(matrix)]
    n = len(a)
    v = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    sweeps = 0
    while True:
        sweeps += 1
        amax = 0.0
        for p in range(n):
            for q in range(p + 1, n):
                if abs(a[p][q]) > amax:
                    amax = abs(a[p][q])
        if amax < tolerance:
            break
        thr = amax * 0.1
        for p in range(n - 1):
            for q in range(p + 1, n):
                apq = a[p][q]
                if thr > abs(apq):
                    continue
                theta = ((a[q][q] - a[p][p]) * 0.5) / apq
                t = 1.0 / (abs(theta) + math.sqrt(theta * theta + 1.0))
                if theta < 0:
                    t = -t
                a[p][p] = a[p][p] - apq * t
                a[q][q] = apq * t + a[q][q]
                a[p][q] = a[q][p] = 0.0
                cs = 1.0 / math.sqrt(t * t + 1.0)
                s = t * cs
                tau = s / (cs + 1.0)
                for k in range(n):
                    if k == p or k == q:
                        continue
                    x, y = a[k][p], a[k][q]
                    a[k][p] = x - s * (tau * x + y)
                    a[k][q] = y + s * (x - tau * y)
                    a[p][k] = a[k][p]
                    a[q][k] = a[k][q]
                for k in range(n):
                    x, y = v[k][p], v[k][q]
                    v[k][p] = x - s * (tau * x + y)
                    v[k][q] = y + s * (x - tau * y)
        if sweeps == max_sweeps:
            break
    return np.array(a).reshape(n, n), np.array(v).reshape(n, n), sweeps


def mp_median(c):
    d = min(1.0, max(0.0, c))
    m = d * -0.333211332 + 0.999995823
    m = m + d * (d * -0.0106766617)
    m = m + d * (d * (d * -0.000758816762))
    m = m + d * (d * (d * (d * -0.00256753402)))
    return m


def sigma2_reference(values, c):
    v = sorted(float(x) for x in values)
    p = len(v)
    if p == 0:
        return 0.0
    med = v[p // 2] if p % 2 else (v[p // 2 - 1] + v[p // 2]) * 0.5
    return med / mp_median(c)


def overlap_reference(xi, sigma2, c):
    cs2 = c * (sigma2 * sigma2)
    cs1 = c * sigma2
    d = xi - sigma2
    if d > 1e-12:
        if math.isinf(cs2) or math.isinf(d * d):  # the squares overflow: ratios of sigma2 / d
            r = sigma2 / d
            ratio2, ratio1 = c * (r * r), c * r
        else:
            ratio2, ratio1 = cs2 / (d * d), cs1 / d
        a = 1.0 - ratio2
        if a > 0:
            return min(a / (ratio1 + 1.0), OVERLAP_CAP)
    return 0.0


def noise_reference(xi, w):
    zero = [x for x, o in zip(xi, w) if o == 0.0]
    if zero:
        total = 0.0
        for x in zero:
            total = total + x
        return total / len(zero)
    return min(xi)


def rebuild_reference(v, xi, w):
    """noise*I + U diag(weight) U^T summed in the fixed order, in Python floats."""
    n = len(xi)
    noise = noise_reference(xi, w)
    sel = [j for j in range(n) if w[j] > 0]
    weight = [w[j] * (xi[j] - noise) for j in sel]
    u = [[float(v[k][j]) for j in sel] for k in range(n)]
    m = [[0.0] * n for _ in range(n)]
    for i in range(n):
        d = noise
        for s in range(len(sel)):
            d = d + u[i][s] * (u[i][s] * weight[s])
        m[i][i] = d
        for l in range(i + 1, n):
            acc = 0.0
            for s in range(len(sel)):
                acc = acc + (weight[s] * u[i][s]) * u[l][s]
            m[i][l] = m[l][i] = acc
    return np.array(m).reshape(n, n)


def pipeline_reference(matrix, c):
    """The whole pipeline for n <= 20 (where both sorting passes are stable)."""
    a, v, _ = jacobi_reference(matrix)
    n = a.shape[0]
    assert n <= 20
    raw = [a[i, i] for i in range(n)]
    idx = sorted(range(n), key=lambda i: raw[i])
    asc = [raw[i] for i in idx]
    idx2 = sorted(range(n), key=lambda i: -asc[i])
    desc = np.array([asc[i] for i in idx2])
    order = [idx[i] for i in idx2]
    vecs = v[:, order] if n else v
    xi = qv.shrink_eigenvalues(desc, c, method="blocked")
    sigma2 = sigma2_reference(desc, c)
    w = [overlap_reference(float(x), sigma2, c) for x in xi]
    cov = rebuild_reference(vecs, [float(x) for x in xi], w)
    return {"covariance": cov, "eigenvectors": vecs, "eigenvalues": xi,
            "overlaps": np.array(w), "sigma2": sigma2, "raw": desc}


def sample_correlation(rng, n, c=0.5, spikes=()):
    """Sample correlation of n variables over n / c observations, with optional factors."""
    t = int(round(n / c))
    x = rng.standard_normal((n, t))
    for strength in spikes:
        x += strength * np.outer(rng.standard_normal(n), rng.standard_normal(t)) / math.sqrt(n)
    return np.corrcoef(x)


def assert_matches_reference(out, ref):
    for key in ("covariance", "eigenvectors", "eigenvalues", "overlaps"):
        assert same_bits(out[key], ref[key])
    assert out["sigma2"] == ref["sigma2"]


def check_cleaning_contract(out, n):
    assert list(out) == KEYS
    assert_result_array(out["covariance"], np.float64, 2)
    assert_result_array(out["eigenvectors"], np.float64, 2)
    assert_result_array(out["eigenvalues"], np.float64, 1)
    assert_result_array(out["overlaps"], np.float64, 1)
    assert out["covariance"].shape == (n, n)
    assert out["eigenvectors"].shape == (n, n)
    assert out["eigenvalues"].shape == (n,)
    assert out["overlaps"].shape == (n,)
    assert type(out["sigma2"]) is float


# ---------------------------------------------------------------- edge cases

def test_empty_matrix():
    out = qv.clean_correlation_matrix(np.empty((0, 0)), 0.5)
    check_cleaning_contract(out, 0)
    assert out["sigma2"] == 0.0


@pytest.mark.parametrize("v", [0.3, 1.0, 7.5])
@pytest.mark.parametrize("c", [0.1, 0.5, 1.0])
def test_one_by_one(v, c):
    out = qv.clean_correlation_matrix(np.array([[v]]), c)
    check_cleaning_contract(out, 1)
    assert same_bits(out["eigenvectors"], [[1.0]])
    # the trace rescale brings xi back to v up to its last bit
    assert out["eigenvalues"][0] == pytest.approx(v, rel=4e-16)
    assert out["sigma2"] == v / mp_median(c)
    assert out["sigma2"] > v
    assert same_bits(out["overlaps"], [0.0])
    assert same_bits(out["covariance"], [[out["eigenvalues"][0]]])


@pytest.mark.parametrize("n", [1, 4, 20, 21, 40])
def test_identity(n):
    c = 0.5
    out = qv.clean_correlation_matrix(np.eye(n), c)
    check_cleaning_contract(out, n)
    # no rotation, every pass finds its sequence in order: the diagonal order stays
    assert same_bits(out["eigenvectors"], np.eye(n))
    np.testing.assert_allclose(out["eigenvalues"], 1.0, rtol=4e-16 * n)
    assert out["sigma2"] == 1.0 / mp_median(c)
    assert not out["overlaps"].any()
    noise = noise_reference(list(out["eigenvalues"]), [0.0] * n)
    assert same_bits(out["covariance"], noise * np.eye(n))


def test_two_by_two_rotation():
    c = 0.5
    out = qv.clean_correlation_matrix(np.array([[1.0, 0.5], [0.5, 1.0]]), c)
    # theta = 0, so t = 1; the rotated diagonal is (0.5, 1.5), reordered to (1.5, 0.5)
    cs = 1.0 / math.sqrt(2.0)
    s = 1.0 * cs
    tau = s / (cs + 1.0)
    diag = 1.0 - s * tau
    assert same_bits(out["eigenvectors"], [[s, diag], [diag, -s]])
    np.testing.assert_allclose(out["eigenvectors"], np.array([[1, 1], [1, -1]]) / math.sqrt(2),
                               rtol=0, atol=2e-16)
    raw = np.array([1.5, 0.5])
    assert same_bits(out["eigenvalues"], qv.shrink_eigenvalues(raw, c, method="blocked"))
    assert out["sigma2"] == sigma2_reference(raw, c)
    ref = pipeline_reference([[1.0, 0.5], [0.5, 1.0]], c)
    assert_matches_reference(out, ref)


@pytest.mark.parametrize("diag, order", [
    ([3.0, 1.0, 2.0], [0, 2, 1]),
    ([1.0, 3.0, 1.0, 3.0, 2.0], [1, 3, 4, 0, 2]),        # equal entries keep their order
    ([2.0] * 7 + [5.0] + [2.0] * 12, [7] + list(range(7)) + list(range(8, 20))),
    (list(np.arange(30.0) + 1), list(range(29, -1, -1))),  # strictly ascending, reversed
    (list(30.0 - np.arange(30.0)), list(range(30))),       # already descending
    ([4.0] * 25, list(range(25))),                          # all equal, beyond 20
])
def test_diagonal_matrix_gives_the_ordering_permutation(diag, order):
    c = 0.7
    d = np.array(diag)
    out = qv.clean_correlation_matrix(np.diag(d), c)
    n = d.size
    perm = np.zeros((n, n))
    perm[order, np.arange(n)] = 1.0
    assert same_bits(out["eigenvectors"], perm)
    desc = d[order]
    assert same_bits(out["eigenvalues"], qv.shrink_eigenvalues(desc, c, method="blocked"))
    assert out["sigma2"] == sigma2_reference(desc, c)


def test_random_permuted_diagonal():
    rng = np.random.default_rng(3)
    d = rng.permutation(np.linspace(0.1, 5.0, 37))
    out = qv.clean_correlation_matrix(np.diag(d), 0.5)
    order = np.argsort(-d)
    perm = np.zeros((37, 37))
    perm[order, np.arange(37)] = 1.0
    assert same_bits(out["eigenvectors"], perm)


def test_every_overlap_positive():
    # one large value among equal ones: the shrinkage lifts them all above the edge
    d = np.diag([100.0, 1.0, 1.0, 1.0, 1.0])
    c = 1.0
    out = qv.clean_correlation_matrix(d, c)
    xi, w = out["eigenvalues"], out["overlaps"]
    assert (w > 0).all()
    noise = xi.min()
    weight = w * (xi - noise)
    expected = noise * np.eye(5) + (out["eigenvectors"] * weight) @ out["eigenvectors"].T
    np.testing.assert_allclose(out["covariance"], expected, rtol=1e-14, atol=1e-14)
    assert_matches_reference(out, pipeline_reference(d, c))


@pytest.mark.parametrize("matrix, c", [
    (np.diag([3.0, 2.0, 1.0]), 1.0),
    (np.array([[1.0, 0.2, 0.1], [0.2, 1.0, -0.3], [0.1, -0.3, 1.0]]), 0.4),
])
def test_no_overlap_positive(matrix, c):
    out = qv.clean_correlation_matrix(matrix, c)
    n = matrix.shape[0]
    assert not out["overlaps"].any()
    noise = noise_reference(list(out["eigenvalues"]), [0.0] * n)
    assert same_bits(out["covariance"], noise * np.eye(n))
    # the trace rescale makes that mean the mean of the raw eigenvalues
    assert noise == pytest.approx(np.trace(matrix) / n, rel=1e-14)


def test_hundred_sweeps_without_convergence():
    # entries so large that a tenth of the largest one per sweep cannot reach the
    # absolute tolerance: the result is built from the state after sweep 100
    r = sample_correlation(np.random.default_rng(5), 12) * 1e200
    a100, _, sweeps = jacobi_reference(r)
    assert sweeps == 100
    assert np.abs(np.triu(a100, 1)).max() >= 1e-15
    out = qv.clean_correlation_matrix(r, 0.5)
    check_cleaning_contract(out, 12)
    assert_matches_reference(out, pipeline_reference(r, 0.5))
    np.testing.assert_allclose(np.sort(np.diag(a100)), np.linalg.eigvalsh(r), rtol=1e-13)


# ---------------------------------------------------------------- bit-exact pipeline

@pytest.mark.parametrize("n, seed", [(2, 1), (3, 2), (5, 3), (8, 4), (12, 5), (17, 6), (20, 7)])
def test_matches_literal_pipeline(n, seed):
    rng = np.random.default_rng(seed)
    r = sample_correlation(rng, n, spikes=(3.0,))
    out = qv.clean_correlation_matrix(r, 0.5)
    assert_matches_reference(out, pipeline_reference(r, 0.5))


@pytest.mark.parametrize("n", [9, 16, 20])
def test_tied_entries_match_literal_pipeline(n):
    # equal off-diagonal entries and equal diagonals: pivots with theta = 0, many ties
    rng = np.random.default_rng(n)
    upper = np.triu(rng.integers(-2, 3, (n, n)) * 0.125, 1)
    m = np.eye(n) + upper + upper.T
    assert_matches_reference(qv.clean_correlation_matrix(m, 0.5), pipeline_reference(m, 0.5))


def test_non_symmetric_matrix_reads_both_triangles():
    # only the upper triangle and the diagonal choose the rotations, while the rotation
    # itself combines whole columns, on both sides of the diagonal
    rng = np.random.default_rng(11)
    r = sample_correlation(rng, 9)
    lower = np.tril(rng.uniform(-0.3, 0.3, (9, 9)), -1)
    m = np.triu(r) + lower
    out = qv.clean_correlation_matrix(m, 0.5)
    check_cleaning_contract(out, 9)
    assert_matches_reference(out, pipeline_reference(m, 0.5))
    # and it is not the result of either symmetric completion
    upper_sym = np.triu(r) + np.triu(r, 1).T
    assert not np.array_equal(out["eigenvectors"],
                              qv.clean_correlation_matrix(upper_sym, 0.5)["eigenvectors"])


# ---------------------------------------------------------------- against NumPy

@pytest.mark.parametrize("n, spikes", [(30, ()), (80, ()), (60, (6.0, 3.0)), (150, (8.0,))])
def test_eigenpairs_against_eigh(rng, n, spikes):
    c = 0.5
    r = sample_correlation(rng, n, c, spikes)
    out = qv.clean_correlation_matrix(r, c)
    check_cleaning_contract(out, n)
    vecs = out["eigenvectors"]
    lam, u = np.linalg.eigh(r)
    lam, u = np.ascontiguousarray(lam[::-1]), u[:, ::-1]
    np.testing.assert_allclose(vecs.T @ vecs, np.eye(n), rtol=0, atol=1e-13)
    rayleigh = np.einsum("ki,kl,li->i", vecs, r, vecs)
    np.testing.assert_allclose(rayleigh, lam, rtol=0, atol=1e-13)
    np.testing.assert_allclose(r @ vecs, vecs * lam, rtol=0, atol=1e-12)
    np.testing.assert_allclose(np.abs(vecs.T @ u), np.eye(n), rtol=0, atol=1e-10)
    np.testing.assert_allclose(out["eigenvalues"],
                               qv.shrink_eigenvalues(lam, c, method="blocked"), rtol=1e-9)
    assert out["sigma2"] == pytest.approx(np.median(lam) / mp_median(c), rel=1e-13)


@pytest.mark.parametrize("scale", [1e-15, 1e-100, 1e-300])
def test_two_by_two_on_a_small_scale(scale):
    # eigenvalues 1.5 and 0.5 times the scale, eigenvectors (1, 1) and (1, -1) / sqrt 2: the
    # sweeps measure the largest entry against the matrix's own scale, not against 1e-15
    m = np.array([[1.0, 0.5], [0.5, 1.0]]) * scale
    vecs = qv.clean_correlation_matrix(m, 0.5)["eigenvectors"]
    np.testing.assert_allclose(vecs, np.array([[1, 1], [1, -1]]) / math.sqrt(2), rtol=0,
                               atol=4e-16)
    np.testing.assert_allclose(vecs.T @ (m / scale) @ vecs, np.diag([1.5, 0.5]), rtol=0,
                               atol=1e-15)


@pytest.mark.parametrize("scale", [1e-6, 1e-12, 1e-14, 1e-100, 1e-250])
def test_eigenpairs_on_a_small_scale(rng, scale):
    # a correlation matrix of 50 variables times the scale has the eigenvalues of the matrix
    # times the scale, to the same relative accuracy
    r = sample_correlation(rng, 50)
    vecs = qv.clean_correlation_matrix(r * scale, 0.5)["eigenvectors"]
    lam = np.linalg.eigvalsh(r)[::-1]
    rayleigh = np.einsum("ki,kl,li->i", vecs, r, vecs)
    np.testing.assert_allclose(rayleigh, lam, rtol=0, atol=1e-13)
    np.testing.assert_allclose(vecs.T @ vecs, np.eye(50), rtol=0, atol=1e-13)


@pytest.mark.parametrize("k", [1, 30, 200, 900])
def test_a_power_of_two_scale_keeps_the_rotations(rng, k):
    # the same rotations to the bit, down to where the residues would turn subnormal
    r = sample_correlation(rng, 40)
    np.fill_diagonal(r, 1.0)
    want = qv.clean_correlation_matrix(r, 0.5)["eigenvectors"]
    got = qv.clean_correlation_matrix(np.ldexp(r, -k), 0.5)["eigenvectors"]
    assert same_bits(got, want)


@pytest.mark.parametrize("n, spikes, c", [(40, (), 0.5), (70, (5.0, 4.0, 2.5), 0.5),
                                          (50, (9.0,), 0.2), (25, (6.0, 6.0), 1.0)])
def test_covariance_rebuild(rng, n, spikes, c):
    r = sample_correlation(rng, n, c, spikes)
    out = qv.clean_correlation_matrix(r, c)
    cov, vecs, xi, w = out["covariance"], out["eigenvectors"], out["eigenvalues"], out["overlaps"]
    assert np.array_equal(cov, cov.T)
    assert ((w >= 0) & (w <= OVERLAP_CAP)).all()
    assert same_bits(w, [overlap_reference(float(x), out["sigma2"], c) for x in xi])
    assert 0 < (w > 0).sum() < n  # both branches of the rebuild are exercised
    zero = w == 0
    noise = xi[zero].mean() if zero.any() else xi.min()
    weight = np.where(w > 0, w * (xi - noise), 0.0)
    expected = noise * np.eye(n) + (vecs * weight) @ vecs.T
    np.testing.assert_allclose(cov, expected, rtol=0, atol=1e-13 * max(1.0, np.abs(xi).max()))
    # unit eigenvectors: the trace is n * noise plus the weights
    assert np.trace(cov) == pytest.approx(n * noise + weight.sum(), rel=1e-13)
    assert same_bits(cov, rebuild_reference(vecs, list(xi), list(w)))


# ---------------------------------------------------------------- the entry

def test_input_layouts_equal_a_contiguous_copy(rng):
    big = sample_correlation(rng, 40)
    views = [big[::2, ::2], big[::-1, ::-1], big[::-3, ::-3], big[1::3, 2::3], np.asfortranarray(big), big.T,
             big[5:25, 5:25]]
    for view in views:
        out = qv.clean_correlation_matrix(view, 0.5)
        ref = qv.clean_correlation_matrix(np.ascontiguousarray(view), 0.5)
        for key in KEYS[:4]:
            assert same_bits(out[key], ref[key])
        assert out["sigma2"] == ref["sigma2"]


def test_input_is_left_untouched(rng):
    r = sample_correlation(rng, 15)
    keep = r.copy()
    r.flags.writeable = False
    qv.clean_correlation_matrix(r, 0.5)
    assert same_bits(r, keep)


def test_keywords_and_subclass():
    class Sub(np.ndarray):
        pass
    m = np.array([[1.0, 0.3], [0.3, 1.0]])
    a = qv.clean_correlation_matrix(correlation=m.view(Sub), c=0.25)
    b = qv.clean_correlation_matrix(m, 0.25)
    for key in KEYS[:4]:
        assert same_bits(a[key], b[key])


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (3, 2), (1, 4)])
def test_non_square(shape):
    with pytest.raises(ValueError) as e:
        qv.clean_correlation_matrix(np.ones(shape), 0.5)
    assert str(e.value) == "correlation must be a square matrix"
    assert_no_note(e.value)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite(bad):
    m = np.eye(3)
    m[1, 2] = bad
    with pytest.raises(ValueError) as e:
        qv.clean_correlation_matrix(m, 0.5)
    assert str(e.value) == "correlation matrix must contain only finite values"
    assert_no_note(e.value)


def off_diagonal(values):
    m = np.array(values, dtype=float)
    np.fill_diagonal(m, 0.0)
    return m


@pytest.mark.parametrize("m", [
    off_diagonal(np.full((3, 3), 1.7e308)),
    off_diagonal(np.full((3, 3), -1.7e308)),
    np.full((2, 2), 1e308),                       # eigenvalue 2e308
    off_diagonal(np.full((40, 40), 1e307)),       # eigenvalue 3.9e308
], ids=["issue", "negative", "two-by-two", "forty"])
def test_eigenvalues_beyond_the_double_range_are_an_overflow_error(m):
    assert np.all(np.isfinite(m))
    with pytest.raises(OverflowError) as e:
        qv.clean_correlation_matrix(m, 0.5)
    assert str(e.value) == "correlation matrix values are too large for the eigen-decomposition"
    assert_no_note(e.value)
    assert qv.clean_correlation_matrix(np.eye(2), 0.5)["sigma2"] > 1.0  # the module goes on


def test_large_values_whose_decomposition_fits_are_decomposed():
    m = 1e307 * np.array([[0.0, 1.0, 2.0], [1.0, 0.0, 3.0], [2.0, 3.0, 0.0]])
    out = qv.clean_correlation_matrix(m, 0.5)
    vecs = out["eigenvectors"]
    lam, u = np.linalg.eigh(m / 1e307)
    np.testing.assert_allclose(vecs.T @ vecs, np.eye(3), rtol=0, atol=1e-14)
    np.testing.assert_allclose(np.abs(vecs.T @ u[:, ::-1]), np.eye(3), rtol=0, atol=1e-12)
    assert all(np.all(np.isfinite(out[k])) for k in out)


def descending_raw_eigenvalues(matrix):
    """The raw eigenvalues in the pipeline's order (n <= 20, distinct), by the literal Jacobi."""
    a, _, _ = jacobi_reference(matrix)
    return np.array(sorted(np.diag(a).tolist(), reverse=True))


def check_trace_rescale(out, matrix, c, rtol=4e-15):
    """Eigenvalues against the exact trace-preserving rescale of the raw ones, and the
    covariance's noise level: the mean of the eigenvalues without overlap, exactly, on their
    eigenvectors (in units of a power of two, so that the products cannot overflow)."""
    raw = descending_raw_eigenvalues(matrix)
    want = exact_trace_rescale(raw, *parts(raw), c)
    assert np.all(np.isfinite(want))
    got = out["eigenvalues"]
    assert np.all(np.abs(got - want) <= rtol * np.abs(want)), (got, want)
    noise_cols = out["overlaps"] == 0.0
    assert noise_cols.any()
    noise = float(sum(map(Fraction, got[noise_cols].tolist())) / int(noise_cols.sum()))
    unit = np.ldexp(1.0, int(np.frexp(noise)[1]) - 1)
    vecs = out["eigenvectors"][:, noise_cols]
    residual = (out["covariance"] / unit) @ vecs - (noise / unit) * vecs
    assert np.max(np.abs(residual)) <= 1e-14 * (noise / unit)


@pytest.mark.parametrize("c", [0.5, 1.0])
@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e-160, 1e160, 1e250, 1e300, 2e307])
def test_trace_rescale_at_every_scale(scale, c):
    # the shrinkage's trace / total leaves the range at both ends; at 2e307 the trace itself
    # (2.4e308) and the sum behind the noise level overflow while every value fits
    r = sample_correlation(np.random.default_rng(0), 12)
    m = scale * r
    out = qv.clean_correlation_matrix(m, c)
    assert all(np.all(np.isfinite(out[k])) for k in ("covariance", "eigenvectors", "eigenvalues"))
    check_trace_rescale(out, m, c)


@pytest.mark.parametrize("diagonal", [[1e308, 1e308, 1e308], [1.5e308, 1e308, 5e307]],
                         ids=["equal", "graded"])
@pytest.mark.parametrize("c", [0.5, 1.0])
def test_trace_beyond_the_double_range_with_values_that_fit(diagonal, c):
    m = np.diag(diagonal)
    out = qv.clean_correlation_matrix(m, c)
    check_trace_rescale(out, m, c)


@pytest.mark.parametrize("n", [4, 100])
def test_eigenvalues_at_the_largest_double(n):
    # equal eigenvalues: the exact cleaned eigenvalues and the noise level are the largest
    # double itself; the roundings of their sums must not carry them past it. sigma2 =
    # DBL_MAX / m(c) lies beyond the double range.
    dbl_max = sys.float_info.max
    out = qv.clean_correlation_matrix(dbl_max * np.eye(n), 0.5)
    np.testing.assert_allclose(out["eigenvalues"], dbl_max, rtol=4e-15, atol=0)
    assert np.all(np.diag(out["covariance"]) == out["eigenvalues"].min())
    assert np.count_nonzero(out["covariance"]) == n
    assert Fraction(dbl_max) / Fraction(mp_median(0.5)) > Fraction(dbl_max)
    assert out["sigma2"] == math.inf


def test_a_shrunk_value_beyond_the_double_range_is_an_overflow_error():
    # the smallest eigenvalue takes almost the whole trace, 3.4e308
    m = np.diag([1.7e308, 1.7e308, 1.0])
    raw = descending_raw_eigenvalues(m)
    assert np.any(np.isinf(exact_trace_rescale(raw, *parts(raw), 0.5)))
    with pytest.raises(OverflowError) as e:
        qv.clean_correlation_matrix(m, 0.5)
    assert str(e.value) == "eigenvalues are too large for the trace-preserving rescale"
    assert_no_note(e.value)
    assert qv.clean_correlation_matrix(np.eye(2), 0.5)["sigma2"] > 1.0  # the module goes on


def exact_overlap(xi, sigma2, c):
    """The cleaned overlap (1 - c/(l-1)^2) / (1 + c/(l-1)), l = xi / sigma2, in exact
    rationals, with the gap guard and the cap."""
    if not xi - sigma2 > 1e-12:
        return 0.0
    r = Fraction(sigma2) / (Fraction(xi) - Fraction(sigma2))
    a = 1 - Fraction(c) * r * r
    return 0.0 if a <= 0 else min(float(a / (Fraction(c) * r + 1)), OVERLAP_CAP)


@pytest.mark.parametrize("scale", [1.0, 1e100, 1e155, 1e200, 1e250, 1e300])
def test_overlaps_at_every_large_scale(scale):
    # above about 1e154 sigma2^2 and (xi - sigma2)^2 both overflow
    r = sample_correlation(np.random.default_rng(0), 12)
    out = qv.clean_correlation_matrix(scale * r, 0.5)
    want = [exact_overlap(x, out["sigma2"], 0.5) for x in out["eigenvalues"].tolist()]
    assert max(want) > 0.5
    np.testing.assert_allclose(out["overlaps"], want, rtol=1e-14, atol=0)


def test_check_order():
    bad = np.full((3, 2), np.nan)
    with pytest.raises(ValueError, match="^correlation must be a square matrix$"):
        qv.clean_correlation_matrix(bad, 7.0)
    with pytest.raises(ValueError, match="^correlation matrix must contain only finite values$"):
        qv.clean_correlation_matrix(np.full((2, 2), np.nan), 7.0)
    with pytest.raises(ValueError) as e:
        qv.clean_correlation_matrix(np.eye(2), 1.5)
    assert str(e.value) == "c (concentration ratio p/n) must satisfy 0 < c <= 1, got 1.5"
    assert_no_note(e.value)
    # the array is converted before c
    with pytest.raises(TypeError) as e:
        qv.clean_correlation_matrix([[1.0]], None)
    assert_note(e.value, "correlation")


@pytest.mark.parametrize("c", [0.0, -0.5, 1.0000000000000002, np.nan])
def test_concentration_range(c):
    with pytest.raises(ValueError, match=r"^c \(concentration ratio p/n\) must satisfy 0 < c <= 1"):
        qv.clean_correlation_matrix(np.eye(2), c)


@pytest.mark.parametrize("obj, message", [
    (np.ones(3), "'ndarray' object is not an instance of 'ndarray'"),
    (np.ones((2, 2, 2)), "'ndarray' object is not an instance of 'ndarray'"),
    (np.eye(2, dtype=np.int64), "'ndarray' object is not an instance of 'ndarray'"),
    (np.eye(2, dtype=np.float32), "'ndarray' object is not an instance of 'ndarray'"),
    (np.eye(2).astype(">f8"), "'ndarray' object is not an instance of 'ndarray'"),
    ([[1.0, 0.0], [0.0, 1.0]], "'list' object is not an instance of 'ndarray'"),
    (None, "'None' is not an instance of 'ndarray'"),
])
def test_correlation_extraction(obj, message):
    with pytest.raises(TypeError) as e:
        qv.clean_correlation_matrix(obj, 0.5)
    assert str(e.value) == message
    assert_note(e.value, "correlation")


@pytest.mark.parametrize("c", [None, "0.5", [0.5]])
def test_c_conversion(c):
    with pytest.raises(TypeError) as e:
        qv.clean_correlation_matrix(np.eye(2), c)
    assert_note(e.value, "c")


# ---------------------------------------------------------------- interrupting a cleaning

INTERRUPT_SCRIPT = textwrap.dedent("""
    import signal, sys, threading, time
    import numpy as np
    import quorvalen as qv

    class Stop(Exception):
        pass

    def raise_stop(signum, frame):
        raise Stop("stopped by a handler")

    signal.signal(signal.SIGUSR1, raise_stop)
    # Python's own Ctrl-C handler, also where the parent left SIGINT ignored (a job run in
    # the background of a shell without job control)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signum = getattr(signal, sys.argv[1])
    delay = float(sys.argv[2])
    if sys.argv[3] == "sweeps":
        n = 1000
        r = np.corrcoef(np.random.default_rng(0).standard_normal((n, 2 * n)))
        small = np.corrcoef(np.random.default_rng(1).standard_normal((30, 60)))
    else:
        # already diagonal, so no rotation: the overlap-weighted rebuild takes the time
        r = np.diag(np.geomspace(1e-3, 1e3, 3000))
        small = np.diag(np.geomspace(1e-3, 1e3, 300))
    before = qv.clean_correlation_matrix(small, 0.5)

    ticks = 0
    def count():
        global ticks
        while True:
            ticks += 1
            time.sleep(0.001)
    threading.Thread(target=count, daemon=True).start()

    sent = {}
    def send():
        sent["time"], sent["ticks"] = time.perf_counter(), ticks
        signal.pthread_kill(threading.main_thread().ident, signum)

    timer = threading.Timer(delay, send)
    start_ticks = ticks
    timer.start()
    try:
        qv.clean_correlation_matrix(r, 0.5)
        print("finished")
    except BaseException as e:
        latency = time.perf_counter() - sent["time"]
        after = qv.clean_correlation_matrix(small, 0.5)
        same = all(np.array_equal(before[k], after[k]) for k in before)
        print(type(e).__name__, f"{latency:.3f}", sent["ticks"] - start_ticks, same)
""")


@pytest.mark.parametrize("signal_name, raised", [("SIGINT", "KeyboardInterrupt"),
                                                  ("SIGUSR1", "Stop")])
def test_a_signal_stops_a_cleaning(signal_name, raised):
    # The cleaning of n = 1000 takes seconds (more under the sanitizers); the signal comes
    # after 0.5 s. A pending signal is looked at every 200 ms: the call raises what its
    # handler raised within a second or two, while another thread kept counting, and a
    # later call gives the same results as before.
    name, latency, ticks, same = interrupted_cleaning(signal_name, "sweeps", raised)
    assert float(latency) < 2.0
    assert int(ticks) > 20  # the other thread ran during the call
    assert same == "True"


def interrupted_cleaning(signal_name, stage, raised):
    out = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, signal_name, "0.5", stage],
                         capture_output=True, text=True, timeout=300,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[0] == raised, out.stdout
    return out.stdout.split()


def test_ctrl_c_stops_the_rebuild_of_the_covariance():
    # diag(geomspace(1e-3, 1e3, 3000)) needs no rotation, and 2,400 of its overlaps are
    # positive: the rebuild, about n^2 r / 2 = 1e10 multiply-adds, runs for many seconds
    # after the signal at 0.5 s unless it looks at the signal as it goes. The call raises
    # within a second or two, and a later rebuild gives the same results as before.
    name, latency, ticks, same = interrupted_cleaning("SIGINT", "rebuild", "KeyboardInterrupt")
    assert float(latency) < 2.0
    assert same == "True"
