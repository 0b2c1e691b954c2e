"""Scoring statistics: NLI transforms, chunk aggregation, calibration and list reductions."""
import fractions
import math
import random
import struct

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import lumivane_kernel as lk

NAN, INF = float("nan"), float("inf")
U64 = 2**64 - 1


def same(a, b):
    """Bit-for-bit equality of results; every NaN equals every NaN, and -0.0 differs from 0.0."""
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return a == b


def outcome(fn, *args):
    """The result, or the type and text of the value error raised."""
    try:
        return fn(*args)
    except (ValueError, OverflowError) as e:
        return (type(e), str(e))


def check(fn, model, *args):
    got, want = outcome(fn, *args), outcome(model, *args)
    assert same(got, want), (args, got, want)


# ---- small models of the same arithmetic, in the same order -------------------------------------

def total_key(x):
    k = struct.unpack("<q", struct.pack("<d", x))[0]
    return k ^ ((k >> 63) & 0x7FFFFFFFFFFFFFFF)


def seq_sum(xs, start=-0.0):
    s = start
    for x in xs:
        s += x
    return s


def nan_min(xs):
    m = INF
    for x in xs:
        if x <= m:
            m = x
    return m


def nan_max(xs):
    m = -INF
    for x in xs:
        if x >= m:
            m = x
    return m


def finite(xs):
    return all(math.isfinite(x) for x in xs)


