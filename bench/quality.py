"""How well the estimators recover a known covariance, beside the estimators a statistician or
a quant would otherwise use.

Run (scikit-learn is needed as a baseline: python -m pip install -r bench/requirements.txt):

    python bench/quality.py --quick      # p = 200 and few replicates: under a minute
    python bench/quality.py              # p = 200 and 1000, the figures of the README

Samples. n independent observations of N(0, Sigma) in p variables, the mean known to be zero;
S = X'X / n, with eigenvalues l_1 <= ... <= l_p and unit eigenvectors u_1, ..., u_p (the
columns of U); c = p / n in {0.1, 0.5, 0.9}. Every draw has its own seed, made from --seed
and the draw's place in the tables, so each figure is reproducible on its own.

Populations (Sigma):
    spiked      the identity with three spikes 20, 10 and 5;
    dispersed   eigenvalues 10**((i + 1/2) / p), i = 0 .. p-1: spread evenly in log scale
                over [1, 10];
    ar1         Sigma_ij = 0.7**|i - j|, the covariance of an AR(1) series with rho = 0.7.

Estimators. Every estimator in the tables keeps the sample eigenvectors and replaces the
eigenvalues: Sigma_hat = U diag(d) U'. scikit-learn's LedoitWolf and OAS are linear
shrinkage, (1 - delta) S + delta (tr S / p) I, so d = (1 - delta) l + delta tr S / p (the
script checks this against the matrix scikit-learn returns). The analytical nonlinear
shrinkage is Ledoit and Wolf (2020, Annals of Statistics), written below in NumPy for p <= n:
an Epanechnikov kernel density of the sample spectrum with bandwidth h l_j, h = n**(-1/3), its
Hilbert transform in closed form, and the oracle formula. This module's estimators run on the
eigenvalues as given, on the eigenvalues divided by their mean (the result multiplied back),
and, for shrink_eigenvalues, on the eigenvalues times 1e-4 (the scale of a covariance of
daily returns; divided back); once more on the eigenvalues divided by their mean, with the
values of the spikes that analyze_spikes finds replaced by spike * overlap + sigma2 *
(1 - overlap). direct_precision_shrinkage enters as the covariance whose
inverse it estimates: Sigma_hat = U diag(delta) U', precision U diag(1 / delta) U'; being an
estimate of the precision, it is scored by L_MV and L_P, not by L_F.

Losses of an estimate Sigma_hat (precision Pi_hat) of Sigma:
    Frobenius         L_F  = ||Sigma_hat - Sigma||_F^2 / p
    minimum variance  L_MV = [tr(Sigma_hat^-1 Sigma Sigma_hat^-1) / p] / [tr(Sigma_hat^-1) / p]^2
                             - 1 / [tr(Sigma^-1) / p]
    precision         L_P  = ||Pi_hat - Sigma^-1||_F^2 / p
L_MV is p times the true variance of the minimum-variance portfolio
w = Sigma_hat^-1 b / (b' Sigma_hat^-1 b) of p assets under the constraint w'b = 1, for a
constraint vector b in general position (the large-p value for b uniform on the sphere of
radius sqrt(p)), minus the same variance for Sigma_hat = Sigma; it needs every d > 0 and does
not depend on the scale of d.

PRIAL (percentage relative improvement in average loss) of an estimator:
    PRIAL = 100 * (E L(S) - E L(Sigma_hat)) / (E L(S) - E L(S*)),
E being the mean over the replicates, S* = U diag(u_i' Sigma u_i) U' the oracle that keeps the
sample eigenvectors (it minimises L_F and L_MV over all U diag(d) U'), and for L_P the sample
inverse S^-1 against the oracle U diag(u_i' Sigma^-1 u_i) U'. So the sample covariance scores
0 and the oracle 100; a negative PRIAL is worse than the sample covariance.

Spike detection. The share of samples in which each test reports the right number of spikes:
for pure noise (Sigma = I) the false-positive rate P(k > 0); for the three spikes above
P(k = 3); for one weak spike 1 + 1.5 sqrt(c) (above the detection threshold 1 + sqrt(c), its
sample eigenvalue a little above the bulk edge) P(k = 1). Beside the module's tests stands
the count of sample eigenvalues above the Marchenko-Pastur edge (1 + sqrt(c))^2 with the true
sigma2 = 1.

The last section measures, on single seeded samples, the behaviours the README describes:
units, isolated spikes, the scale of direct_precision_shrinkage, clean_correlation_matrix's
diagonal, two-cluster populations and the rejection of c > 1.
"""
import argparse
import math
import os
import sys

