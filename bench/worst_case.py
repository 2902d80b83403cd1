"""Each approximate Stieltjes method's worst error over finite spectra, the figures behind the
README's "Accuracy on every spectrum".

Measures (x a value of the spectrum, S the exact transform there, A = (1/p) sum_j
1/|x - l_j - i eta| the sum of the terms' moduli): "nw" |S~ - S| / A for the tree roads,
HODLR and Ewald; "rel" |S~ - S| / |S| for Ewald and "fft5"; "re" |Re S~ - Re S| / |S| for
the real parts of "dst" and "adaptive"; "im" |S~ - S| / Im S for Ewald.

Two parts:
  --analytic  the largest error one term can have under each method's own rule, on fine
              grids of positions: a Chebyshev box summed by its proxies at the opening
              limit, a Taylor box's order-6 series just inside its acceptance distance, the
              FFT grid's 8-point stencil at its coarsest step eta/4, and Ewald's linear far
              field at alpha h = 1/2. The bounds on every spectrum follow from these.
  (default)   a random and targeted search: Marchenko-Pastur spectra and Wishart samples,
              far outliers, clusters with lone values between them, lone values whose real
              parts cancel, ties and near-ties, geometric spreads, all of these in other
              units, and spectra built to reach the figures above; 100 to 10,000 values, eta
              at 0.1x, 1x and 10x the default. References are NumPy pair sums at every value.
              Prints the worst case per method and measure (family, run, size, eta);
              --out saves the worst spectra (eta first) to an .npz file.

Run: python bench/worst_case.py [--count 1500] [--seed 0] [--analytic] [--out worst]
"""
import argparse
import math
import time

import numpy as np

import quorvalen as qv
from common import header, mp_quantiles

MEASURES = {
    "ewald": ("nw", "rel", "im"),
    "chebcode_fast": ("nw",),
    "chebcode": ("nw",),
    "chebcode_xtreme": ("nw",),
    "chebcode_balanced": ("nw",),
    "treecode": ("nw",),
    "hodlr": ("nw",),
    "dst": ("re",),
    "adaptive": ("re",),
    "fft5": ("rel",),
}
# (nodes, theta) of the Chebyshev presets
CHEB = {"chebcode_fast": (9, 0.5), "chebcode": (11, 0.5), "chebcode_xtreme": (11, 0.25),
        "chebcode_balanced": (11, 0.55)}
GRID_CAP = 1 << 20


def default_eta(p):
    return 0.1 / math.sqrt(p)


# ------------------------------------------------------------------ the per-term bounds

def chebyshev_term_bound(nodes, theta):
    """Max over a box [-1, 1], a query inside it and a source in it of the proxies' relative
    error on the source's term, eta at the opening limit 1/theta (the worst place: from the
    box, the pole is nearest the interpolation)."""
    t = np.cos(np.arange(nodes) * np.pi / (nodes - 1))
    w = np.ones(nodes)
    w[1::2] = -1.0
    w[0], w[-1] = 0.5, 0.5 if nodes % 2 else -0.5
    src = np.setdiff1d(np.linspace(-1, 1, 4001)[1:-1], t)
    basis = (w / (src[:, None] - t)) / (w / (src[:, None] - t)).sum(1, keepdims=True)
    eta = (1.0 + 1e-12) / theta
    worst = 0.0
    for x in np.linspace(-1, 1, 401):
        exact = 1.0 / (x - src - 1j * eta)
        worst = max(worst, np.max(np.abs(basis @ (1.0 / (x - t - 1j * eta)) - exact)
                                  / np.abs(exact)))
    return worst


def taylor_term_bound():
    """Max over two groups at the ends of a box of length 1 (a share w at one end) and a
    query at distance 2 from their centroid of the order-6 series' error against the terms'
    moduli (the tail of the series of 1/(z - d) is (d/z)^7 / (z - d))."""
    worst = 0.0
    for w in np.linspace(0.01, 0.99, 197):
        d = np.array([-(1.0 - w), w])
        share = np.array([w, 1.0 - w])
        for phi in np.linspace(0.0, np.pi / 2, 91):
            for side in (1.0, -1.0):
                z = 2.0 * side * np.exp(-1j * phi)
                err = abs(np.sum(share * (d / z) ** 7 / (z - d)))
                worst = max(worst, err / np.sum(share / np.abs(z - d)))
    return worst


def lagrange8(f):
    nodes = np.arange(-3, 5)
    out = []
    for j in nodes:
        b = np.ones_like(f)
        for m in nodes:
            if m != j:
                b = b * (f - m) / (j - m)
        out.append(b)
    return out