def m_softmax(logits, cols):
    if not logits or cols == 0:
        return []
    out = [0.0] * len(logits)
    if cols > len(logits):
        return out
    for r in range(len(logits) // cols):
        row = logits[r * cols:(r + 1) * cols]
        m = nan_max(row)
        e = [math.exp(x - m) for x in row]
        s = seq_sum(e, 0.0)
        if s > 0:
            e = [v / s for v in e]
        out[r * cols:(r + 1) * cols] = e
    return out


def m_probs_to_confidence(probs, cols):
    if not probs or cols == 0 or len(probs) < cols:
        return []
    max_h = math.log(float(cols))
    out = []
    for r in range(len(probs) // cols):
        h = -0.0
        for p in probs[r * cols:(r + 1) * cols]:
            if p > 1e-12:
                h = h - math.log(p) * p
        conf = 1 - h / max_h if max_h > 0 else 1.0
        if conf < 0:
            conf = 0.0
        if conf > 1:
            conf = 1.0
        out.append(conf)
    return out


def m_probs_to_divergence(probs, cols, ci, ni):
    if not probs or cols == 0 or len(probs) < cols:
        return []
    out = []
    for r in range(len(probs) // cols):
        row = probs[r * cols:(r + 1) * cols]
        if cols == 2:
            out.append(1.0 - row[1])
        else:
            c = row[ci] if ci < cols else 0.0
            n = row[ni] * 0.5 if ni < cols else 0.0
            out.append(c + n)
    return out


def m_inner(values, mode):
    if mode == "min":
        return nan_min(values)
    if mode == "mean":
        return seq_sum(values) / float(len(values))
    return nan_max(values)


def m_outer(s, mode):
    if mode == "max":
        return nan_max(s)
    if mode == "trimmed_mean":
        ordered = sorted(s, key=total_key)
        k = max(math.floor(float(len(s)) * 0.75), 1)
        return seq_sum(ordered[:k]) / float(k)
    return seq_sum(s) / float(len(s))


def m_column(length, n_prem, n_hyp, j):
    """Indexes of column j that lie inside the list, in premise order."""
    out = []
    for i in range(n_prem):
        idx = i * n_hyp + j
        if idx >= length:
            break
        out.append(idx)
    return out


def m_aggregate(scores, n_prem, n_hyp, inner, outer):
    if not scores or n_prem == 0 or n_hyp == 0:
        return (0.5, [0.5])
    s = []
    for j in range(n_hyp):
        col = [scores[i] for i in m_column(len(scores), n_prem, n_hyp, j)]
        s.append(m_inner(col, inner) if col else 0.5)
    return (m_outer(s, outer), s)


def m_aggregate_weighted(scores, confs, n_prem, n_hyp, inner):
    if not scores or not confs or n_prem == 0 or n_hyp == 0:
        return (0.5, [0.5])
    length = min(len(scores), len(confs))
    s, w = [], []
    for j in range(n_hyp):
        col = m_column(length, n_prem, n_hyp, j)
        if col:
            s.append(m_inner([scores[i] for i in col], inner))
            w.append(seq_sum(confs[i] for i in col) / float(len(col)))
        else:
            s.append(0.5)
            w.append(0.0)
    total = seq_sum(w)
    if total > 1e-9:
        agg = seq_sum(a * b for a, b in zip(s, w)) / total
    else:
        agg = seq_sum(s) / float(n_hyp)
    return (agg, s)


def m_claims(divs, n_claims, n_src):
    if n_claims == 0:
        raise ValueError("n_claims must be >= 1")
    if n_src == 0:
        raise ValueError("n_src must be >= 1")
    if n_claims * n_src > U64:
        raise ValueError("n_claims * n_src overflow")
    if len(divs) != n_claims * n_src:
        raise ValueError(f"flat_divergences length mismatch: expected {n_claims * n_src}, got {len(divs)}")
    best, index = [], []
    for c in range(n_claims):
        row = divs[c * n_src:(c + 1) * n_src]
        b, k = row[0], 0
        for s in range(1, n_src):
            if row[s] < b:
                b, k = row[s], s
        best.append(b)
        index.append(k)
    return (best, index)


def m_coverage(divs, threshold):
    if not divs:
        return (0.0, 0)
    supported = sum(1 for d in divs if d < threshold)
    return (float(supported) / float(len(divs)), supported)


def m_conformal(residuals, coverage):
    if not 0 < coverage < 1:
        raise ValueError("coverage must be in (0, 1)")
    if not residuals:
        raise ValueError("residuals must be non-empty")
    if not all(math.isfinite(r) and r >= 0 for r in residuals):
        raise ValueError("residuals must be finite and non-negative")
    ordered = sorted(residuals, key=total_key)
    n = len(ordered)
    k = min(max(math.ceil(coverage * float(n + 1)) - 1, 0), n - 1)
    return ordered[k]


def m_beta(a, b, successes, pulls):
    if not (math.isfinite(a) and a > 0):
        raise ValueError("alpha_prior must be finite and > 0")
    if not (math.isfinite(b) and b > 0):
        raise ValueError("beta_prior must be finite and > 0")
    if successes > pulls:
        raise ValueError("successes cannot exceed pulls")
    s, f = float(successes), float(pulls - successes)
    return (a + s) / ((b + f) + (a + s))


Z, Z2 = 1.959963984540054, 3.8414588206941254


def m_wilson(p, n, confidence):
    if not 0 <= p <= 1:
        raise ValueError("p_hat must be finite and in [0, 1]")
    if not 0 < confidence < 1:
        raise ValueError("confidence must be in (0, 1)")
    if n == 0:
        return (0.0, 0.0)
    nn = float(n)
    a = Z2 / nn + 1.0
    b = ((1.0 - p) * p) / nn
    c = (4.0 * nn) * nn
    d = Z2 / (nn + nn)
    e = Z2 / c + b
    margin = (math.sqrt(e) * Z) / a
    centre = (d + p) / a
    lower = centre - margin
    upper = margin + centre
    return (lower if lower > 0 else 0.0, upper if upper < 1 else 1.0)


A = (-39.69683028665376, 220.9460984245205, -275.9285104469687, 138.357751867269, -30.66479806614716,
     2.506628277459239)
B = (-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972, -13.28068155288572)
C = (-0.007784894002430293, -0.3223964580411365, -2.400758277161838, -2.549732539343734, 4.374664141464968,
     2.938163982698783)
D = (0.007784695709041462, 0.3224671290700398, 2.445134137142996, 3.754408661907416)


def m_normal_quantile(p):
    if not 0 < p < 1:
        raise ValueError("p must be finite and in (0, 1)")

    def tail(q):
        num = ((((C[0] * q + C[1]) * q + C[2]) * q + C[3]) * q + C[4]) * q + C[5]
        den = (((D[0] * q + D[1]) * q + D[2]) * q + D[3]) * q + 1.0
        return num, den

    if p < 0.02425:
        num, den = tail(math.sqrt(math.log(p) * -2.0))
        return num / den
    if p <= 0.97575:
        q = p - 0.5
        r = q * q
        num = (((((A[0] * r + A[1]) * r + A[2]) * r + A[3]) * r + A[4]) * r + A[5]) * q
        den = ((((B[0] * r + B[1]) * r + B[2]) * r + B[3]) * r + B[4]) * r + 1.0
        return num / den
    num, den = tail(math.sqrt(math.log(1.0 - p) * -2.0))
    return -num / den


def m_confusion(scores, labels, threshold):
    if len(scores) != len(labels):
        raise ValueError("scores and labels must have same length")
    if not math.isfinite(threshold):
        raise ValueError("threshold must be finite")
    if not finite(scores):
        raise ValueError("scores must be finite")
    tp = tn = fp = fn = 0
    for s, label in zip(scores, labels):
        if s >= threshold:
            tp, fp = (tp + 1, fp) if label else (tp, fp + 1)
        else:
            fn, tn = (fn + 1, tn) if label else (fn, tn + 1)
    return (tp, tn, fp, fn)


def m_mean(values):
    if not values:
        raise ValueError("values must be non-empty")
    if not finite(values):
        raise ValueError("values must be finite")
    return seq_sum(values) / float(len(values))


def m_sum_f64(values):
    if not finite(values):
        raise ValueError("values must be finite")
    return seq_sum(values)


def m_sum_i64(values):
    s = sum(values)
    if not -2**63 <= s < 2**63:
        raise OverflowError("sum overflows a 64-bit signed integer")
    return s


def m_product(values):
    if not finite(values):
        raise ValueError("values must be finite")
    p = 1.0
    for x in values:
        p *= x
    return p


def m_ema(previous, value, alpha):
    if not math.isfinite(value):
        raise ValueError("value must be finite")
    if not 0 < alpha <= 1:
        raise ValueError("alpha must be in (0, 1]")
    if previous is None:
        return value
    if not math.isfinite(previous):
        raise ValueError("previous must be finite when provided")
    return value * alpha + previous * (1.0 - alpha)


def m_trend_drop(values):
    n = len(values)
    if n < 2:
        return 0.0
    my = seq_sum(values) / float(n)
    n1 = float(n) - 1.0
    mx = 0.5 * n1
    num = den = 0.0
    for i, y in enumerate(values):
        d = float(i) - mx
        num = d * (y - my) + num
        den = d * d + den
    return n1 * ((-num) / den)


def m_percentile_rank(values, value):
    if not math.isfinite(value):
        raise ValueError("value must be finite")
    if not values:
        return 1.0
    if not finite(values):
        raise ValueError("values must be finite")
    return float(sum(1 for v in values if v <= value)) / float(len(values))


# ---- registration face --------------------------------------------------------------------------

SIGNATURES = {
    "rust_trend_drop": "(values)",
    "rust_softmax": "(logits, cols)",
    "rust_probs_to_divergence": "(probs, cols, contradiction_idx, neutral_idx)",
    "rust_probs_to_confidence": "(probs, cols)",
    "rust_aggregate_chunk_scores": "(flat_scores, n_prem, n_hyp, inner_agg, outer_agg)",
    "rust_aggregate_chunk_scores_confidence_weighted":
        "(flat_scores, flat_confidences, n_prem, n_hyp, inner_agg)",
    "rust_coverage_from_divergences": "(divergences, support_threshold)",
    "rust_reduce_claim_attribution": "(flat_divergences, n_claims, n_src)",
    "rust_conformal_quantile": "(residuals, coverage)",
    "rust_ema_update": "(previous, value, alpha)",
    "rust_beta_posterior_mean": "(alpha_prior, beta_prior, successes, pulls)",
    "rust_wilson_score_interval": "(p_hat, n, confidence)",
    "rust_percentile_rank": "(values, value)",
    "rust_mean": "(values)",
    "rust_standard_normal_quantile": "(p)",
    "rust_sum_f64": "(values)",
    "rust_sum_i64": "(values)",
    "rust_product_f64": "(values)",
    "rust_confusion_counts_threshold": "(scores, labels, threshold)",
}


def test_registered_in_table_order():
    names = [n for n in lk.__all__ if n in SIGNATURES]
    assert names == [
        "rust_trend_drop", "rust_softmax", "rust_probs_to_divergence", "rust_probs_to_confidence",
        "rust_aggregate_chunk_scores", "rust_aggregate_chunk_scores_confidence_weighted",
        "rust_coverage_from_divergences", "rust_reduce_claim_attribution", "rust_conformal_quantile",
        "rust_ema_update", "rust_beta_posterior_mean", "rust_wilson_score_interval", "rust_percentile_rank",
        "rust_mean", "rust_standard_normal_quantile", "rust_sum_f64", "rust_sum_i64", "rust_product_f64",
        "rust_confusion_counts_threshold"]


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signature_and_doc(name, signature):
    fn = getattr(lk, name)
    assert fn.__module__ == "lumivane_kernel"
    assert fn.__text_signature__ == signature
    if name == "rust_trend_drop":
        assert fn.__doc__ == "Linear regression trend drop over coherence window."
    else:
        assert fn.__doc__ is None


def test_keywords_and_argument_count_messages():
    assert same(lk.rust_softmax(cols=2, logits=[0.0, 0.0]), [0.5, 0.5])
    assert same(lk.rust_ema_update(alpha=0.25, value=1.0, previous=0.5), 0.625)
    with pytest.raises(TypeError, match=r"^rust_softmax\(\) missing 1 required positional argument: 'cols'$"):
        lk.rust_softmax([1.0])
    with pytest.raises(TypeError, match=r"^rust_mean\(\) takes 1 positional arguments but 2 were given$"):
        lk.rust_mean([1.0], 2)
    with pytest.raises(TypeError, match=r"^rust_ema_update\(\) got an unexpected keyword argument 'prev'$"):
        lk.rust_ema_update(prev=None, value=1.0, alpha=0.5)


# ---- the documented examples ----------------------------------------------------------------------

EXAMPLES = [
    # NLI transforms
    (lk.rust_softmax, ([1.0, 2.0, 3.0], 3), [0.09003057317038046, 0.24472847105479764, 0.6652409557748218]),
    (lk.rust_softmax, ([1.0, 2.0, 3.0, 4.0, 5.0], 2),
     [0.2689414213699951, 0.7310585786300049, 0.2689414213699951, 0.7310585786300049, 0.0]),
    (lk.rust_softmax, ([0.0, 1.0], 3), [0.0, 0.0]),
    (lk.rust_softmax, ([1.0], 0), []),
    (lk.rust_softmax, ([], 4), []),
    (lk.rust_softmax, ([NAN, 0.0], 2), [NAN, 1.0]),
    (lk.rust_softmax, ([INF, 1.0, -INF], 3), [NAN, 0.0, 0.0]),
    (lk.rust_softmax, ([-INF, -INF], 2), [NAN, NAN]),
    (lk.rust_softmax, ([-INF, 0.0], 2), [0.0, 1.0]),
    (lk.rust_softmax, ([1.0, 2.0], U64), [0.0, 0.0]),
    (lk.rust_probs_to_confidence, ([0.5, 0.5], 2), [0.0]),
    (lk.rust_probs_to_confidence, ([1.0, 0.0], 2), [1.0]),
    (lk.rust_probs_to_confidence, ([0.25, 0.25, 0.5], 3), [0.05360536964281404]),
    (lk.rust_probs_to_confidence, ([0.2, 0.3, 0.5, 0.9], 3), [0.06276943678387048]),
    (lk.rust_probs_to_confidence, ([0.7], 1), [1.0]),
    (lk.rust_probs_to_confidence, ([0.5], 2), []),
    (lk.rust_probs_to_confidence, ([INF, 0.5, 1e-12, NAN, -1.0, 0.0], 3), [1.0, 1.0]),
    (lk.rust_probs_to_confidence, ([0.1, 0.2], U64), []),
    (lk.rust_probs_to_divergence, ([0.1, 0.2, 0.7], 3, 2, 1), [0.7999999999999999]),
    (lk.rust_probs_to_divergence, ([0.3, 0.7], 2, 0, 0), [0.30000000000000004]),
    (lk.rust_probs_to_divergence, ([0.3, 0.7], 2, U64, U64), [0.30000000000000004]),
    (lk.rust_probs_to_divergence, ([0.1, 0.2, 0.7], 3, 5, 1), [0.1]),
    (lk.rust_probs_to_divergence, ([0.1, 0.2, 0.7, 0.4, 0.4, 0.2], 3, 3, U64), [0.0, 0.0]),
    (lk.rust_probs_to_divergence, ([-0.0, 0.5, 0.5], 3, 0, 7), [0.0]),
    # chunk aggregation and attribution
    (lk.rust_aggregate_chunk_scores, ([0.1, 0.9, 0.5, 0.3], 2, 2, "min", "max"), (0.3, [0.1, 0.3])),
    (lk.rust_aggregate_chunk_scores, ([0.1, 0.9, 0.5, 0.3], 2, 2, "mean", "mean"), (0.44999999999999996, [0.3, 0.6])),
    (lk.rust_aggregate_chunk_scores, ([0.1, 0.9, 0.5, 0.3], 2, 2, "MIN", "max"), (0.9, [0.5, 0.9])),
    (lk.rust_aggregate_chunk_scores, ([0.9, 0.1, 0.5, 0.3], 1, 4, "max", "trimmed_mean"),
     (0.3, [0.9, 0.1, 0.5, 0.3])),
    (lk.rust_aggregate_chunk_scores, ([0.9, 0.1, 0.5], 2, 2, "max", "mean"), (0.5, [0.9, 0.1])),
    (lk.rust_aggregate_chunk_scores, ([], 3, 3, "max", "max"), (0.5, [0.5])),
    (lk.rust_aggregate_chunk_scores, ([0.2], 0, 3, "max", "max"), (0.5, [0.5])),
    (lk.rust_aggregate_chunk_scores, ([0.2], 3, 0, "max", "max"), (0.5, [0.5])),
    (lk.rust_aggregate_chunk_scores, ([0.1, 0.2, 0.3, 0.4, 0.5], 3, 5, "min", "mean"),
     (0.3, [0.1, 0.2, 0.3, 0.4, 0.5])),
    (lk.rust_aggregate_chunk_scores, ([0.1, 0.2, 0.3, 0.4, 0.5], 3, 10, "min", "max"),
     (0.5, [0.1, 0.2, 0.3, 0.4, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5])),
    (lk.rust_aggregate_chunk_scores, ([NAN, NAN], 2, 1, "min", "TRIMMED_MEAN"), (INF, [INF])),
    (lk.rust_aggregate_chunk_scores, ([NAN, 0.2], 1, 2, "max", "max"), (0.2, [-INF, 0.2])),
    (lk.rust_aggregate_chunk_scores, ([0.2, 0.8], U64, 1, "min", "max"), (0.2, [0.2])),
    (lk.rust_aggregate_chunk_scores, ([0.2, 0.8, 0.4], 2**63, 2, "mean", "mean"), (0.55, [0.30000000000000004, 0.8])),
    (lk.rust_aggregate_chunk_scores_confidence_weighted, ([0.2, 0.8], [1.0, 0.0], 1, 2, "max"), (0.2, [0.2, 0.8])),
    (lk.rust_aggregate_chunk_scores_confidence_weighted, ([0.2, 0.8], [0.0, 0.0], 1, 2, "max"), (0.5, [0.2, 0.8])),
    (lk.rust_aggregate_chunk_scores_confidence_weighted, ([0.2, 0.8, 0.4, 0.6], [0.9, 0.5, 0.1, 0.5], 2, 2, "mean"),
     (0.5, [0.30000000000000004, 0.7])),
    (lk.rust_aggregate_chunk_scores_confidence_weighted, ([0.2, 0.8], [], 1, 2, "max"), (0.5, [0.5])),
    (lk.rust_aggregate_chunk_scores_confidence_weighted, ([0.2, 0.8, 0.4], [1.0], 1, 3, "max"),
     (0.2, [0.2, 0.5, 0.5])),
    (lk.rust_aggregate_chunk_scores_confidence_weighted, ([0.2, 0.8], [NAN, 1.0], 1, 2, "max"), (0.5, [0.2, 0.8])),
    (lk.rust_reduce_claim_attribution, ([0.5, 0.2, 0.2, 0.9, 0.1, 0.3], 2, 3), ([0.2, 0.1], [1, 1])),
    (lk.rust_reduce_claim_attribution, ([NAN, 0.1, 0.3, NAN], 2, 2), ([NAN, 0.3], [0, 0])),
    (lk.rust_coverage_from_divergences, ([0.1, 0.5, 0.7], 0.5), (0.3333333333333333, 1)),
    (lk.rust_coverage_from_divergences, ([], 0.5), (0.0, 0)),
    (lk.rust_coverage_from_divergences, ([NAN, -INF], NAN), (0.0, 0)),
    # calibration
    (lk.rust_conformal_quantile, ([3.0, 1.0, 2.0], 0.5), 2.0),
    (lk.rust_conformal_quantile, ([3.0, 1.0, 2.0], 0.9), 3.0),
    (lk.rust_conformal_quantile, ([3.0, 1.0, 2.0], 0.1), 1.0),
    (lk.rust_conformal_quantile, ([0.0, -0.0], 0.3), -0.0),
    (lk.rust_beta_posterior_mean, (1.0, 1.0, 0, 0), 0.5),
    (lk.rust_beta_posterior_mean, (1.0, 1.0, 3, 4), 0.6666666666666666),
    (lk.rust_beta_posterior_mean, (1.0, 1.0, 1, 2**53 + 1), 2.0 / (2.0 + (1.0 + 2.0**53))),
    (lk.rust_wilson_score_interval, (0.5, 100, 0.95), (0.4038315303659956, 0.5961684696340044)),
    (lk.rust_wilson_score_interval, (0.5, 100, 0.5), (0.4038315303659956, 0.5961684696340044)),
    (lk.rust_wilson_score_interval, (0.5, 100, 0.99), (0.4038315303659956, 0.5961684696340044)),
    (lk.rust_wilson_score_interval, (0.0, 10, 0.95), (0.0, 0.2775327998628892)),
    (lk.rust_wilson_score_interval, (1.0, 10, 0.95), (0.7224672001371107, 0.9999999999999999)),
    (lk.rust_wilson_score_interval, (0.3, 0, 0.95), (0.0, 0.0)),
    (lk.rust_standard_normal_quantile, (0.5,), 0.0),
    (lk.rust_standard_normal_quantile, (0.975,), 1.959963986120195),
    (lk.rust_standard_normal_quantile, (0.025,), -1.959963986120195),
    (lk.rust_standard_normal_quantile, (0.01,), -2.326347874388028),
    (lk.rust_standard_normal_quantile, (0.99,), 2.326347874388028),
    (lk.rust_standard_normal_quantile, (0.02425,), -1.9729610490848712),
    (lk.rust_confusion_counts_threshold, ([0.9, 0.4, 0.6, 0.1], [True, True, False, False], 0.5), (1, 1, 1, 1)),
    (lk.rust_confusion_counts_threshold, ([0.5, 0.5], [True, False], 0.5), (1, 0, 1, 0)),
    (lk.rust_confusion_counts_threshold, ([], [], 0.5), (0, 0, 0, 0)),
    (lk.rust_confusion_counts_threshold, ([0.7, 0.2], [np.bool_(True), np.bool_(False)], 0.5), (1, 1, 0, 0)),
    # reductions
    (lk.rust_mean, ([1.0, 2.0, 4.0],), 2.3333333333333335),
    (lk.rust_mean, ([0.1, 0.2, 0.3],), 0.20000000000000004),
    (lk.rust_mean, ([1.0] + [1e-16] * 10,), 1.0 / 11),
    (lk.rust_mean, ([-0.0, -0.0],), -0.0),
    (lk.rust_sum_f64, ([],), -0.0),
    (lk.rust_sum_f64, ([-0.0, -0.0],), -0.0),
    (lk.rust_sum_f64, ([0.1, 0.2],), 0.30000000000000004),
    (lk.rust_sum_i64, ([],), 0),
    (lk.rust_sum_i64, ([2**62, 2**62, -2**62],), 2**62),
    (lk.rust_sum_i64, ([-2**63, -1, 1, True],), -2**63 + 1),
    (lk.rust_product_f64, ([],), 1.0),
    (lk.rust_product_f64, ([0.5, 4.0, 0.1],), 0.2),
    (lk.rust_product_f64, ([1e200, 1e200, 0.0],), NAN),
    (lk.rust_product_f64, ([0.0, 1e200, 1e200],), 0.0),
    (lk.rust_product_f64, ([1e-200, 1e-200, -1.0],), -0.0),
    (lk.rust_ema_update, (None, 0.7, 0.3), 0.7),
    (lk.rust_ema_update, (0.5, 1.0, 0.25), 0.625),
    (lk.rust_ema_update, (0.5, 1.0, 1.0), 1.0),
    (lk.rust_ema_update, (0.324, 0.151, 0.65), 0.21155000000000002),
    (lk.rust_trend_drop, ([1.0, 0.5],), 0.5),
    (lk.rust_trend_drop, ([0.9, 0.8, 0.7, 0.6],), 0.30000000000000004),
    (lk.rust_trend_drop, ([0.5, 0.6, 0.7],), -0.19999999999999996),
    (lk.rust_trend_drop, ([1.0, 1.0],), -0.0),
    (lk.rust_trend_drop, ([0.2],), 0.0),
    (lk.rust_trend_drop, ([],), 0.0),
    (lk.rust_trend_drop, ([0.5, NAN],), NAN),
    (lk.rust_trend_drop, ([0.5, INF],), NAN),
    (lk.rust_percentile_rank, ([1.0, 2.0, 3.0], 2.0), 0.6666666666666666),
    (lk.rust_percentile_rank, ([], 5.0), 1.0),
]


@pytest.mark.parametrize("fn, args, expected", EXAMPLES)
def test_examples(fn, args, expected):
    assert same(fn(*args), expected)


def test_product_overflow_is_not_an_error():
    assert lk.rust_product_f64([1e200, 1e200]) == INF
    assert same(lk.rust_product_f64([1e-200, 1e-200]), 0.0)


# ---- value errors, in the documented order ------------------------------------------------------

VALUE_ERRORS = [
    (lk.rust_reduce_claim_attribution, ([0.5, 0.2], 2, 3), "flat_divergences length mismatch: expected 6, got 2"),
    (lk.rust_reduce_claim_attribution, ([], 0, 3), "n_claims must be >= 1"),
    (lk.rust_reduce_claim_attribution, ([], 0, 0), "n_claims must be >= 1"),
    (lk.rust_reduce_claim_attribution, ([], 2, 0), "n_src must be >= 1"),
    (lk.rust_reduce_claim_attribution, ([1.0], 2**32, 2**32), "n_claims * n_src overflow"),
    (lk.rust_reduce_claim_attribution, ([1.0], 2**31, 2**32),
     "flat_divergences length mismatch: expected 9223372036854775808, got 1"),
    (lk.rust_conformal_quantile, ([], 0.5), "residuals must be non-empty"),
    (lk.rust_conformal_quantile, ([], 1.0), "coverage must be in (0, 1)"),
    (lk.rust_conformal_quantile, ([1.0], 0.0), "coverage must be in (0, 1)"),
    (lk.rust_conformal_quantile, ([1.0], NAN), "coverage must be in (0, 1)"),
    (lk.rust_conformal_quantile, ([1.0, -2.0], 0.5), "residuals must be finite and non-negative"),
    (lk.rust_conformal_quantile, ([1.0, INF], 0.5), "residuals must be finite and non-negative"),
    (lk.rust_conformal_quantile, ([NAN], 0.5), "residuals must be finite and non-negative"),
    (lk.rust_beta_posterior_mean, (1.0, 1.0, 5, 4), "successes cannot exceed pulls"),
    (lk.rust_beta_posterior_mean, (0.0, 1.0, 0, 0), "alpha_prior must be finite and > 0"),
    (lk.rust_beta_posterior_mean, (-0.0, -1.0, 5, 4), "alpha_prior must be finite and > 0"),
    (lk.rust_beta_posterior_mean, (INF, 1.0, 0, 0), "alpha_prior must be finite and > 0"),
    (lk.rust_beta_posterior_mean, (1.0, NAN, 5, 4), "beta_prior must be finite and > 0"),
    (lk.rust_wilson_score_interval, (1.5, 10, 0.95), "p_hat must be finite and in [0, 1]"),
    (lk.rust_wilson_score_interval, (1.5, 10, 7.0), "p_hat must be finite and in [0, 1]"),
    (lk.rust_wilson_score_interval, (NAN, 10, 0.95), "p_hat must be finite and in [0, 1]"),
    (lk.rust_wilson_score_interval, (-INF, 0, 0.95), "p_hat must be finite and in [0, 1]"),
    (lk.rust_wilson_score_interval, (0.5, 10, 1.0), "confidence must be in (0, 1)"),
    (lk.rust_wilson_score_interval, (0.5, 0, 0.0), "confidence must be in (0, 1)"),
    (lk.rust_standard_normal_quantile, (1.0,), "p must be finite and in (0, 1)"),
    (lk.rust_standard_normal_quantile, (0.0,), "p must be finite and in (0, 1)"),
    (lk.rust_standard_normal_quantile, (-0.0,), "p must be finite and in (0, 1)"),
    (lk.rust_standard_normal_quantile, (NAN,), "p must be finite and in (0, 1)"),
    (lk.rust_confusion_counts_threshold, ([0.5], [], NAN), "scores and labels must have same length"),
    (lk.rust_confusion_counts_threshold, ([], [], NAN), "threshold must be finite"),
    (lk.rust_confusion_counts_threshold, ([NAN], [True], INF), "threshold must be finite"),
    (lk.rust_confusion_counts_threshold, ([0.5, -INF], [True, False], 0.5), "scores must be finite"),
    (lk.rust_mean, ([],), "values must be non-empty"),
    (lk.rust_mean, ([1.0, NAN],), "values must be finite"),
    (lk.rust_sum_f64, ([1.0, INF],), "values must be finite"),
    (lk.rust_product_f64, ([0.0, NAN],), "values must be finite"),
    (lk.rust_ema_update, (0.5, 1.0, 0.0), "alpha must be in (0, 1]"),
    (lk.rust_ema_update, (0.5, 1.0, 1.0000000000000002), "alpha must be in (0, 1]"),
    (lk.rust_ema_update, (None, 1.0, NAN), "alpha must be in (0, 1]"),
    (lk.rust_ema_update, (NAN, 1.0, 0.5), "previous must be finite when provided"),
    (lk.rust_ema_update, (None, INF, 5.0), "value must be finite"),
    (lk.rust_ema_update, (NAN, NAN, NAN), "value must be finite"),
    (lk.rust_percentile_rank, ([], INF), "value must be finite"),
    (lk.rust_percentile_rank, ([NAN], NAN), "value must be finite"),
    (lk.rust_percentile_rank, ([NAN], 1.0), "values must be finite"),
]


@pytest.mark.parametrize("fn, args, message", VALUE_ERRORS)
def test_value_errors(fn, args, message):
    with pytest.raises(ValueError) as exc:
        fn(*args)
    assert str(exc.value) == message


@pytest.mark.parametrize("values", [[2**62, 2**62], [2**63 - 1, 1], [-2**63, -1], [2**63 - 1] * 3])
def test_sum_i64_raises_when_the_total_does_not_fit(values):
    with pytest.raises(OverflowError, match=r"^sum overflows a 64-bit signed integer$"):
        lk.rust_sum_i64(values)


# ---- argument conversion --------------------------------------------------------------------------

class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 2


CONVERSION_ERRORS = [
    # (call, exception, message, argument named in the note)
    (lambda: lk.rust_mean("12"), TypeError, "Can't extract `str` to `Vec`", "values"),
    (lambda: lk.rust_sum_i64("12"), TypeError, "Can't extract `str` to `Vec`", "values"),
    (lambda: lk.rust_mean({1.0}), TypeError, "'set' object is not an instance of 'Sequence'", "values"),
    (lambda: lk.rust_mean(np.array([1.0])), TypeError, "'ndarray' object is not an instance of 'Sequence'",
     "values"),
    (lambda: lk.rust_sum_f64([1.0, "x"]), TypeError, "must be real number, not str", "values"),
    (lambda: lk.rust_sum_f64([10**400]), OverflowError, "int too large to convert to float", "values"),
    (lambda: lk.rust_sum_i64([1, 1.5]), TypeError, "'float' object cannot be interpreted as an integer", "values"),
    (lambda: lk.rust_sum_i64([2**63]), OverflowError, "Python int too large to convert to C long", "values"),
    (lambda: lk.rust_softmax([1.0], -1), OverflowError, "can't convert negative int to unsigned", "cols"),
    (lambda: lk.rust_softmax([1.0], 2**64), OverflowError, "int too big to convert", "cols"),
    (lambda: lk.rust_softmax([1.0], 2.0), TypeError, "'float' object cannot be interpreted as an integer", "cols"),
    (lambda: lk.rust_softmax("ab", -1), TypeError, "Can't extract `str` to `Vec`", "logits"),
    (lambda: lk.rust_probs_to_divergence([0.5, 0.5], 2, 0, -1), OverflowError,
     "can't convert negative int to unsigned", "neutral_idx"),
    (lambda: lk.rust_probs_to_divergence([0.5, 0.5], 2, -1, -1), OverflowError,
     "can't convert negative int to unsigned", "contradiction_idx"),
    (lambda: lk.rust_aggregate_chunk_scores([0.5], 1, 1, 3, "max"), TypeError,
     "'int' object is not an instance of 'str'", "inner_agg"),
    (lambda: lk.rust_aggregate_chunk_scores([0.5], 1, 1, "max", b"max"), TypeError,
     "'bytes' object is not an instance of 'str'", "outer_agg"),
    (lambda: lk.rust_aggregate_chunk_scores_confidence_weighted([0.5], None, 1, 1, "max"), TypeError,
     "'NoneType' object is not an instance of 'Sequence'", "flat_confidences"),
    (lambda: lk.rust_reduce_claim_attribution([], 0, -1), OverflowError, "can't convert negative int to unsigned",
     "n_src"),
    (lambda: lk.rust_coverage_from_divergences([0.1], None), TypeError, "must be real number, not NoneType",
     "support_threshold"),
    (lambda: lk.rust_conformal_quantile([], "0.5"), TypeError, "must be real number, not str", "coverage"),
    (lambda: lk.rust_beta_posterior_mean(0.0, 1.0, -1, 0), OverflowError, "can't convert negative int to unsigned",
     "successes"),
    (lambda: lk.rust_wilson_score_interval(2.0, -1, 0.95), OverflowError, "can't convert negative int to unsigned",
     "n"),
    (lambda: lk.rust_ema_update("x", 1.0, 0.5), TypeError, "must be real number, not str", "previous"),
    (lambda: lk.rust_percentile_rank([NAN], None), TypeError, "must be real number, not NoneType", "value"),
    (lambda: lk.rust_standard_normal_quantile(None), TypeError, "must be real number, not NoneType", "p"),
    (lambda: lk.rust_confusion_counts_threshold([0.5], [1], 0.5), TypeError, "'int' object is not an instance of 'bool'",
     "labels"),
    (lambda: lk.rust_confusion_counts_threshold([0.5], [np.int64(1)], 0.5), TypeError,
     "'int64' object is not an instance of 'bool'", "labels"),
    (lambda: lk.rust_confusion_counts_threshold([0.5], "T", 0.5), TypeError, "Can't extract `str` to `Vec`", "labels"),
    (lambda: lk.rust_confusion_counts_threshold([0.5], [True], None), TypeError, "must be real number, not NoneType",
     "threshold"),
]


@pytest.mark.parametrize("call, exc_type, message, name", CONVERSION_ERRORS)
def test_conversion_errors_carry_the_argument_note(call, exc_type, message, name):
    with pytest.raises(exc_type) as exc:
        call()
    assert str(exc.value) == message
    assert exc.value.__notes__ == [f"while processing '{name}'"]


def test_surrogate_mode_name_fails_conversion():
    with pytest.raises(UnicodeEncodeError) as exc:
        lk.rust_aggregate_chunk_scores([0.5], 1, 1, "max", "\ud800")
    assert exc.value.__notes__ == ["while processing 'outer_agg'"]


def test_items_convert_through_the_number_protocols():
    assert same(lk.rust_sum_f64((Floaty(), fractions.Fraction(1, 2), np.float64(0.25), 1, True)), 3.0)
    assert same(lk.rust_sum_i64((Indexy(), np.int64(-5), False)), -3)
    assert same(lk.rust_softmax([0.0, 0.0], Indexy()), [0.5, 0.5])
    assert same(lk.rust_ema_update(Floaty(), Floaty(), 1), 0.25)
    assert same(lk.rust_wilson_score_interval(0, True, Floaty()), m_wilson(0.0, 1, 0.25))


class FloatSub(float):
    def __float__(self):
        return 99.0


class Clears:
    """Empties its list while it is being converted."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner.clear()
        return 2.0


def test_float_lists_convert_like_the_number_protocol():
    floats_then = [0.5] * 1000
    assert same(lk.rust_sum_f64(floats_then + [1, True]), 502.0)
    assert same(lk.rust_sum_f64(tuple(floats_then) + (Floaty(),)), 500.25)
    # A float subclass gives its value; its __float__ is not consulted.
    assert same(lk.rust_sum_f64([1.0, FloatSub(1.5)]), 2.5)
    with pytest.raises(TypeError, match=r"^must be real number, not str$") as exc:
        lk.rust_mean(floats_then + ["x"])
    assert exc.value.__notes__ == ["while processing 'values'"]
    # An item that shrinks the list ends the conversion at the new length.
    values = [1.0, None, 4.0]
    values[1] = Clears(values)
    assert same(lk.rust_sum_f64(values), 3.0)


def test_sequence_kinds():
    assert same(lk.rust_mean(range(1, 4)), 2.0)
    assert same(lk.rust_mean((1.0, 3.0)), 2.0)
    assert same(lk.rust_reduce_claim_attribution(memoryview(b"\x03\x01").cast("B"), 1, 2), ([1.0], [1]))


# ---- shapes far beyond the data ------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: lk.rust_aggregate_chunk_scores([0.1, 0.2], 1, U64, "max", "max"),
    lambda: lk.rust_aggregate_chunk_scores([0.1], U64, 2**62, "min", "trimmed_mean"),
    lambda: lk.rust_aggregate_chunk_scores_confidence_weighted([0.1], [0.1], 1, 2**61, "mean"),
])
def test_impossible_hypothesis_count_is_memory_error(call):
    with pytest.raises(MemoryError):
        call()


def test_huge_premise_count_reads_only_the_list():
    scores = [0.4, 0.9, 0.1, 0.6, 0.3]
    for n_prem in (2**64 - 1, 2**63 + 1, 3, 10**6):
        assert same(lk.rust_aggregate_chunk_scores(scores, n_prem, 2, "mean", "trimmed_mean"),
                    m_aggregate(scores, n_prem, 2, "mean", "trimmed_mean"))
        assert same(lk.rust_aggregate_chunk_scores_confidence_weighted(scores, scores[:4], n_prem, 3, "min"),
                    m_aggregate_weighted(scores, scores[:4], n_prem, 3, "min"))


# ---- properties against the models ----------------------------------------------------------------

any_float = st.floats(allow_nan=True, allow_infinity=True)
unit = st.floats(0.0, 1.0)
special = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 1e-12, 2e-12, 1e300, -1e300, INF, -INF, NAN, -NAN])
some_float = st.one_of(any_float, special, unit)
floats = st.lists(some_float, max_size=24)
finite_floats = st.lists(st.one_of(st.floats(-1e6, 1e6), special.filter(math.isfinite)), max_size=24)
count = st.one_of(st.integers(0, 7), st.sampled_from([2**32, 2**63, U64]))
small_count = st.integers(0, 7)
mode = st.sampled_from(["min", "max", "mean", "trimmed_mean", "MAX", ""])
PROPS = settings(max_examples=300, deadline=None)


@PROPS
@given(floats, count)
def test_softmax_matches_model(logits, cols):
    check(lk.rust_softmax, m_softmax, logits, cols)


@PROPS
@given(st.lists(st.one_of(unit, some_float), max_size=24), count)
def test_probs_to_confidence_matches_model(probs, cols):
    check(lk.rust_probs_to_confidence, m_probs_to_confidence, probs, cols)


@PROPS
@given(floats, count, count, count)
def test_probs_to_divergence_matches_model(probs, cols, ci, ni):
    check(lk.rust_probs_to_divergence, m_probs_to_divergence, probs, cols, ci, ni)


@PROPS
@given(floats, st.one_of(small_count, st.just(U64)), st.integers(0, 9), mode, mode)
def test_aggregate_chunk_scores_matches_model(scores, n_prem, n_hyp, inner, outer):
    assert same(lk.rust_aggregate_chunk_scores(scores, n_prem, n_hyp, inner, outer),
                m_aggregate(scores, n_prem, n_hyp, inner, outer))


@PROPS
@given(floats, floats, st.one_of(small_count, st.just(U64)), st.integers(0, 9), mode)
def test_aggregate_confidence_weighted_matches_model(scores, confs, n_prem, n_hyp, inner):
    assert same(lk.rust_aggregate_chunk_scores_confidence_weighted(scores, confs, n_prem, n_hyp, inner),
                m_aggregate_weighted(scores, confs, n_prem, n_hyp, inner))


@PROPS
@given(st.integers(0, 5), st.integers(0, 5), st.data())
def test_reduce_claim_attribution_matches_model(n_claims, n_src, data):
    length = data.draw(st.sampled_from([n_claims * n_src, max(n_claims * n_src - 1, 0), n_claims * n_src + 1]))
    divs = data.draw(st.lists(some_float, min_size=length, max_size=length))
    check(lk.rust_reduce_claim_attribution, m_claims, divs, n_claims, n_src)


@PROPS
@given(floats, some_float)
def test_coverage_matches_model(divs, threshold):
    check(lk.rust_coverage_from_divergences, m_coverage, divs, threshold)


@PROPS
@given(st.lists(st.one_of(st.floats(0.0, 10.0), st.sampled_from([0.0, -0.0, 1.0, 2.0]), some_float), max_size=30),
       st.one_of(st.floats(0.0, 1.0), special))
def test_conformal_quantile_matches_model(residuals, coverage):
    check(lk.rust_conformal_quantile, m_conformal, residuals, coverage)


@pytest.mark.parametrize("coverage", [1e-9, 0.05, 0.5, 0.95, 0.99999])
def test_conformal_quantile_on_large_lists(coverage):
    rnd = random.Random(5)
    pools = [
        [rnd.random() for _ in range(60_000)],
        [rnd.choice([0.0, -0.0, 1.0, 1.0000000000000002, rnd.random()]) for _ in range(60_000)],
    ]
    for residuals in pools:
        check(lk.rust_conformal_quantile, m_conformal, residuals, coverage)


@PROPS
@given(some_float, some_float, st.integers(0, 2**64 - 1), st.integers(0, 2**64 - 1))
def test_beta_posterior_mean_matches_model(a, b, successes, pulls):
    check(lk.rust_beta_posterior_mean, m_beta, a, b, successes, pulls)
    if successes <= pulls:
        check(lk.rust_beta_posterior_mean, m_beta, abs(a) + 0.5, 2.0, successes, pulls)


@PROPS
@given(st.one_of(unit, some_float), st.one_of(small_count, st.integers(0, 2**64 - 1)), st.one_of(unit, special))
def test_wilson_matches_model(p, n, confidence):
    check(lk.rust_wilson_score_interval, m_wilson, p, n, confidence)


@PROPS
@given(st.one_of(st.floats(0.0, 1.0), st.floats(0.0, 0.03), st.floats(0.97, 1.0), special,
                 st.sampled_from([0.02425, 0.97575, 5e-324, 1 - 2**-53])))
def test_normal_quantile_matches_model(p):
    check(lk.rust_standard_normal_quantile, m_normal_quantile, p)


@PROPS
@given(st.lists(st.tuples(st.one_of(unit, some_float), st.booleans()), max_size=20), st.one_of(unit, special),
       st.integers(-1, 1))
def test_confusion_counts_match_model(pairs, threshold, skew):
    scores = [s for s, _ in pairs]
    labels = [label for _, label in pairs]
    if skew and labels:
        labels = labels[:-1] if skew < 0 else labels + [True]
    check(lk.rust_confusion_counts_threshold, m_confusion, scores, labels, threshold)


@PROPS
@given(st.one_of(floats, finite_floats))
def test_float_reductions_match_models(values):
    check(lk.rust_mean, m_mean, values)
    check(lk.rust_sum_f64, m_sum_f64, values)
    check(lk.rust_product_f64, m_product, values)
    check(lk.rust_trend_drop, m_trend_drop, values)


@PROPS
@given(st.lists(st.one_of(st.integers(-2**63, 2**63 - 1), st.sampled_from([2**63 - 1, -2**63, 2**62])), max_size=12))
def test_sum_i64_matches_exact_sum(values):
    check(lk.rust_sum_i64, m_sum_i64, values)


@PROPS
@given(st.one_of(st.none(), some_float), some_float, st.one_of(unit, special))
def test_ema_matches_model(previous, value, alpha):
    check(lk.rust_ema_update, m_ema, previous, value, alpha)


@PROPS
@given(st.one_of(floats, finite_floats), st.one_of(some_float, st.floats(-1e6, 1e6)))
def test_percentile_rank_matches_model(values, value):
    check(lk.rust_percentile_rank, m_percentile_rank, values, value)