import numpy as np

import quorvalen as qv
from common import header

try:
    import sklearn
    from sklearn.covariance import OAS, LedoitWolf
    from threadpoolctl import threadpool_limits
except ImportError:
    sys.exit("bench/quality.py compares with scikit-learn, which is not installed; install the "
             "benchmark requirements into this interpreter's environment:\n"
             f"    {sys.executable} -m pip install -r bench/requirements.txt")

C_VALUES = (0.1, 0.5, 0.9)
POPULATIONS = ("spiked", "dispersed", "ar1")
SPIKES = (20.0, 10.0, 5.0)
RHO = 0.7
DAILY_SCALE = 1e-4


class Population:
    """Sigma (diagonal, or a full matrix), a factor to sample with, and what the losses need."""

    def __init__(self, diagonal=None, matrix=None):
        self.diagonal = diagonal
        if diagonal is not None:
            self.sigma = np.diag(diagonal)
            self.inverse = np.diag(1.0 / diagonal)
        else:
            self.sigma = matrix
            self.factor = np.linalg.cholesky(matrix)
            self.inverse = np.linalg.inv(matrix)
        self.norm2 = float(np.sum(self.sigma ** 2))
        self.inverse_norm2 = float(np.sum(self.inverse ** 2))
        self.inverse_trace = float(np.trace(self.inverse)) / self.sigma.shape[0]

    def draw(self, rng, n):
        """n observations, one a row."""
        z = rng.standard_normal((n, self.sigma.shape[0]))
        if self.diagonal is not None:
            return z * np.sqrt(self.diagonal)
        return z @ self.factor.T

    def spectrum(self, rng, n):
        """The eigenvalues of the sample covariance of n observations, ascending."""
        x = self.draw(rng, n)
        return np.linalg.eigvalsh(x.T @ x / n)

    def oracle(self, u):
        """u_i' Sigma u_i and u_i' Sigma^-1 u_i for every column u_i of u."""
        if self.diagonal is not None:
            sq = u * u
            return self.diagonal @ sq, (1.0 / self.diagonal) @ sq
        return np.einsum("ij,ij->j", u, self.sigma @ u), np.einsum("ij,ij->j", u, self.inverse @ u)


def with_spikes(p, spikes, bulk=1.0):
    return Population(np.concatenate([np.full(p - len(spikes), bulk), sorted(spikes)]))


def population(name, p):
    if name == "spiked":
        return with_spikes(p, SPIKES)
    if name == "dispersed":
        return Population(10.0 ** ((np.arange(p) + 0.5) / p))
    i = np.arange(p)
    return Population(matrix=RHO ** np.abs(i[:, None] - i[None, :]))


def analytical_nonlinear_shrinkage(lam, n):
    """Ledoit and Wolf's (2020) analytical nonlinear shrinkage of positive sample eigenvalues
    lam of a zero-mean sample of size n >= p (the mean known, so n and not n - 1)."""
    p = lam.size
    if p > n:
        raise ValueError("this reference covers p <= n only")
    c = p / n
    width = n ** (-1.0 / 3.0) * lam       # the kernel around l_j has bandwidth h l_j
    x = (lam[:, None] - lam[None, :]) / width[None, :]
    r5 = math.sqrt(5.0)
    kernel = (3.0 / (4.0 * r5)) * np.maximum(1.0 - x * x / 5.0, 0.0)
    density = np.mean(kernel / width[None, :], axis=1)
    # Hilbert transform (1/pi) PV int K(t) / (t - x) dt of the Epanechnikov kernel K
    with np.errstate(divide="ignore", invalid="ignore"):
        log_ratio = np.log(np.abs((r5 - x) / (r5 + x)))
        hk = ((-3.0 / (10.0 * math.pi)) * x
              + (3.0 / (4.0 * r5 * math.pi)) * (1.0 - x * x / 5.0) * log_ratio)
    edge = np.abs(x) == r5
    hk[edge] = (-3.0 / (10.0 * math.pi)) * x[edge]
    hilbert = np.mean(hk / width[None, :], axis=1)
    a = math.pi * c * lam * density
    b = 1.0 - c - math.pi * c * lam * hilbert
    return lam / (a * a + b * b)


