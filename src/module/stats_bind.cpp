// The scoring-statistics functions: arguments in, lk::stats, Python results out.
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "bind/def.hpp"
#include "core/stats.hpp"

namespace lk::py {

namespace {

using Floats = std::vector<double>;
using Count = std::uint64_t;

// Both chunk-aggregation bindings return through here, so they give Python the same shape: a pair
// of the aggregate and the per-hypothesis values.
Ref chunk_result(const stats::ChunkAggregate& r) { return to_py(std::make_pair(r.aggregate, r.per_hypothesis)); }

// Each entry gives the Python name, the keyword names, a docstring and a lambda. The lambda's
// parameter types decide how each argument is converted, and its return value is converted back.
// The keyword list must stay in the same order as the lambda's parameters.
const Binding stats_bindings[] = {
    function("rust_trend_drop", {"values"}, "Linear regression trend drop over coherence window.",
             [](const Floats& values) { return stats::trend_drop(values); }),
    function("rust_softmax", {"logits", "cols"}, "",
             [](const Floats& logits, Count cols) { return stats::softmax(logits, cols); }),
    function("rust_probs_to_divergence", {"probs", "cols", "contradiction_idx", "neutral_idx"}, "",
             [](const Floats& probs, Count cols, Count contradiction, Count neutral) {
               // The two column indices pass through unchanged; what counts as an out-of-range
               // index is decided inside stats::probs_to_divergence.
               return stats::probs_to_divergence(probs, cols, contradiction, neutral);
             }),
    function("rust_probs_to_confidence", {"probs", "cols"}, "",
             [](const Floats& probs, Count cols) { return stats::probs_to_confidence(probs, cols); }),
    function("rust_aggregate_chunk_scores", {"flat_scores", "n_prem", "n_hyp", "inner_agg", "outer_agg"}, "",
             [](const Floats& scores, Count n_prem, Count n_hyp, const Utf8& inner, const Utf8& outer) {
               // The inner and outer names arrive as strings and are mapped to aggregation kinds
               // by the stats functions before aggregation runs, so an unknown name is handled
               // there rather than here.
               return chunk_result(stats::aggregate_chunk_scores(scores, n_prem, n_hyp, stats::inner_aggregation(inner),
                                                                 stats::outer_aggregation(outer)));
             }),
    function("rust_aggregate_chunk_scores_confidence_weighted",
             {"flat_scores", "flat_confidences", "n_prem", "n_hyp", "inner_agg"}, "",
             [](const Floats& scores, const Floats& confidences, Count n_prem, Count n_hyp, const Utf8& inner) {
               // Unlike the plain variant, this one takes no outer aggregation; the confidences
               // travel as a second flat list beside the scores.
               return chunk_result(stats::aggregate_chunk_scores_confidence_weighted(scores, confidences, n_prem, n_hyp,
                                                                                     stats::inner_aggregation(inner)));
             }),
    function("rust_coverage_from_divergences", {"divergences", "support_threshold"}, "",
             [](const Floats& divergences, double threshold) {
               const auto r = stats::coverage_from_divergences(divergences, threshold);
               // Only the coverage and supported fields cross into Python, as a pair in that
               // order.
               return std::make_pair(r.coverage, r.supported);
             }),
    function("rust_reduce_claim_attribution", {"flat_divergences", "n_claims", "n_src"}, "",
             [](const Floats& divergences, Count n_claims, Count n_src) {
               auto r = stats::reduce_claim_attribution(divergences, n_claims, n_src);
               // r is kept non-const so that the best and source members can be moved into the
               // pair instead of copied.
               return std::make_pair(std::move(r.best), std::move(r.source));
             }),
    function("rust_conformal_quantile", {"residuals", "coverage"}, "",
             [](const Floats& residuals, double coverage) { return stats::conformal_quantile(residuals, coverage); }),
    function("rust_ema_update", {"previous", "value", "alpha"}, "",
             [](std::optional<double> previous, double value, double alpha) {
               // std::optional lets a Python caller pass None for previous; how an empty previous
               // is treated is up to stats::ema_update.
               return stats::ema_update(previous, value, alpha);
             }),
    function("rust_beta_posterior_mean", {"alpha_prior", "beta_prior", "successes", "pulls"}, "",
             [](double alpha, double beta, Count successes, Count pulls) {
               return stats::beta_posterior_mean(alpha, beta, successes, pulls);
             }),
    function(
        "rust_wilson_score_interval", {"p_hat", "n", "confidence"}, "",
        [](double p_hat, Count n, double confidence) { return stats::wilson_score_interval(p_hat, n, confidence); }),
    function("rust_percentile_rank", {"values", "value"}, "",
             [](const Floats& values, double value) { return stats::percentile_rank(values, value); }),
    function("rust_mean", {"values"}, "", [](const Floats& values) { return stats::mean(values); }),
    function("rust_standard_normal_quantile", {"p"}, "", [](double p) { return stats::standard_normal_quantile(p); }),
    function("rust_sum_f64", {"values"}, "", [](const Floats& values) { return stats::sum_f64(values); }),
    function("rust_sum_i64", {"values"}, "",
             [](const std::vector<std::int64_t>& values) { return stats::sum_i64(values); }),
    function("rust_product_f64", {"values"}, "", [](const Floats& values) { return stats::product_f64(values); }),
    function("rust_confusion_counts_threshold", {"scores", "labels", "threshold"}, "",
             [](const Floats& scores, const std::vector<bool>& labels, double threshold) {
               const auto c = stats::confusion_counts_threshold(scores, labels, threshold);
               // The four counts go out as a tuple in tp, tn, fp, fn order. Python callers unpack
               // them by position, so changing this order silently swaps the meaning of the
               // values.
               return std::make_tuple(c.tp, c.tn, c.fp, c.fn);
             }),
};

}  // namespace

}  // namespace lk::py