def stencil_term_bound(step=0.25):
    """Max over offsets and sub-grid phases of the spread-and-gather error on one term's real
    part (the sampled odd kernel) and on the whole term, against its imaginary part, at
    h = step * eta."""
    phase = np.linspace(0, 1, 61)[:-1]
    fx, fy = np.meshgrid(phase, phase)
    wx, wy = lagrange8(fx), lagrange8(fy)
    worst_re = worst = 0.0
    for n in range(-int(60 / step), int(60 / step)):
        d = (n + fx - fy) * step
        re = im = 0.0
        for a in range(8):
            for b in range(8):
                off = (n + a - b) * step
                re = re + wx[a] * wy[b] * off / (off * off + 1.0)
                im = im + wx[a] * wy[b] / (off * off + 1.0)
        lor = 1.0 / (d * d + 1.0)
        worst_re = max(worst_re, np.max(np.abs(re - d * lor) / lor))
        worst = max(worst, np.max(np.hypot(re - d * lor, im - lor) / lor))
    return worst_re, worst


def ewald_term_bound(alpha_h=0.5):
    """Max over offsets and sub-grid phases of Ewald's error on one term (the far kernel's
    bilinear interpolation, and the damped kernel dropped beyond rc), against the term's
    modulus and against its imaginary part (eta = 1)."""
    alpha = 0.07
    h, rc = alpha_h / alpha, 3.0 / alpha

    def far(d):
        return (d + 1j) / (d * d + 1.0) * (1.0 - np.exp(-(alpha * d) ** 2))

    phase = np.linspace(0, 1, 201)[:-1]
    fx, fy = np.meshgrid(phase, phase)
    worst_mod = worst_im = 0.0
    for n in range(-int(80 / alpha_h), int(80 / alpha_h)):
        d = (n + fx - fy) * h
        got = 0.0
        for a, wa in ((0, 1 - fx), (1, fx)):
            for b, wb in ((0, 1 - fy), (1, fy)):
                got = got + wa * wb * far((n + a - b) * h)
        modulus = 1.0 / np.sqrt(d * d + 1.0)
        err = np.abs(got - far(d)) + np.where(np.abs(d) > rc,
                                              np.exp(-(alpha * d) ** 2) * modulus, 0.0)
        worst_mod = max(worst_mod, np.max(err / modulus))
        worst_im = max(worst_im, np.max(err * (d * d + 1.0)))
    return worst_mod, worst_im


def analytic():
    print("# the largest error of one term")
    for m, (nodes, theta) in CHEB.items():
        print(f"{m:18s} {chebyshev_term_bound(nodes, theta):.3e} of its modulus "
              f"({nodes} nodes, theta {theta}, a query at the box centre)")
    print(f"{'treecode':18s} {taylor_term_bound():.3e} of the moduli (a share of 11% at one end)")
    re, whole = stencil_term_bound()
    print(f"{'fft grid':18s} {re:.3e} (real part) and {whole:.3e} (term) of its imaginary part "
          f"at h = eta/4")
    mod, im = ewald_term_bound()
    print(f"{'ewald':18s} {mod:.3e} of its modulus and {im:.3e} of its imaginary part at "
          f"alpha h = 1/2")


# ------------------------------------------------------------------ the search

def reference(values, eta, chunk=256):
    """Unnormalised S and A at every value (float64 pairwise sums)."""
    s = np.empty(values.size, dtype=np.complex128)
    a = np.empty(values.size)
    for lo in range(0, values.size, chunk):
        d = values[lo:lo + chunk, None] - values[None, :]
        den = d * d + eta * eta
        s[lo:lo + chunk] = (d / den).sum(1) + 1j * (eta / den).sum(1)
        a[lo:lo + chunk] = (1.0 / np.sqrt(den)).sum(1)
    return s, a


def measure(values, eta, methods):
    s, a = reference(values, eta)
    out = {}
    for m in methods:
        r = qv.stieltjes_transform(values, eta=eta, method=m)
        got = (r["real"] + 1j * r["imag"]) * values.size
        err = np.abs(got - s) if np.all(np.isfinite(got)) else np.full(values.size, np.inf)
        by = {"nw": err / a, "rel": err / np.abs(s), "im": err / s.imag,
              "re": np.abs(got.real - s.real) / np.abs(s)}
        out[m] = {k: (float(np.max(by[k])), float(values[np.argmax(by[k])])) for k in MEASURES[m]}
    return out