def linear_shrinkage(kind):
    def estimate(lam, x, s, c):
        fit = kind(store_precision=False, assume_centered=True).fit(x)
        delta, mu = fit.shrinkage_, np.trace(s) / lam.size
        assert np.allclose(fit.covariance_, (1.0 - delta) * s + delta * mu * np.eye(lam.size),
                           rtol=1e-9, atol=1e-12 * mu)
        return (1.0 - delta) * lam + delta * mu
    return estimate


def as_given(fn):
    return lambda lam, x, s, c: fn(lam, c)


def over_mean(fn):
    def estimate(lam, x, s, c):
        m = lam.mean()
        return fn(lam / m, c) * m
    return estimate


def times(scale, fn):
    return lambda lam, x, s, c: fn(lam * scale, c) / scale


def spikes_from_analysis(lam, x, s, c):
    """shrink_eigenvalues on the spectrum / mean, with the values of the spikes that
    analyze_spikes finds replaced by spike * overlap + sigma2 * (1 - overlap), the estimate of
    u' Sigma u for a spike's sample eigenvector in the spiked model."""
    d = over_mean(qv.shrink_eigenvalues)(lam, x, s, c)
    a = qv.analyze_spikes(lam, c)
    if a["k"]:
        w = a["overlaps"]
        d[lam.size - a["k"]:] = (a["spikes"] * w + a["sigma2"] * (1.0 - w))[::-1]
    return d


def precision_delta(lam, c):
    return qv.direct_precision_shrinkage(lam, c)["precision_eigenvalues"]


# name -> d, the eigenvalues of Sigma_hat in the basis U; the sample covariance first
COVARIANCE_ESTIMATORS = {
    "sample covariance": lambda lam, x, s, c: lam,
    "scikit-learn LedoitWolf": linear_shrinkage(LedoitWolf),
    "scikit-learn OAS": linear_shrinkage(OAS),
    "analytical nonlinear (LW 2020)":
        lambda lam, x, s, c: analytical_nonlinear_shrinkage(lam, x.shape[0]),
    "shrink_eigenvalues": as_given(qv.shrink_eigenvalues),
    "shrink_eigenvalues, / mean": over_mean(qv.shrink_eigenvalues),
    "shrink_eigenvalues, x 1e-4": times(DAILY_SCALE, qv.shrink_eigenvalues),
    "shrink_eigenvalues, / mean, spikes by analyze_spikes": spikes_from_analysis,
    "ledoit_wolf_shrinkage": as_given(qv.ledoit_wolf_shrinkage),
    "ledoit_wolf_shrinkage, / mean": over_mean(qv.ledoit_wolf_shrinkage),
    "direct_precision_shrinkage": as_given(precision_delta),
    "direct_precision_shrinkage, / mean": over_mean(precision_delta),
}

# estimates of the precision: scored by L_MV and L_P only, their L_F says nothing
PRECISION_TARGETS = ("direct_precision_shrinkage", "direct_precision_shrinkage, / mean")

# name -> the eigenvalues of Pi_hat in the basis U, from the covariance estimates above
PRECISION_ESTIMATORS = {
    "sample inverse": lambda d: 1.0 / d["sample covariance"],
    "1 / precision_eigenvalues": lambda d: 1.0 / d["direct_precision_shrinkage"],
    "1 / precision_eigenvalues, / mean": lambda d: 1.0 / d["direct_precision_shrinkage, / mean"],
    "1 / shrink_eigenvalues, / mean": lambda d: 1.0 / d["shrink_eigenvalues, / mean"],
    "1 / analytical nonlinear": lambda d: 1.0 / d["analytical nonlinear (LW 2020)"],
    "1 / scikit-learn LedoitWolf": lambda d: 1.0 / d["scikit-learn LedoitWolf"],
}


