"""Scoring statistics against pure-Python loops of the same arithmetic, and numpy/scipy (speed only).

Columns, per function and size (n = elements of the list arguments):
  native    one call of lumivane_kernel, in microseconds, and per element in nanoseconds;
  py x      how many times slower the pure-Python loop is (goal: above 1 at every size);
  np x      the same for numpy/scipy doing the same job from the same list (speed only);
  floor x   native time over the cost of merely reading the input lists as doubles (builtin `sum`
            over each list, which reads every float in place), plus building the result list of
            floats when the result is one (`tolist` of a prepared array). Goal: at most 2 at 1e5+.
  conv x    native time over the standard library's own list-to-double conversion
            (`array.array('d', list)` for each list argument).
The aggregations run at each size as 10 premises x n/10 hypotheses (the per-hypothesis list and the
trimmed mean's sort then grow with n), and on the square grids.
Pass --quick to stop at 1e5 elements.
"""
import array
import math
import random
import sys
import time

import numpy as np
import scipy.special
import scipy.stats

import lumivane_kernel as lk

SIZES = [10, 1000, 100_000, 1_000_000]
GRIDS = [(4, 4), (64, 64), (512, 512)]


def best_of(fn, budget=0.3, max_runs=200):
    """The fastest of several runs, spending about `budget` seconds (at least three runs)."""
    best, spent, runs = math.inf, 0.0, 0
    while runs < max_runs and (runs < 3 or spent < budget):
        reps = 1 if best > 1e-3 else 100
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        dt = (time.perf_counter() - t0) / reps
        best, spent, runs = min(best, dt), spent + dt * reps, runs + 1
    return best


# ---- pure-Python references: the same arithmetic in the same order ------------------------------

def seq_sum(xs, start=-0.0):
    s = start
    for x in xs:
        s += x
    return s


def py_mean(xs):
    for x in xs:
        if not math.isfinite(x):
            raise ValueError
    return seq_sum(xs) / float(len(xs))


def py_sum_f64(xs):
    for x in xs:
        if not math.isfinite(x):
            raise ValueError
    return seq_sum(xs)


def py_sum_i64(xs):
    s = 0
    for x in xs:
        s += x
    return s


def py_product(xs):
    for x in xs:
        if not math.isfinite(x):
            raise ValueError
    return math.prod(xs)


def py_trend_drop(ys):
    n = len(ys)
    my = seq_sum(ys) / float(n)
    n1 = float(n) - 1.0
    mx = 0.5 * n1
    num = den = 0.0
    for i, y in enumerate(ys):
        d = float(i) - mx
        num = d * (y - my) + num
        den = d * d + den
    return n1 * ((-num) / den)


def py_percentile_rank(xs, v):
    c = 0
    for x in xs:
        if not math.isfinite(x):
            raise ValueError
        if x <= v:
            c += 1
    return c / len(xs)