def u(rng, lo, hi):
    return float(rng.uniform(lo, hi))


def lu(rng, lo, hi):
    return float(10.0 ** rng.uniform(math.log10(lo), math.log10(hi)))


def size(rng, lo=100, hi=10000):
    return int(round(lu(rng, lo, hi)))


def mp(rng):
    p, c = size(rng), u(rng, 0.05, 1.0)
    if rng.random() < 0.5 or p > 1500:
        return mp_quantiles(p, c), None
    x = rng.standard_normal((min(round(p / c), 4 * p), p))
    return np.linalg.eigvalsh(x.T @ x / x.shape[0]), None


def outliers(rng):
    v = mp_quantiles(size(rng), u(rng, 0.1, 1.0))
    k = int(rng.integers(1, 4))
    r = v[-1] - v[0]
    v[-k:] = [v[-1] + rng.choice([-1, 1]) * r * lu(rng, 3, 1e6) for _ in range(k)]
    return v, None


def cluster_run(rng, p, eta):
    k = int(rng.integers(2, 6))
    counts = rng.multinomial(p, rng.dirichlet(np.ones(k)))
    pos = np.cumsum([0.0] + [lu(rng, 1, 1e5) * eta for _ in range(k - 1)])
    parts = [x + np.linspace(0, 0.0 if rng.random() < 0.4 else lu(rng, 1e-3, 30) * eta, n)
             for n, x in zip(counts, pos)]
    return np.concatenate(parts), pos


def clusters(rng):
    p = size(rng)
    eta = default_eta(p) * lu(rng, 0.1, 10)
    v, pos = cluster_run(rng, p, eta)
    v = np.r_[v, [u(rng, pos[0], pos[-1]) for _ in range(int(rng.integers(0, 4)))]]
    if rng.random() < 0.5:
        v = np.r_[v, v.max() + (v.max() - v.min()) * lu(rng, 3, 1e4)]
    return v, eta


def lone_cancel(rng):
    """A lone value between two clusters whose real parts nearly cancel there, and often a
    far value that widens the grids."""
    eta = lu(rng, 1e-3, 1.0)
    n1, n2 = int(lu(rng, 20, 3000)), int(lu(rng, 20, 3000))
    d1 = lu(rng, 0.3, 3000) * eta
    d2 = n2 * d1 / n1 * u(rng, 0.8, 1.25)
    w1 = 0.0 if rng.random() < 0.5 else lu(rng, 1e-3, 10) * eta
    w2 = 0.0 if rng.random() < 0.5 else lu(rng, 1e-3, 10) * eta
    v = np.r_[-d1 + np.linspace(-w1 / 2, w1 / 2, n1), 0.0, d2 + np.linspace(-w2 / 2, w2 / 2, n2)]
    if rng.random() < 0.75:
        v = np.r_[v, rng.choice([-1, 1]) * (d1 + d2) * lu(rng, 2, 1e5)]
    return v, eta