def frobenius_loss(d, oracle, norm2):
    """||U diag(d) U' - A||_F^2 / p, given oracle = diag(U' A U) and norm2 = ||A||_F^2."""
    return (np.sum((d - oracle) ** 2) + norm2 - np.sum(oracle ** 2)) / d.size


def mv_loss(d, oracle, inverse_trace):
    """L_MV of U diag(d) U', given oracle = diag(U' Sigma U) and tr(Sigma^-1) / p."""
    if not np.all(d > 0):
        return math.nan
    p = d.size
    return (np.sum(oracle / (d * d)) / p) / (np.sum(1.0 / d) / p) ** 2 - 1.0 / inverse_trace


def prial(losses, name, reference):
    base, best = np.mean(losses[reference]), np.mean(losses["oracle"])
    return 100.0 * (base - np.mean(losses[name])) / (base - best)


def markdown(title, rows, columns):
    print(f"\n{title}\n")
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    sys.stdout.flush()


def prial_tables(p, reps, seed):
    """The three PRIAL tables at size p: Frobenius, minimum variance, precision."""
    cols = [(pop, c) for pop in POPULATIONS for c in C_VALUES]
    references = {"F": "sample covariance", "MV": "sample covariance", "P": "sample inverse"}
    table = {key: {} for key in references}
    for pi, pop_name in enumerate(POPULATIONS):
        pop = population(pop_name, p)
        for ci, c in enumerate(C_VALUES):
            n = int(round(p / c))
            losses = {key: {} for key in references}
            for rep in range(reps):
                x = pop.draw(np.random.default_rng([seed, 1, pi, ci, p, rep]), n)
                s = x.T @ x / n
                lam, u = np.linalg.eigh(s)
                ocov, oprec = pop.oracle(u)
                d = {name: est(lam, x, s, c) for name, est in COVARIANCE_ESTIMATORS.items()}
                e = {name: est(d) for name, est in PRECISION_ESTIMATORS.items()}
                d["oracle"], e["oracle"] = ocov, oprec
                for name, v in d.items():
                    if name not in PRECISION_TARGETS:
                        losses["F"].setdefault(name, []).append(frobenius_loss(v, ocov, pop.norm2))
                    losses["MV"].setdefault(name, []).append(mv_loss(v, ocov, pop.inverse_trace))
                for name, v in e.items():
                    losses["P"].setdefault(name, []).append(
                        frobenius_loss(v, oprec, pop.inverse_norm2))
            for key, ref in references.items():
                for name in losses[key]:
                    if name != "oracle":
                        cells = table[key].setdefault(name, {})
                        cells[(pop_name, c)] = prial(losses[key], name, ref)
    columns = ["estimator"] + [f"{pop} c={c}" for pop, c in cols]
    titles = {"F": "Frobenius-loss PRIAL", "MV": "Minimum-variance-loss PRIAL",
              "P": "Precision-matrix Frobenius-loss PRIAL"}
    for key, title in titles.items():
        rows = [[name] + [f"{vals[col]:.0f}" if math.isfinite(vals[col]) else "n/a" for col in cols]
                for name, vals in table[key].items()]
        markdown(f"{title}, p = {p}, {reps} replicates ({references[key]} 0, oracle 100)", rows,
                 columns)


DETECTORS = {
    "detect_spikes_bema (margin 1, the default)": lambda lam, c: qv.detect_spikes_bema(lam, c)["k"],
    "detect_spikes_bema, margin 1.05": lambda lam, c: qv.detect_spikes_bema(lam, c, 1.05)["k"],
    "detect_spikes_tracy_widom (5%, sigma2 estimated)":
        lambda lam, c: qv.detect_spikes_tracy_widom(lam, c)["k"],
    "detect_spikes_tracy_widom (5%, sigma2 = 1 given)":
        lambda lam, c: qv.detect_spikes_tracy_widom(lam, c, 1.0)["k"],
    "count above (1 + sqrt c)^2, sigma2 = 1 known":
        lambda lam, c: int(np.sum(lam > (1.0 + math.sqrt(c)) ** 2)),
}