def py_softmax(xs, cols):
    out = [0.0] * len(xs)
    for r in range(len(xs) // cols):
        base = r * cols
        m = -math.inf
        for k in range(cols):
            if xs[base + k] >= m:
                m = xs[base + k]
        s = 0.0
        for k in range(cols):
            e = math.exp(xs[base + k] - m)
            out[base + k] = e
            s += e
        if s > 0:
            for k in range(cols):
                out[base + k] /= s
    return out


def py_confidence(ps, cols):
    max_h = math.log(cols)
    out = []
    for r in range(len(ps) // cols):
        h = -0.0
        for p in ps[r * cols:(r + 1) * cols]:
            if p > 1e-12:
                h = h - math.log(p) * p
        out.append(min(max(1 - h / max_h, 0.0), 1.0))
    return out


def py_divergence(ps, cols, ci, ni):
    return [ps[r * cols + ci] + ps[r * cols + ni] * 0.5 for r in range(len(ps) // cols)]


def py_aggregate(xs, n_prem, n_hyp):
    s = []
    for j in range(n_hyp):
        m = math.inf
        for i in range(n_prem):
            x = xs[i * n_hyp + j]
            if x <= m:
                m = x
        s.append(m)
    s.sort()
    k = max(math.floor(n_hyp * 0.75), 1)
    return seq_sum(s[:k]) / k, s


def py_weighted(xs, cs, n_prem, n_hyp):
    s, w = [], []
    for j in range(n_hyp):
        a, b = -0.0, -0.0
        for i in range(n_prem):
            a += xs[i * n_hyp + j]
            b += cs[i * n_hyp + j]
        s.append(a / n_prem)
        w.append(b / n_prem)
    total = seq_sum(w)
    return seq_sum(x * y for x, y in zip(s, w)) / total, s


def py_claims(ds, n_claims, n_src):
    best, idx = [], []
    for c in range(n_claims):
        b, k = ds[c * n_src], 0
        for s in range(1, n_src):
            if ds[c * n_src + s] < b:
                b, k = ds[c * n_src + s], s
        best.append(b)
        idx.append(k)
    return best, idx


def py_coverage(ds, t):
    c = 0
    for d in ds:
        if d < t:
            c += 1
    return c / len(ds), c


def py_conformal(rs, q):
    for r in rs:
        if not (math.isfinite(r) and r >= 0):
            raise ValueError
    s = sorted(rs)
    return s[min(max(math.ceil(q * (len(rs) + 1)) - 1, 0), len(rs) - 1)]


def py_confusion(ss, ls, t):
    tp = tn = fp = fn = 0
    for s, label in zip(ss, ls):
        if s >= t:
            if label:
                tp += 1
            else:
                fp += 1
        elif label:
            fn += 1
        else:
            tn += 1
    return tp, tn, fp, fn


def py_ema(prev, v, a):
    return v * a + prev * (1.0 - a)


def py_beta(a, b, s, n):
    return (a + s) / ((b + (n - s)) + (a + s))


def py_wilson(p, n, _conf):
    z, z2, nn = 1.959963984540054, 3.8414588206941254, float(n)
    a = z2 / nn + 1.0
    margin = (math.sqrt(z2 / ((4.0 * nn) * nn) + ((1.0 - p) * p) / nn) * z) / a
    centre = (z2 / (nn + nn) + p) / a
    return max(centre - margin, 0.0), min(margin + centre, 1.0)


def py_normal_quantile(p):
    a = (-39.69683028665376, 220.9460984245205, -275.9285104469687, 138.357751867269, -30.66479806614716,
         2.506628277459239)
    b = (-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972, -13.28068155288572)
    q = p - 0.5
    r = q * q
    return ((((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0))


# ---- the cases ------------------------------------------------------------------------------------

def floats(n, lo=0.0, hi=1.0):
    return [random.uniform(lo, hi) for _ in range(n)]


def probs(n, cols):
    out = []
    for _ in range(n // cols):
        row = [random.random() + 1e-3 for _ in range(cols)]
        t = sum(row)
        out.extend(x / t for x in row)
    return out


def list_cases(n):
    """(name, native, python, numpy-or-None, list arguments, result length when a list of floats)."""
    xs = floats(n)
    ints = [random.randrange(-2**40, 2**40) for _ in range(n)]
    p3 = probs(n - n % 3, 3)
    labels = [random.random() < 0.5 for _ in range(n)]
    grid = (max(n // 10, 1), 10) if n >= 10 else (1, n)
    cells = grid[0] * grid[1]
    claims = xs[:cells]
    return grid_cases(min(n, 10), n // min(n, 10), xs) + [
        ("rust_mean", lambda: lk.rust_mean(xs), lambda: py_mean(xs), lambda: np.mean(xs), [xs], 0),
        ("rust_sum_f64", lambda: lk.rust_sum_f64(xs), lambda: py_sum_f64(xs), lambda: np.sum(xs), [xs], 0),
        ("rust_sum_i64", lambda: lk.rust_sum_i64(ints), lambda: py_sum_i64(ints),
         lambda: np.sum(np.array(ints, dtype=np.int64)), [ints], 0),
        ("rust_product_f64", lambda: lk.rust_product_f64(xs), lambda: py_product(xs), lambda: np.prod(xs), [xs], 0),
        ("rust_trend_drop", lambda: lk.rust_trend_drop(xs), lambda: py_trend_drop(xs),
         lambda: np.polyfit(np.arange(len(xs)), xs, 1), [xs], 0),
        ("rust_percentile_rank", lambda: lk.rust_percentile_rank(xs, 0.5), lambda: py_percentile_rank(xs, 0.5),
         lambda: scipy.stats.percentileofscore(xs, 0.5, kind="weak"), [xs], 0),
        ("rust_softmax", lambda: lk.rust_softmax(xs, 10), lambda: py_softmax(xs, 10),
         lambda: scipy.special.softmax(np.array(xs[:n - n % 10]).reshape(-1, 10), axis=1).tolist(), [xs], n),
        ("rust_probs_to_confidence", lambda: lk.rust_probs_to_confidence(p3, 3), lambda: py_confidence(p3, 3),
         None, [p3], len(p3) // 3),
        ("rust_probs_to_divergence", lambda: lk.rust_probs_to_divergence(p3, 3, 2, 1),
         lambda: py_divergence(p3, 3, 2, 1), lambda: (lambda a: (a[:, 2] + a[:, 1] * 0.5).tolist())(
             np.array(p3).reshape(-1, 3)), [p3], len(p3) // 3),
        ("rust_coverage_from_divergences", lambda: lk.rust_coverage_from_divergences(xs, 0.5),
         lambda: py_coverage(xs, 0.5), lambda: int((np.array(xs) < 0.5).sum()), [xs], 0),
        ("rust_reduce_claim_attribution", lambda: lk.rust_reduce_claim_attribution(claims, *grid),
         lambda: py_claims(claims, *grid), lambda: np.array(claims).reshape(grid).argmin(axis=1).tolist(),
         [claims], grid[0]),
        ("rust_conformal_quantile", lambda: lk.rust_conformal_quantile(xs, 0.9), lambda: py_conformal(xs, 0.9),
         lambda: np.quantile(xs, 0.9, method="higher"), [xs], 0),
        ("rust_confusion_counts_threshold", lambda: lk.rust_confusion_counts_threshold(xs, labels, 0.5),
         lambda: py_confusion(xs, labels, 0.5), lambda: np.bincount(
             (np.array(xs) >= 0.5) * 2 + np.array(labels), minlength=4), [xs, labels], 0),
    ]


def grid_cases(n_prem, n_hyp, xs=None):
    xs = xs[:n_prem * n_hyp] if xs else floats(n_prem * n_hyp)
    cs = floats(n_prem * n_hyp)
    return [
        ("rust_aggregate_chunk_scores", lambda: lk.rust_aggregate_chunk_scores(xs, n_prem, n_hyp, "min",
                                                                               "trimmed_mean"),
         lambda: py_aggregate(xs, n_prem, n_hyp), lambda: (lambda a: np.sort(a.min(axis=0)))(
             np.array(xs).reshape(n_prem, n_hyp)), [xs], n_hyp),
        ("rust_aggregate_chunk_scores_confidence_weighted",
         lambda: lk.rust_aggregate_chunk_scores_confidence_weighted(xs, cs, n_prem, n_hyp, "mean"),
         lambda: py_weighted(xs, cs, n_prem, n_hyp), lambda: np.average(
             np.array(xs).reshape(n_prem, n_hyp).mean(axis=0),
             weights=np.array(cs).reshape(n_prem, n_hyp).mean(axis=0)), [xs, cs], n_hyp),
    ]


SCALARS = [
    ("rust_ema_update", lambda: lk.rust_ema_update(0.5, 0.7, 0.3), lambda: py_ema(0.5, 0.7, 0.3), None),
    ("rust_beta_posterior_mean", lambda: lk.rust_beta_posterior_mean(1.0, 1.0, 3, 4),
     lambda: py_beta(1.0, 1.0, 3, 4), lambda: scipy.stats.beta(4.0, 2.0).mean()),
    ("rust_wilson_score_interval", lambda: lk.rust_wilson_score_interval(0.5, 100, 0.95),
     lambda: py_wilson(0.5, 100, 0.95), None),
    ("rust_standard_normal_quantile", lambda: lk.rust_standard_normal_quantile(0.3),
     lambda: py_normal_quantile(0.3), lambda: scipy.stats.norm.ppf(0.3)),
]


def interleaved(fns, budget=0.6, max_rounds=200):
    """The fastest run of each function, running them in turn so that load changes hit all alike."""
    best = [math.inf] * len(fns)
    spent, rounds = 0.0, 0
    while rounds < max_rounds and (rounds < 3 or spent < budget):
        for i, fn in enumerate(fns):
            reps = 1 if best[i] > 1e-3 else 100
            t0 = time.perf_counter()
            for _ in range(reps):
                fn()
            dt = (time.perf_counter() - t0) / reps
            best[i], spent = min(best[i], dt), spent + dt * reps
        rounds += 1
    return best


def timed_with_floors(native, lists, out_len):
    """Native time, the read floor and the conversion floor, measured in turn."""
    prepared = array.array("d", [0.5]) * out_len

    def read():
        for lst in lists:
            sum(lst)
        if out_len:
            prepared.tolist()

    def conv():
        for lst in lists:
            array.array("d", lst)

    return interleaved([native, read, conv])


def report(name, size_label, elements, native, py, numpy_t, floor, conv):
    per_el = f"{native / elements * 1e9:8.2f}" if elements else " " * 8
    npx = f"{numpy_t / native:7.2f}" if numpy_t else "      -"
    fl = f"{native / floor:8.2f}" if floor else "       -"
    cv = f"{native / conv:7.2f}" if conv else "      -"
    print(f"{name:48s} {size_label:>9s} {native * 1e6:11.2f} {per_el} {py / native:8.1f} {npx} {fl} {cv}")
    sys.stdout.flush()


def main():
    random.seed(1)
    sizes = SIZES[:3] if "--quick" in sys.argv else SIZES
    print(f"{'function':48s} {'size':>9s} {'native us':>11s} {'ns/el':>8s} {'py x':>8s} {'np x':>7s} "
          f"{'floor x':>8s} {'conv x':>7s}")
    for name, native, py, ref in SCALARS:
        report(name, "scalar", 0, best_of(native), best_of(py), best_of(ref) if ref else None, None, None)
    for n in sizes:
        for name, native, py, ref, lists, out_len in list_cases(n):
            t, floor, conv = timed_with_floors(native, lists, out_len)
            report(name, f"{n:g}", sum(len(x) for x in lists), t, best_of(py, budget=0.1),
                   best_of(ref) if ref else None, floor, conv)
    for n_prem, n_hyp in GRIDS:
        for name, native, py, ref, lists, out_len in grid_cases(n_prem, n_hyp):
            t, floor, conv = timed_with_floors(native, lists, out_len)
            report(name, f"{n_prem}x{n_hyp}", sum(len(x) for x in lists), t, best_of(py, budget=0.1),
                   best_of(ref) if ref else None, floor, conv)


if __name__ == "__main__":
    main()
