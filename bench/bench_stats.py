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
import random
import sys

import numpy as np
import scipy.special
import scipy.stats

import lumivane_kernel as lk
from timing import best, interleaved, reference

m = reference("test_stats")  # the models the tests check the module against

SIZES = [10, 1000, 100_000, 1_000_000]
GRIDS = [(4, 4), (64, 64), (512, 512)]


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
        ("rust_mean", lambda: lk.rust_mean(xs), lambda: m.m_mean(xs), lambda: np.mean(xs), [xs], 0),
        ("rust_sum_f64", lambda: lk.rust_sum_f64(xs), lambda: m.m_sum_f64(xs), lambda: np.sum(xs), [xs], 0),
        ("rust_sum_i64", lambda: lk.rust_sum_i64(ints), lambda: m.m_sum_i64(ints),
         lambda: np.sum(np.array(ints, dtype=np.int64)), [ints], 0),
        ("rust_product_f64", lambda: lk.rust_product_f64(xs), lambda: m.m_product(xs), lambda: np.prod(xs), [xs], 0),
        ("rust_trend_drop", lambda: lk.rust_trend_drop(xs), lambda: m.m_trend_drop(xs),
         lambda: np.polyfit(np.arange(len(xs)), xs, 1), [xs], 0),
        ("rust_percentile_rank", lambda: lk.rust_percentile_rank(xs, 0.5), lambda: m.m_percentile_rank(xs, 0.5),
         lambda: scipy.stats.percentileofscore(xs, 0.5, kind="weak"), [xs], 0),
        ("rust_softmax", lambda: lk.rust_softmax(xs, 10), lambda: m.m_softmax(xs, 10),
         lambda: scipy.special.softmax(np.array(xs[:n - n % 10]).reshape(-1, 10), axis=1).tolist(), [xs], n),
        ("rust_probs_to_confidence", lambda: lk.rust_probs_to_confidence(p3, 3), lambda: m.m_probs_to_confidence(p3, 3),
         None, [p3], len(p3) // 3),
        ("rust_probs_to_divergence", lambda: lk.rust_probs_to_divergence(p3, 3, 2, 1),
         lambda: m.m_probs_to_divergence(p3, 3, 2, 1), lambda: (lambda a: (a[:, 2] + a[:, 1] * 0.5).tolist())(
             np.array(p3).reshape(-1, 3)), [p3], len(p3) // 3),
        ("rust_coverage_from_divergences", lambda: lk.rust_coverage_from_divergences(xs, 0.5),
         lambda: m.m_coverage(xs, 0.5), lambda: int((np.array(xs) < 0.5).sum()), [xs], 0),
        ("rust_reduce_claim_attribution", lambda: lk.rust_reduce_claim_attribution(claims, *grid),
         lambda: m.m_claims(claims, *grid), lambda: np.array(claims).reshape(grid).argmin(axis=1).tolist(),
         [claims], grid[0]),
        ("rust_conformal_quantile", lambda: lk.rust_conformal_quantile(xs, 0.9), lambda: m.m_conformal(xs, 0.9),
         lambda: np.quantile(xs, 0.9, method="higher"), [xs], 0),
        ("rust_confusion_counts_threshold", lambda: lk.rust_confusion_counts_threshold(xs, labels, 0.5),
         lambda: m.m_confusion(xs, labels, 0.5), lambda: np.bincount(
             (np.array(xs) >= 0.5) * 2 + np.array(labels), minlength=4), [xs, labels], 0),
    ]


def grid_cases(n_prem, n_hyp, xs=None):
    xs = xs[:n_prem * n_hyp] if xs else floats(n_prem * n_hyp)
    cs = floats(n_prem * n_hyp)
    return [
        ("rust_aggregate_chunk_scores", lambda: lk.rust_aggregate_chunk_scores(xs, n_prem, n_hyp, "min",
                                                                               "trimmed_mean"),
         lambda: m.m_aggregate(xs, n_prem, n_hyp, "min", "trimmed_mean"), lambda: (lambda a: np.sort(a.min(axis=0)))(
             np.array(xs).reshape(n_prem, n_hyp)), [xs], n_hyp),
        ("rust_aggregate_chunk_scores_confidence_weighted",
         lambda: lk.rust_aggregate_chunk_scores_confidence_weighted(xs, cs, n_prem, n_hyp, "mean"),
         lambda: m.m_aggregate_weighted(xs, cs, n_prem, n_hyp, "mean"), lambda: np.average(
             np.array(xs).reshape(n_prem, n_hyp).mean(axis=0),
             weights=np.array(cs).reshape(n_prem, n_hyp).mean(axis=0)), [xs, cs], n_hyp),
    ]


SCALARS = [
    ("rust_ema_update", lambda: lk.rust_ema_update(0.5, 0.7, 0.3), lambda: m.m_ema(0.5, 0.7, 0.3), None),
    ("rust_beta_posterior_mean", lambda: lk.rust_beta_posterior_mean(1.0, 1.0, 3, 4),
     lambda: m.m_beta(1.0, 1.0, 3, 4), lambda: scipy.stats.beta(4.0, 2.0).mean()),
    ("rust_wilson_score_interval", lambda: lk.rust_wilson_score_interval(0.5, 100, 0.95),
     lambda: m.m_wilson(0.5, 100, 0.95), None),
    ("rust_standard_normal_quantile", lambda: lk.rust_standard_normal_quantile(0.3),
     lambda: m.m_normal_quantile(0.3), lambda: scipy.stats.norm.ppf(0.3)),
]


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
        report(name, "scalar", 0, best(native), best(py), best(ref) if ref else None, None, None)
    for n in sizes:
        for name, native, py, ref, lists, out_len in list_cases(n):
            t, floor, conv = timed_with_floors(native, lists, out_len)
            report(name, f"{n:g}", sum(len(x) for x in lists), t, best(py, budget=0.1),
                   best(ref) if ref else None, floor, conv)
    for n_prem, n_hyp in GRIDS:
        for name, native, py, ref, lists, out_len in grid_cases(n_prem, n_hyp):
            t, floor, conv = timed_with_floors(native, lists, out_len)
            report(name, f"{n_prem}x{n_hyp}", sum(len(x) for x in lists), t, best(py, budget=0.1),
                   best(ref) if ref else None, floor, conv)


if __name__ == "__main__":
    main()