def detection_table(p, reps, seed):
    # label, the true number of spikes, the population at ratio c
    cases = [("noise P(k>0)", 0, lambda c: with_spikes(p, ())),
             ("3 spikes P(k=3)", 3, lambda c: with_spikes(p, SPIKES)),
             ("weak P(k=1)", 1, lambda c: with_spikes(p, (1.0 + 1.5 * math.sqrt(c),)))]
    rates = {name: {} for name in DETECTORS}
    for ki, (label, k_true, population_at) in enumerate(cases):
        for ci, c in enumerate(C_VALUES):
            n = int(round(p / c))
            pop = population_at(c)
            hits = dict.fromkeys(DETECTORS, 0)
            for rep in range(reps):
                lam = pop.spectrum(np.random.default_rng([seed, 2, ki, ci, p, rep]), n)
                for name, detect in DETECTORS.items():
                    k = detect(lam, c)
                    hits[name] += (k > 0) if k_true == 0 else (k == k_true)
            for name in DETECTORS:
                rates[name][(label, c)] = 100.0 * hits[name] / reps
    cols = [(label, c) for label, _, _ in cases for c in C_VALUES]
    columns = ["test"] + [f"{label} c={c}" for label, c in cols]
    rows = [[name] + [f"{vals[col]:.0f}%" for col in cols] for name, vals in rates.items()]
    markdown(f"Spike detection, p = {p}, {reps} samples per column", rows, columns)


def block_correlation(p, blocks, rho):
    """Unit diagonal; correlation rho within each block of consecutive variables."""
    corr = np.eye(p)
    start = 0
    for size in blocks:
        corr[start:start + size, start:start + size] = rho
        start += size
    np.fill_diagonal(corr, 1.0)
    return corr


