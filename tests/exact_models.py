"""The exact kernels' orders of operations, step by step in Python floats.

Python float arithmetic is IEEE double with round-to-nearest, and `reference.fma` rounds
a*b + c once through exact rationals, so these models give the bits the kernels must give.
They are slow: use them for small spectra only.
"""
from bisect import bisect_left, bisect_right

from reference import fma


def window(sources, x, h):
    """[lo, hi): the ascending sources in the closed interval [x - h, x + h]."""
    return bisect_left(sources, x - h), bisect_right(sources, x + h)


def symmetric(values, eta):
    """Four-row blocks; in-block pairs, groups of four columns, single columns."""
    l = [float(v) for v in values]
    p = len(l)
    eta2 = eta * eta
    re = [0.0] * p
    im = [1.0 / eta] * p

    def term(a, k):
        d = l[a] - l[k]
        w = 1.0 / fma(d, d, eta2)
        return d * w, eta * w

    for b in range(0, p, 4):
        e = min(b + 4, p)
        R = [0.0] * 4
        I = [0.0] * 4
        for a in range(b, e - 1):
            for k in range(a + 1, e):
                dw, ew = term(a, k)
                R[a - b] += dw
                I[a - b] += ew
                re[k] = re[k] - dw
                im[k] = im[k] + ew
        c = e
        if e - b == 4:
            while c + 4 <= p:
                dws = [[term(a, c + t)[0] for t in range(4)] for a in range(b, e)]
                ews = [[term(a, c + t)[1] for t in range(4)] for a in range(b, e)]
                for r in range(4):
                    for t in range(4):
                        R[r] += dws[r][t]
                        I[r] += ews[r][t]
                for t in range(4):
                    cre, cim = 0.0, 0.0
                    for r in range(4):
                        cre = cre - dws[r][t]
                        cim = cim + ews[r][t]
                    re[c + t] = cre + re[c + t]
                    im[c + t] = cim + im[c + t]
                c += 4
        for k in range(c, p):
            for a in range(b, e):
                dw, ew = term(a, k)
                re[k] = re[k] - dw
                im[k] = im[k] + ew
                R[a - b] += dw
                I[a - b] += ew
        for a in range(b, e):
            re[a] = R[a - b] + re[a]
            im[a] = I[a - b] + im[a]
    return re, im


def plain_at(queries, sources, eta, h=None):
    """Per query: ascending plain sums of d*w and of w over the window (or all); im = eta*sum w."""
    s = [float(v) for v in sources]
    eta2 = eta * eta
    re, im = [], []
    for x in map(float, queries):
        lo, hi = window(s, x, h) if h is not None else (0, len(s))
        sr = sw = 0.0
        for j in range(lo, hi):
            d = x - s[j]
            w = 1.0 / fma(d, d, eta2)
            sr = sr + d * w
            sw = sw + w
        re.append(sr)
        im.append(eta * sw)
    return re, im


def naive_at(queries, sources, eta):
    """Per query: w = 1/(d*d + eta2) without fusing; plain sums of d*w and of eta*w."""
    s = [float(v) for v in sources]
    eta2 = eta * eta
    re, im = [], []
    for x in map(float, queries):
        sr = si = 0.0
        for l in s:
            d = x - l
            w = 1.0 / (d * d + eta2)
            sr = sr + d * w
            si = si + eta * w
        re.append(sr)
        im.append(si)
    return re, im


def fma_at(queries, sources, eta, h=None):
    """Per query over the window (or all), ascending: re = fma(w, d, re), im = fma(eta, w, im).

    With queries = sources and no window this is also the tiled all-pairs kernel."""
    s = [float(v) for v in sources]
    eta2 = eta * eta
    re, im = [], []
    for x in map(float, queries):
        lo, hi = window(s, x, h) if h is not None else (0, len(s))
        r = i = 0.0
        for j in range(lo, hi):
            d = x - s[j]
            w = 1.0 / fma(d, d, eta2)
            r = fma(w, d, r)
            i = fma(eta, w, i)
        re.append(r)
        im.append(i)
    return re, im


def scatter(values, eta, h):
    """For each source in order, every target of its window: fma(d, w, re_k), fma(w, eta, im_k)."""
    l = [float(v) for v in values]
    p = len(l)
    eta2 = eta * eta
    re = [0.0] * p
    im = [0.0] * p
    for u in l:
        lo, hi = window(l, u, h)
        for k in range(lo, hi):
            d = l[k] - u
            w = 1.0 / fma(d, d, eta2)
            re[k] = fma(d, w, re[k])
            im[k] = fma(w, eta, im[k])
    return re, im


def scaled(sums, p):
    """The dispatcher's one normalisation: both parts times 1.0/p, rounded."""
    inv_p = 1.0 / p
    re, im = sums
    return [inv_p * r for r in re], [inv_p * i for i in im]
