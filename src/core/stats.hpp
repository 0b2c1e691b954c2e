// Scoring statistics: calibration transforms, chunk-score aggregation and list reductions.
//
// Every float reduction runs left to right in index order from a fixed start, and every formula
// keeps its written grouping, so that results match a plain sequential Python loop bit for bit.
// Bad values throw lk::ValueError (lk::OverflowError for an integer sum that does not fit);
// sizes that cannot be allocated throw std::bad_alloc before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace lk::stats {

// ---- NLI probability transforms (flat row-major rows of `cols` entries) ----------------------

// Row-wise softmax; the output has the input's length, a trailing partial row stays 0.0.
std::vector<double> softmax(std::span<const double> logits, std::uint64_t cols);
// One entropy-based confidence in [0, 1] per full row.
std::vector<double> probs_to_confidence(std::span<const double> probs, std::uint64_t cols);
// One divergence per full row: 1 - row[1] for two columns, else contradiction + neutral / 2.
std::vector<double> probs_to_divergence(std::span<const double> probs, std::uint64_t cols,
                                        std::uint64_t contradiction_idx, std::uint64_t neutral_idx);

// ---- chunk-score aggregation and claim attribution -------------------------------------------

enum class InnerAggregation { min, mean, max };
enum class OuterAggregation { max, trimmed_mean, mean };

// Exact, case-sensitive names; anything unknown falls back to max (inner) or mean (outer).
InnerAggregation inner_aggregation(std::string_view name) noexcept;
OuterAggregation outer_aggregation(std::string_view name) noexcept;

struct ChunkAggregate {
  double aggregate;
  std::vector<double> per_hypothesis;
};

// Premise x hypothesis scores at i * n_hyp + j; indexes past the list hold no value.
ChunkAggregate aggregate_chunk_scores(std::span<const double> scores, std::uint64_t n_prem, std::uint64_t n_hyp,
                                      InnerAggregation inner, OuterAggregation outer);
ChunkAggregate aggregate_chunk_scores_confidence_weighted(std::span<const double> scores,
                                                          std::span<const double> confidences, std::uint64_t n_prem,
                                                          std::uint64_t n_hyp, InnerAggregation inner);

struct ClaimAttribution {
  std::vector<double> best;           // smallest divergence of each claim's row
  std::vector<std::uint64_t> source;  // first source reaching it
};
ClaimAttribution reduce_claim_attribution(std::span<const double> divergences, std::uint64_t n_claims,
                                          std::uint64_t n_src);

struct Coverage {
  double coverage;
  std::uint64_t supported;
};
Coverage coverage_from_divergences(std::span<const double> divergences, double support_threshold) noexcept;

// ---- calibration and evaluation ----------------------------------------------------------------

double conformal_quantile(std::span<const double> residuals, double coverage);
double beta_posterior_mean(double alpha_prior, double beta_prior, std::uint64_t successes, std::uint64_t pulls);
// `confidence` is validated only: the interval always uses the fixed 95 % z.
std::pair<double, double> wilson_score_interval(double p_hat, std::uint64_t n, double confidence);
// Acklam's rational approximation, without a refinement step.
double standard_normal_quantile(double p);

struct ConfusionCounts {
  std::uint64_t tp, tn, fp, fn;
};
ConfusionCounts confusion_counts_threshold(std::span<const double> scores, const std::vector<bool>& labels,
                                           double threshold);

// ---- basic reductions and stream statistics ----------------------------------------------------

double mean(std::span<const double> values);
double sum_f64(std::span<const double> values);
// The exact sum; lk::OverflowError when it does not fit in 64 bits.
std::int64_t sum_i64(std::span<const std::int64_t> values);
double product_f64(std::span<const double> values);
double ema_update(std::optional<double> previous, double value, double alpha);
// Negated least-squares slope times the window span: positive when the series falls.
double trend_drop(std::span<const double> values) noexcept;
double percentile_rank(std::span<const double> values, double value);

}  // namespace lk::stats