def limits(seed):
    """Single seeded samples behind the README's guidance."""
    print("\nLimits (single seeded samples)\n")
    p, n = 200, 400
    c = p / n
    pop = with_spikes(p, (20.0,))
    x = pop.draw(np.random.default_rng([seed, 3, 0]), n)
    lam, u = np.linalg.eigh(x.T @ x / n)
    ocov, oprec = pop.oracle(u)
    m = lam.mean()
    shrunk = qv.shrink_eigenvalues(lam, c)
    print(f"isolated spike 20, identity bulk, p = {p}, c = {c}: sample top {lam[-1]:.2f}, "
          f"bulk top {lam[-2]:.2f}; oracle u'Sigma u {ocov[-1]:.2f}")
    print(f"  shrink_eigenvalues: top {shrunk[-1]:.2f}, bulk {shrunk[:-1].min():.2f} .. "
          f"{shrunk[:-1].max():.2f}; top on / mean {(qv.shrink_eigenvalues(lam / m, c) * m)[-1]:.2f}; "
          f"ledoit_wolf_shrinkage top {qv.ledoit_wolf_shrinkage(lam, c)[-1]:.2f}; "
          f"analytical nonlinear top {analytical_nonlinear_shrinkage(lam, n)[-1]:.2f}")
    spikes = qv.analyze_spikes(lam, c)
    ell, w, s2 = spikes["spikes"][0], spikes["overlaps"][0], spikes["sigma2"]
    print(f"  analyze_spikes: k = {spikes['k']}, spike {ell:.2f}, overlap {w:.3f}, sigma2 {s2:.3f}: "
          f"spike * overlap + sigma2 * (1 - overlap) = {ell * w + s2 * (1 - w):.2f}")
    delta = precision_delta(lam, c)
    print(f"  direct_precision_shrinkage: top {delta[-1]:.2f}, l / (1 + c) = {lam[-1] / (1 + c):.2f}, "
          f"1 / (u'Sigma^-1 u) = {1.0 / oprec[-1]:.2f}; bulk: median |delta u'Sigma^-1 u - 1| = "
          f"{np.median(np.abs(delta[:-1] * oprec[:-1] - 1)):.3f}")
    for scale in (DAILY_SCALE, 1e-2, 1.0, 1e2):
        out = qv.shrink_eigenvalues(lam * scale, c) / scale
        print(f"  shrink_eigenvalues of the spectrum x {scale:g}, divided back: bulk {out[:-1].min():.3f}"
              f" .. {out[:-1].max():.3f} (sample {lam[:-1].min():.3f} .. {lam[:-1].max():.3f}), "
              f"top {out[-1]:.2f}, max |shrunk / sample - 1| = {np.max(np.abs(out / lam - 1)):.3f}")

    corr = block_correlation(p, (48, 25, 11), 0.3)
    x = Population(matrix=corr).draw(np.random.default_rng([seed, 3, 1]), n)
    sd = np.sqrt(np.sum(x * x, axis=0) / n)
    r = (x.T @ x / n) / np.outer(sd, sd)
    clean = qv.clean_correlation_matrix(r, c)
    cov = clean["covariance"]
    diag = np.diag(cov)
    rescaled = cov / np.sqrt(np.outer(diag, diag))
    top = lambda a: np.round(np.linalg.eigvalsh(a)[::-1][:3], 2)
    loss = lambda a: np.sum((a - corr) ** 2) / p
    print(f"clean_correlation_matrix, three blocks of correlation 0.3 (p = {p}, c = {c}): top "
          f"eigenvalues: population {top(corr)}, sample {top(r)}, 'eigenvalues' "
          f"{np.round(clean['eigenvalues'][:3], 2)}, 'covariance' {top(cov)}")
    print(f"  'covariance' diagonal {diag.min():.3f} .. {diag.max():.3f}; D^-1/2 C D^-1/2 diagonal "
          f"within {np.max(np.abs(np.diag(rescaled) - 1)):.1e} of 1; Frobenius loss against the "
          f"population: sample {loss(r):.3f}, 'covariance' {loss(cov):.3f}, rescaled {loss(rescaled):.3f}")

    p, n = 1000, 4000
    c = p / n
    two = Population(np.concatenate([np.ones(p // 2), np.full(p - p // 2, 3.0)]))
    lam = two.spectrum(np.random.default_rng([seed, 3, 2]), n)
    one = with_spikes(p, (), 2.0).spectrum(np.random.default_rng([seed, 3, 3]), n)
    print(f"two clusters (half 1, half 3; p = {p}, c = {c}): deconvolve_spiked k = "
          f"{qv.deconvolve_spiked(lam, c)['k']}, detect_spikes_bema k = "
          f"{qv.detect_spikes_bema(lam, c)['k']}; one bulk at 2: deconvolve_spiked k = "
          f"{qv.deconvolve_spiked(one, c)['k']}")

    lam = np.linspace(0.5, 2.0, 50)
    calls = {name: (lambda f: lambda: f(lam, 1.5))(getattr(qv, name))
             for name in ("shrink_eigenvalues", "ledoit_wolf_shrinkage", "direct_precision_shrinkage",
                          "detect_spikes_bema", "detect_spikes_tracy_widom", "analyze_spikes",
                          "estimate_population_eigenvalues", "deconvolve_spiked")}
    calls["inverse_bbp"] = lambda: qv.inverse_bbp(3.0, 1.5)
    calls["clean_correlation_matrix"] = lambda: qv.clean_correlation_matrix(np.eye(5), 1.5)
    answers = set()
    for call in calls.values():
        try:
            call()
            answers.add("accepted")
        except ValueError as e:
            answers.add(f"ValueError: {e}")
    print(f"c = 1.5 given to the {len(calls)} functions that take c: {sorted(answers)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="p = 200 only, few replicates")
    ap.add_argument("--seed", type=int, default=20261216)
    ap.add_argument("--only", choices=["prial", "detection", "limits"])
    ap.add_argument("--blas-threads", type=int, default=min(4, os.cpu_count() or 1),
                    help="threads of NumPy's BLAS (many threads on a shared machine make small "
                         "eigen-decompositions crawl)")
    args = ap.parse_args()
    plan = [(200, 4, 100)] if args.quick else [(200, 20, 400), (1000, 10, 100)]
    header("estimator quality")
    print(f"# scikit-learn {sklearn.__version__}, seed {args.seed}, BLAS threads {args.blas_threads}"
          f"{', quick' if args.quick else ''}")
    with threadpool_limits(args.blas_threads):
        for p, reps, detection_reps in plan:
            if args.only in (None, "prial"):
                prial_tables(p, reps, args.seed)
            if args.only in (None, "detection"):
                detection_table(p, detection_reps, args.seed)
        if args.only in (None, "limits"):
            limits(args.seed)


if __name__ == "__main__":
    main()
