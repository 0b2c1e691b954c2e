// The scoring-statistics functions: arguments in, lk::stats, Python results out.
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "bind/cls.hpp"
#include "core/stats.hpp"

namespace lk::py {

namespace {

using Floats = std::vector<double>;
using Count = std::uint64_t;

Ref chunk_result(const stats::ChunkAggregate& r) { return to_py(std::make_pair(r.aggregate, r.per_hypothesis)); }

PyObject* py_rust_trend_drop(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"rust_trend_drop()", {"values"}};
  return call_function(sig, a, n, kw, [](auto& p) { return stats::trend_drop(arg<Floats>(p[0], "values")); });
}

PyObject* py_rust_softmax(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_softmax()", {"logits", "cols"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto logits = arg<Floats>(p[0], "logits");
    const auto cols = arg<Count>(p[1], "cols");
    return stats::softmax(logits, cols);
  });
}

PyObject* py_rust_probs_to_divergence(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<4> sig{"rust_probs_to_divergence()",
                                    {"probs", "cols", "contradiction_idx", "neutral_idx"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto probs = arg<Floats>(p[0], "probs");
    const auto cols = arg<Count>(p[1], "cols");
    const auto contradiction = arg<Count>(p[2], "contradiction_idx");
    const auto neutral = arg<Count>(p[3], "neutral_idx");
    return stats::probs_to_divergence(probs, cols, contradiction, neutral);
  });
}

PyObject* py_rust_probs_to_confidence(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_probs_to_confidence()", {"probs", "cols"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto probs = arg<Floats>(p[0], "probs");
    const auto cols = arg<Count>(p[1], "cols");
    return stats::probs_to_confidence(probs, cols);
  });
}

PyObject* py_rust_aggregate_chunk_scores(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<5> sig{"rust_aggregate_chunk_scores()",
                                    {"flat_scores", "n_prem", "n_hyp", "inner_agg", "outer_agg"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto scores = arg<Floats>(p[0], "flat_scores");
    const auto n_prem = arg<Count>(p[1], "n_prem");
    const auto n_hyp = arg<Count>(p[2], "n_hyp");
    const auto inner = arg<Utf8>(p[3], "inner_agg");
    const auto outer = arg<Utf8>(p[4], "outer_agg");
    return chunk_result(stats::aggregate_chunk_scores(scores, n_prem, n_hyp, stats::inner_aggregation(inner),
                                                      stats::outer_aggregation(outer)));
  });
}

PyObject* py_rust_aggregate_chunk_scores_confidence_weighted(PyObject*, FastArgs a, Py_ssize_t n,
                                                             PyObject* kw) noexcept {
  static constexpr Signature<5> sig{"rust_aggregate_chunk_scores_confidence_weighted()",
                                    {"flat_scores", "flat_confidences", "n_prem", "n_hyp", "inner_agg"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto scores = arg<Floats>(p[0], "flat_scores");
    const auto confidences = arg<Floats>(p[1], "flat_confidences");
    const auto n_prem = arg<Count>(p[2], "n_prem");
    const auto n_hyp = arg<Count>(p[3], "n_hyp");
    const auto inner = arg<Utf8>(p[4], "inner_agg");
    return chunk_result(stats::aggregate_chunk_scores_confidence_weighted(scores, confidences, n_prem, n_hyp,
                                                                          stats::inner_aggregation(inner)));
  });
}

PyObject* py_rust_coverage_from_divergences(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_coverage_from_divergences()", {"divergences", "support_threshold"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto divergences = arg<Floats>(p[0], "divergences");
    const auto threshold = arg<double>(p[1], "support_threshold");
    const auto r = stats::coverage_from_divergences(divergences, threshold);
    return std::make_pair(r.coverage, r.supported);
  });
}

PyObject* py_rust_reduce_claim_attribution(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_reduce_claim_attribution()", {"flat_divergences", "n_claims", "n_src"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto divergences = arg<Floats>(p[0], "flat_divergences");
    const auto n_claims = arg<Count>(p[1], "n_claims");
    const auto n_src = arg<Count>(p[2], "n_src");
    auto r = stats::reduce_claim_attribution(divergences, n_claims, n_src);
    return std::make_pair(std::move(r.best), std::move(r.source));
  });
}

PyObject* py_rust_conformal_quantile(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_conformal_quantile()", {"residuals", "coverage"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto residuals = arg<Floats>(p[0], "residuals");
    const auto coverage = arg<double>(p[1], "coverage");
    return stats::conformal_quantile(residuals, coverage);
  });
}

PyObject* py_rust_ema_update(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_ema_update()", {"previous", "value", "alpha"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto previous = arg<std::optional<double>>(p[0], "previous");
    const auto value = arg<double>(p[1], "value");
    const auto alpha = arg<double>(p[2], "alpha");
    return stats::ema_update(previous, value, alpha);
  });
}

PyObject* py_rust_beta_posterior_mean(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<4> sig{"rust_beta_posterior_mean()",
                                    {"alpha_prior", "beta_prior", "successes", "pulls"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto alpha = arg<double>(p[0], "alpha_prior");
    const auto beta = arg<double>(p[1], "beta_prior");
    const auto successes = arg<Count>(p[2], "successes");
    const auto pulls = arg<Count>(p[3], "pulls");
    return stats::beta_posterior_mean(alpha, beta, successes, pulls);
  });
}

PyObject* py_rust_wilson_score_interval(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_wilson_score_interval()", {"p_hat", "n", "confidence"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto p_hat = arg<double>(p[0], "p_hat");
    const auto count = arg<Count>(p[1], "n");
    const auto confidence = arg<double>(p[2], "confidence");
    return stats::wilson_score_interval(p_hat, count, confidence);
  });
}