def ties(rng):
    p = size(rng)
    levels = int(lu(rng, 1, 200))
    v = np.repeat(np.arange(levels) * lu(rng, 1e-4, 10), -(-p // levels))[:p]
    if rng.random() < 0.3:  # near-ties: an eigensolver's repeated eigenvalue
        v = v + rng.integers(0, 3, v.size) * np.spacing(np.abs(v).max() + 1.0)
    return v, None


def geometric(rng):
    p = size(rng)
    g = np.geomspace(lu(rng, 1e-12, 1e-1), 1.0, p)
    kind = int(rng.integers(0, 4))
    g = [g, 1.0 - g, np.r_[-g[: p // 2], g[p // 2:]], np.cumsum(g)][kind]
    return g * rng.choice([-1, 1]), None


def other_units(rng):
    v, eta = BASE[int(rng.integers(0, len(BASE)))](rng)
    scale = lu(rng, 1e-40, 1e40)
    return v * scale, (default_eta(v.size) if eta is None else eta) * scale


def cheb_box(rng):
    """A box just narrower than 2 theta eta with ties inside and queries in it."""
    theta = CHEB[list(CHEB)[int(rng.integers(0, 4))]][1]
    eta = lu(rng, 1e-3, 10)
    hw = theta * eta * (1 - lu(rng, 1e-12, 1e-2))
    pos = rng.choice([0.155, 0.192, -0.155, -0.192, u(rng, -1, 1)])
    inner = 0.0 if rng.random() < 0.7 else u(rng, -1, 1)
    v = np.r_[-hw, hw, inner * hw, np.full(int(lu(rng, 34, 3000)), pos * hw)]
    if rng.random() < 0.3:
        v = np.r_[v, rng.uniform(-hw, hw, int(rng.integers(1, 200)))]
    if rng.random() < 0.3:
        v = np.r_[v, lu(rng, 3, 1e3) * eta * rng.choice([-1, 1])]
    return v, eta


def taylor_box(rng):
    """Two tie groups at the ends of a Taylor box [0.5, 0.8] of the root [-0.1, 1.1] and a
    value near twice the box's length from their centroid."""
    n = int(lu(rng, 300, 9000))
    n1 = max(1, round(u(rng, 0.03, 0.3) * n))
    eta = lu(rng, 1e-3, 0.3)
    low, high = 0.5 + 1e-12, 0.8
    centroid = (n1 * low + (n - n1) * high) / n
    reach = 0.6 * (1 + lu(rng, 1e-12, 1e-2))
    x = centroid - math.sqrt(max(reach * reach - eta * eta, 0.0))
    return np.r_[0.0, x, np.full(n1, low), np.full(n - n1, high), 1.0], eta


def grid_cap(rng):
    """Spreads that cap the FFT grid with a step between eta/8 and eta/4, with clusters,
    lone values and ties a fraction of eta from one."""
    p = size(rng, 100, 4000)
    eta = default_eta(p) * lu(rng, 0.1, 10)
    spread = GRID_CAP * eta / 20.0 * u(rng, 1.0, 2.0)
    if rng.random() < 0.5:
        v, _ = cluster_run(rng, p - 1, eta)
    else:
        at = u(rng, 0, 10) * eta
        v = np.r_[0.0, at, np.full(p - 3, at + u(rng, -0.4, 0.4) * eta)]
    return np.r_[v, spread], eta


def ewald_aligned(rng):
    """A lone value and tie clusters about 1/alpha from it, and a far value that puts the
    far-field step at alpha h near 1/2."""
    eta = lu(rng, 1e-3, 1.0)
    alpha = 0.07 / eta
    n = int(lu(rng, 50, 3000))
    d = u(rng, 0.5, 3.0) / alpha * rng.choice([-1, 1])
    v = np.r_[0.0, np.full(n, d)]
    if rng.random() < 0.5:
        n2 = int(lu(rng, 20, 3000))
        v = np.r_[v, np.full(n2, -(n2 * d / n) * u(rng, 0.8, 1.25))]
    spread = 2.0 ** int(rng.integers(10, 18)) / (22.0 * alpha) * u(rng, 0.98, 1.0)
    return np.r_[v, v.min() + spread], eta


BASE = [mp, outliers, clusters, lone_cancel, ties, geometric]
FAMILIES = BASE + [other_units, cheb_box, taylor_box, grid_cap, ewald_aligned]


def search(args):
    methods = args.methods.split(",")
    families = [f for f in FAMILIES if not args.families or f.__name__ in args.families.split(",")]
    worst, saved = {}, {}
    t0 = time.time()
    for it in range(args.count):
        family = families[it % len(families)]
        rng = np.random.default_rng([args.seed, it])
        v, eta = family(rng)
        if eta is None:
            eta = default_eta(v.size) * float(rng.choice([0.1, 1.0, 10.0]))
        values = np.ascontiguousarray(np.sort(v), dtype=np.float64)
        for m, res in measure(values, eta, methods).items():
            for k, (err, at) in res.items():
                key = f"{m}/{k}"
                if key not in worst or err > worst[key][0]:
                    worst[key] = (err, at, family.__name__, it, values.size, eta)
                    saved[key.replace("/", "_")] = np.r_[eta, values]
        if (it + 1) % 100 == 0:
            print(f"# {it + 1} spectra, {time.time() - t0:.0f} s", flush=True)
    print(f"{'method/measure':24s} {'worst':>9s}  family, run, p, eta, at x")
    for key in sorted(worst):
        err, at, fam, it, p, eta = worst[key]
        print(f"{key:24s} {err:9.3e}  {fam}, {it}, {p}, {eta:.3g}, {at:.6g}")
    if args.out:
        np.savez(args.out, **saved)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1500)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--families", default="", help="comma-separated family names")
    ap.add_argument("--methods", default=",".join(MEASURES))
    ap.add_argument("--analytic", action="store_true")
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    header("worst errors")
    if args.analytic:
        analytic()
        return
    search(args)


if __name__ == "__main__":
    main()