PyObject* py_rust_percentile_rank(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_percentile_rank()", {"values", "value"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto values = arg<Floats>(p[0], "values");
    const auto value = arg<double>(p[1], "value");
    return stats::percentile_rank(values, value);
  });
}

PyObject* py_rust_mean(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"rust_mean()", {"values"}};
  return call_function(sig, a, n, kw, [](auto& p) { return stats::mean(arg<Floats>(p[0], "values")); });
}

PyObject* py_rust_standard_normal_quantile(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"rust_standard_normal_quantile()", {"p"}};
  return call_function(sig, a, n, kw,
                       [](auto& p) { return stats::standard_normal_quantile(arg<double>(p[0], "p")); });
}

PyObject* py_rust_sum_f64(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"rust_sum_f64()", {"values"}};
  return call_function(sig, a, n, kw, [](auto& p) { return stats::sum_f64(arg<Floats>(p[0], "values")); });
}

PyObject* py_rust_sum_i64(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"rust_sum_i64()", {"values"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    return stats::sum_i64(arg<std::vector<std::int64_t>>(p[0], "values"));
  });
}

PyObject* py_rust_product_f64(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"rust_product_f64()", {"values"}};
  return call_function(sig, a, n, kw, [](auto& p) { return stats::product_f64(arg<Floats>(p[0], "values")); });
}

PyObject* py_rust_confusion_counts_threshold(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"rust_confusion_counts_threshold()", {"scores", "labels", "threshold"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto scores = arg<Floats>(p[0], "scores");
    const auto labels = arg<std::vector<bool>>(p[1], "labels");
    const auto threshold = arg<double>(p[2], "threshold");
    const auto c = stats::confusion_counts_threshold(scores, labels, threshold);
    return std::make_tuple(c.tp, c.tn, c.fp, c.fn);
  });
}

}  // namespace

PyMethodDef rust_trend_drop_def = function(
    "rust_trend_drop", py_rust_trend_drop,
    "rust_trend_drop(values)\n--\n\nLinear regression trend drop over coherence window.");
PyMethodDef rust_softmax_def = function("rust_softmax", py_rust_softmax, "rust_softmax(logits, cols)\n--\n\n");
PyMethodDef rust_probs_to_divergence_def =
    function("rust_probs_to_divergence", py_rust_probs_to_divergence,
             "rust_probs_to_divergence(probs, cols, contradiction_idx, neutral_idx)\n--\n\n");
PyMethodDef rust_probs_to_confidence_def = function("rust_probs_to_confidence", py_rust_probs_to_confidence,
                                                    "rust_probs_to_confidence(probs, cols)\n--\n\n");
PyMethodDef rust_aggregate_chunk_scores_def =
    function("rust_aggregate_chunk_scores", py_rust_aggregate_chunk_scores,
             "rust_aggregate_chunk_scores(flat_scores, n_prem, n_hyp, inner_agg, outer_agg)\n--\n\n");
PyMethodDef rust_aggregate_chunk_scores_confidence_weighted_def = function(
    "rust_aggregate_chunk_scores_confidence_weighted", py_rust_aggregate_chunk_scores_confidence_weighted,
    "rust_aggregate_chunk_scores_confidence_weighted(flat_scores, flat_confidences, n_prem, n_hyp, "
    "inner_agg)\n--\n\n");
PyMethodDef rust_coverage_from_divergences_def =
    function("rust_coverage_from_divergences", py_rust_coverage_from_divergences,
             "rust_coverage_from_divergences(divergences, support_threshold)\n--\n\n");
PyMethodDef rust_reduce_claim_attribution_def =
    function("rust_reduce_claim_attribution", py_rust_reduce_claim_attribution,
             "rust_reduce_claim_attribution(flat_divergences, n_claims, n_src)\n--\n\n");
PyMethodDef rust_conformal_quantile_def = function("rust_conformal_quantile", py_rust_conformal_quantile,
                                                   "rust_conformal_quantile(residuals, coverage)\n--\n\n");
PyMethodDef rust_ema_update_def =
    function("rust_ema_update", py_rust_ema_update, "rust_ema_update(previous, value, alpha)\n--\n\n");
PyMethodDef rust_beta_posterior_mean_def =
    function("rust_beta_posterior_mean", py_rust_beta_posterior_mean,
             "rust_beta_posterior_mean(alpha_prior, beta_prior, successes, pulls)\n--\n\n");
PyMethodDef rust_wilson_score_interval_def = function("rust_wilson_score_interval", py_rust_wilson_score_interval,
                                                      "rust_wilson_score_interval(p_hat, n, confidence)\n--\n\n");
PyMethodDef rust_percentile_rank_def =
    function("rust_percentile_rank", py_rust_percentile_rank, "rust_percentile_rank(values, value)\n--\n\n");
PyMethodDef rust_mean_def = function("rust_mean", py_rust_mean, "rust_mean(values)\n--\n\n");
PyMethodDef rust_standard_normal_quantile_def = function(
    "rust_standard_normal_quantile", py_rust_standard_normal_quantile, "rust_standard_normal_quantile(p)\n--\n\n");
PyMethodDef rust_sum_f64_def = function("rust_sum_f64", py_rust_sum_f64, "rust_sum_f64(values)\n--\n\n");
PyMethodDef rust_sum_i64_def = function("rust_sum_i64", py_rust_sum_i64, "rust_sum_i64(values)\n--\n\n");
PyMethodDef rust_product_f64_def =
    function("rust_product_f64", py_rust_product_f64, "rust_product_f64(values)\n--\n\n");
PyMethodDef rust_confusion_counts_threshold_def =
    function("rust_confusion_counts_threshold", py_rust_confusion_counts_threshold,
             "rust_confusion_counts_threshold(scores, labels, threshold)\n--\n\n");

}  // namespace lk::py
