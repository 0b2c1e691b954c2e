/*
 * Numeric helpers for an NLI scoring pipeline: logit and probability transforms, reduction of a
 * flat premise-by-hypothesis score matrix, claim attribution and coverage, calibration formulas,
 * confusion counts and plain reductions. Chunk aggregation runs present, which caps the cells
 * read, then per_hypothesis, inner_scores and reduce_columns to get one score per hypothesis
 * column; outer_score then folds those columns into one number. The trimmed mean and
 * conformal_quantile map doubles to order keys so they can be sorted or selected as unsigned
 * integers. Every function is stateless, and bad arguments throw ValueError or OverflowError.
 */
#include "core/stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "common/errors.hpp"

namespace lk::stats {

namespace {

// Vectors sized by the caller: refuse what can never be allocated instead of aborting.
template <class T>
void check_size(std::uint64_t n) {
  // Comparing in 64 bits means an n above what size_t can hold is refused as well; per_hypothesis
  // calls this before resizing to n_hyp.
  if (n > std::vector<T>().max_size()) throw std::bad_alloc();
}

// The IEEE 754 total order (-NaN, -inf, ..., -0.0, +0.0, ..., +inf, +NaN) as unsigned keys.
std::uint64_t order_key(double d) noexcept {
  const auto b = std::bit_cast<std::uint64_t>(d);
  // Negative doubles get all bits flipped, so a larger magnitude gives a smaller key; non-negative
  // ones only get the sign bit set, which puts them above every negative. Example: +0.0 (bits 0)
  // becomes 0x8000000000000000 and -0.0 becomes 0x7FFFFFFFFFFFFFFF, so -0.0 sorts first.
  return b ^ (b >> 63 ? ~std::uint64_t{0} : std::uint64_t{1} << 63);
}
double from_order_key(std::uint64_t u) noexcept {
  // Inverse of order_key: a set top bit marks a non-negative source, so only that bit is flipped
  // back; otherwise all bits are. Example: 0x8000000000000000 gives back +0.0.
  return std::bit_cast<double>(u ^ (u >> 63 ? std::uint64_t{1} << 63 : ~std::uint64_t{0}));
}

// The element a stable ascending total-order sort would put at index k (k < xs.size()). Equal keys
// are equal bit patterns, so any selection gives the same value. Large inputs go through a radix
// selection on 16-bit digits, most significant first: each round keeps only the bucket holding k,
// so the work stays linear and only that bucket is ever copied.
double select_kth(std::span<const double> xs, std::size_t k) {
  constexpr std::size_t kSmall = 32768;  // below this, clearing the histogram costs more than it saves
  constexpr int kDigit = 16;
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kDigit) - 1;
  std::vector<std::uint64_t> keys;
  // The histogram counts are 32-bit, so inputs above UINT32_MAX skip the radix path, which keeps
  // every count in range.
  if (xs.size() <= kSmall || xs.size() > UINT32_MAX) {
    keys.resize(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) keys[i] = order_key(xs[i]);
  } else {
    std::vector<std::uint32_t> hist(std::size_t{1} << kDigit);
    // Walks the buckets, taking each full bucket's count off k until k falls inside bucket b, so k
    // becomes the rank within that bucket. Example: hist {5, 3}, k = 6 gives b = 1, k = 1. It ends
    // because k is below the total count.
    const auto bucket = [&]() {
      std::size_t b = 0;
      while (k >= hist[b]) k -= hist[b++];
      return b;
    };
    int shift = 64 - kDigit;
    // The first round buckets on the top 16 bits (shift 48).
    for (double x : xs) ++hist[order_key(x) >> shift];
    std::uint64_t b = bucket();
    // One spare slot: the copy stores every key and advances only past those that match.
    keys.resize(hist[b] + 1);
    std::size_t j = 0;
    for (double x : xs) {
      const std::uint64_t u = order_key(x);
      keys[j] = u;
      // Branch-free compaction: the key is always written at j, and j moves on only for a match,
      // so the final write of a non-match lands in the spare slot.
      j += (u >> shift) == b;
    }
    keys.resize(j);
    // Further rounds use bits 32, 16 and then 0, and stop once the bucket is small enough to hand
    // to nth_element. The in-place copy is sound because j never passes the index being read.
    for (shift -= kDigit; keys.size() > kSmall && shift >= 0; shift -= kDigit) {
      std::fill(hist.begin(), hist.end(), 0);
      for (std::uint64_t u : keys) ++hist[(u >> shift) & kMask];
      b = bucket();
      j = 0;
      for (std::uint64_t u : keys) {
        keys[j] = u;
        j += ((u >> shift) & kMask) == b;
      }
      keys.resize(j);
    }
  }
  // k is the rank within the surviving bucket on the radix path, and the original rank on the
  // plain path.
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
  return from_order_key(keys[k]);
}

// Ascending sort of order keys: LSD radix on bytes, skipping the bytes that every key shares.
// Linear, so the trimmed mean stays cheap when there are many hypotheses.
void sort_keys(std::vector<std::uint64_t>& keys) {
  const std::size_t m = keys.size();
  // Small inputs use a comparison sort, where radix setup does not pay off.
  if (m < 2048) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  // One pass counts all eight byte digits at once; each digit is then sorted from least
  // significant to most.
  std::vector<std::array<std::size_t, 256>> counts(8);
  for (auto& c : counts) c.fill(0);
  for (std::uint64_t u : keys)
    for (int d = 0; d < 8; ++d) ++counts[d][(u >> (8 * d)) & 255];
  std::vector<std::uint64_t> tmp(m);
  for (int d = 0; d < 8; ++d) {
    auto& c = counts[d];
    // When every key has keys[0]'s byte here, the pass would leave the order unchanged, so it is
    // skipped.
    if (c[(keys[0] >> (8 * d)) & 255] == m) continue;
    std::size_t at = 0;
    // Turns counts into exclusive prefix offsets in place. Example: {2, 0, 3} becomes {0, 2, 2}.
    for (auto& x : c) at += std::exchange(x, at);
    // The scatter keeps the input order within a bucket, and LSD radix sort needs that stability.
    for (std::uint64_t u : keys) tmp[c[(u >> (8 * d)) & 255]++] = u;
    keys.swap(tmp);
  }
}

// Float to integer, truncating toward zero and saturating (NaN gives 0).
template <std::integral I>
I sat_cast(double x) noexcept {
  using L = std::numeric_limits<I>;
  constexpr double lo = static_cast<double>(L::min());
  // hi is 2^bits, built from max/2 + 1 so that it is exact; max itself may not be representable
  // (2^63 - 1 rounds up to 2^63). For int64 this is 2^62 * 2 = 2^63.
  constexpr double hi = static_cast<double>(L::max() / 2 + 1) * 2.0;
  if (std::isnan(x)) return 0;
  // For unsigned types lo is 0, so negative inputs give 0.
  if (x <= lo) return L::min();
  if (x >= hi) return L::max();
  return static_cast<I>(x);
}

bool all_finite(std::span<const double> xs) noexcept {
  for (double x : xs)
    if (!std::isfinite(x)) return false;
  return true;
}

double seq_sum(std::span<const double> xs) noexcept {
  // Starting from -0.0 keeps the identity exact: a list of only -0.0 sums to -0.0, not +0.0.
  double s = -0.0;
  for (double x : xs) s += x;
  return s;
}

// NaN-ignoring extremes; ties go to the later element.
double nan_max(std::span<const double> xs) noexcept {
  // NaN compares false and is never taken; an empty or all-NaN list gives -INFINITY.
  double m = -INFINITY;
  for (double x : xs)
    if (x >= m) m = x;
  return m;
}

// Entries of a flat n_prem x n_hyp matrix that are present in a list of `len` values.
std::uint64_t present(std::uint64_t len, std::uint64_t n_prem, std::uint64_t n_hyp) noexcept {
  std::uint64_t cells = 0;
  // An overflowing product is larger than any list, so the whole list length is used. Example: len
  // 10 with 3 x 4 = 12 cells gives 10.
  if (__builtin_mul_overflow(n_prem, n_hyp, &cells)) return len;
  return std::min(len, cells);
}

// Per-column reduction in one row-major pass: each column still sees its premises in order.
// Only the first min(n_hyp, limit) columns can hold values; `acc` has that many entries.
template <InnerAggregation Mode>
void reduce_columns(const double* s, std::uint64_t limit, std::uint64_t n_hyp, std::vector<double>& acc) {
  // r is the flat offset of the current row, and w clips the last, partial row. Example: limit 10,
  // n_hyp 4 reads rows at r = 0, 4 and 8 with widths 4, 4 and 2, then stops. n_hyp must be
  // nonzero, which the callers check first.
  for (std::uint64_t r = 0;;) {
    const std::uint64_t w = std::min(n_hyp, limit - r);
    const double* row = s + r;
    for (std::uint64_t k = 0; k < w; ++k) {
      const double x = row[k];
      double& a = acc[k];
      if constexpr (Mode == InnerAggregation::min) {
        if (x <= a) a = x;
      } else if constexpr (Mode == InnerAggregation::max) {
        if (x >= a) a = x;
      } else {
        a += x;
      }
    }
    // Testing before r += n_hyp keeps r from ever passing limit.
    if (limit - r <= n_hyp) break;
    r += n_hyp;
  }
}

// Inner aggregation of every column that holds values: s_j for j < acc.size().
std::vector<double> inner_scores(std::span<const double> scores, std::uint64_t limit, std::uint64_t n_hyp,
                                 InnerAggregation inner) {
  const std::uint64_t width = std::min(n_hyp, limit);
  switch (inner) {
    case InnerAggregation::min: {
      // INFINITY is the identity for min, so the first premise always replaces it.
      std::vector<double> acc(width, INFINITY);
      reduce_columns<InnerAggregation::min>(scores.data(), limit, n_hyp, acc);
      return acc;
    }
    case InnerAggregation::max: {
      std::vector<double> acc(width, -INFINITY);
      reduce_columns<InnerAggregation::max>(scores.data(), limit, n_hyp, acc);
      return acc;
    }
    case InnerAggregation::mean: {
      std::vector<double> acc(width, -0.0);
      reduce_columns<InnerAggregation::mean>(scores.data(), limit, n_hyp, acc);
      // Column j gets full premises, plus one more when j < rem. Example: limit 10, n_hyp 4 gives
      // full 2 and rem 2, so columns 0 and 1 divide by 3 and columns 2 and 3 by 2. width <= limit,
      // so no divisor is zero.
      const std::uint64_t full = limit / n_hyp, rem = limit % n_hyp;
      for (std::uint64_t j = 0; j < width; ++j) acc[j] /= static_cast<double>(full + (j < rem ? 1 : 0));
      return acc;
    }
  }
  // Reached only for a value outside the enum; the result is empty.
  return {};
}

// Inner scores of the first columns, then 0.5 for every column that received nothing.
std::vector<double> per_hypothesis(std::span<const double> scores, std::uint64_t limit, std::uint64_t n_hyp,
                                   InnerAggregation inner) {
  check_size<double>(n_hyp);
  std::vector<double> out = inner_scores(scores, limit, n_hyp, inner);
  // Columns past width had no scores and get the neutral 0.5.
  out.resize(n_hyp, 0.5);
  return out;
}

double outer_score(const std::vector<double>& s, OuterAggregation outer) {
  switch (outer) {
    case OuterAggregation::max: return nan_max(s);
    case OuterAggregation::trimmed_mean: {
      const std::size_t m = s.size();
      std::vector<std::uint64_t> keys(m);
      for (std::size_t j = 0; j < m; ++j) keys[j] = order_key(s[j]);
      // Equal keys are equal bit patterns, so any sort of the keys is a stable sort of s.
      sort_keys(keys);
      // Averages the lowest floor(0.75 m) values, at least one, so the top quarter is dropped.
      // Example: m = 5 gives 3 values; m = 1 gives 0, which is clamped to 1.
      std::size_t k = sat_cast<std::size_t>(std::floor(static_cast<double>(m) * 0.75));
      k = std::clamp<std::size_t>(k, 1, m);
      double sum = -0.0;
      for (std::size_t i = 0; i < k; ++i) sum += from_order_key(keys[i]);
      return sum / static_cast<double>(k);
    }
    case OuterAggregation::mean: return seq_sum(s) / static_cast<double>(s.size());
  }
  return 0.0;
}

// Acklam's coefficients.
constexpr double kA1 = -39.69683028665376, kA2 = 220.9460984245205, kA3 = -275.9285104469687, kA4 = 138.357751867269,
                 kA5 = -30.66479806614716, kA6 = 2.506628277459239;
constexpr double kB1 = -54.47609879822406, kB2 = 161.5858368580409, kB3 = -155.6989798598866, kB4 = 66.80131188771972,
                 kB5 = -13.28068155288572;
constexpr double kC1 = -0.007784894002430293, kC2 = -0.3223964580411365, kC3 = -2.400758277161838,
                 kC4 = -2.549732539343734, kC5 = 4.374664141464968, kC6 = 2.938163982698783;
constexpr double kD1 = 0.007784695709041462, kD2 = 0.3224671290700398, kD3 = 2.445134137142996, kD4 = 3.754408661907416;
// Breakpoints of the three regions: the lower tail below kPLow, the central rational between, and
// the upper tail above kPHigh, which is 1 - kPLow.
constexpr double kPLow = 0.02425, kPHigh = 0.97575;

// Tail rational in q = sqrt(-2 ln p); the upper tail reuses it with 1 - p and a sign flip.
double tail_numerator(double q) noexcept { return ((((kC1 * q + kC2) * q + kC3) * q + kC4) * q + kC5) * q + kC6; }
double tail_denominator(double q) noexcept { return (((kD1 * q + kD2) * q + kD3) * q + kD4) * q + 1.0; }

// Two-sided 95 % normal quantile and its square, each its own constant.
constexpr double kZ = 1.959963984540054;
constexpr double kZ2 = 3.8414588206941254;

}  // namespace

// ---- NLI probability transforms -----------------------------------------------------------

std::vector<double> softmax(std::span<const double> logits, std::uint64_t cols) {
  if (logits.empty() || cols == 0) return {};
  std::vector<double> out(logits.size(), 0.0);
  // A column count wider than the list gives all zeros, and a trailing partial row is likewise
  // left at 0.0.
  if (cols > logits.size()) return out;
  const std::size_t width = static_cast<std::size_t>(cols);
  const std::size_t rows = logits.size() / width;
  for (std::size_t r = 0; r < rows; ++r) {
    const double* x = logits.data() + r * width;
    double* e = out.data() + r * width;
    // Subtracting the row maximum keeps exp from overflowing; the largest term becomes exp(0) = 1.
    double m = -INFINITY;
    for (std::size_t k = 0; k < width; ++k)
      if (x[k] >= m) m = x[k];
    double s = 0.0;
    for (std::size_t k = 0; k < width; ++k) {
      e[k] = std::exp(x[k] - m);
      s += e[k];
    }
    // s is at least exp(0) = 1 unless the row held NaN or an infinite maximum: then it stays raw.
    if (s > 0.0)
      for (std::size_t k = 0; k < width; ++k) e[k] /= s;
  }
  return out;
}

std::vector<double> probs_to_confidence(std::span<const double> probs, std::uint64_t cols) {
  if (probs.empty() || cols == 0 || probs.size() < cols) return {};
  const std::size_t width = static_cast<std::size_t>(cols);
  const std::size_t rows = probs.size() / width;
  // The largest possible entropy, in nats, for cols classes; for cols = 1 it is 0 and confidence
  // is 1.
  const double max_h = std::log(static_cast<double>(cols));
  std::vector<double> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* p = probs.data() + r * width;
    double h = -0.0;
    for (std::size_t k = 0; k < width; ++k)
      if (p[k] > 1e-12) h = h - std::log(p[k]) * p[k];
    double conf = max_h > 0.0 ? 1.0 - h / max_h : 1.0;
    // Rows that do not sum to 1 can push the ratio outside [0, 1]; this clamps it back.
    if (conf < 0.0) conf = 0.0;
    if (conf > 1.0) conf = 1.0;
    out[r] = conf;
  }
  return out;
}

std::vector<double> probs_to_divergence(std::span<const double> probs, std::uint64_t cols,
                                        std::uint64_t contradiction_idx, std::uint64_t neutral_idx) {
  if (probs.empty() || cols == 0 || probs.size() < cols) return {};
  const std::size_t width = static_cast<std::size_t>(cols);
  const std::size_t rows = probs.size() / width;
  std::vector<double> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = probs.data() + r * width;
    if (cols == 2) {
      // With two columns, divergence is one minus column 1's probability.
      out[r] = 1.0 - row[1];
    } else {
      const double c = contradiction_idx < cols ? row[contradiction_idx] : 0.0;
      // Otherwise it is the contradiction probability plus half the neutral one; an index at or
      // past cols adds 0. Example: row {0.1, 0.3, 0.6}, contradiction 2, neutral 1 gives 0.6 +
      // 0.15 = 0.75.
      const double n = neutral_idx < cols ? row[neutral_idx] * 0.5 : 0.0;
      out[r] = c + n;
    }
  }
  return out;
}

// ---- chunk-score aggregation and claim attribution ------------------------------------------

InnerAggregation inner_aggregation(std::string_view name) noexcept {
  if (name == "min") return InnerAggregation::min;
  if (name == "mean") return InnerAggregation::mean;
  // Any other name, including an empty one, selects max.
  return InnerAggregation::max;
}

OuterAggregation outer_aggregation(std::string_view name) noexcept {
  if (name == "max") return OuterAggregation::max;
  if (name == "trimmed_mean") return OuterAggregation::trimmed_mean;
  // Any other name selects mean.
  return OuterAggregation::mean;
}

ChunkAggregate aggregate_chunk_scores(std::span<const double> scores, std::uint64_t n_prem, std::uint64_t n_hyp,
                                      InnerAggregation inner, OuterAggregation outer) {
  // The neutral result holds a single per-hypothesis entry, whatever n_hyp is.
  if (scores.empty() || n_prem == 0 || n_hyp == 0) return {0.5, {0.5}};
  // A short list still counts: its last row may be partial.
  const std::uint64_t limit = present(scores.size(), n_prem, n_hyp);
  ChunkAggregate r{0.0, per_hypothesis(scores, limit, n_hyp, inner)};
  r.aggregate = outer_score(r.per_hypothesis, outer);
  return r;
}

ChunkAggregate aggregate_chunk_scores_confidence_weighted(std::span<const double> scores,
                                                          std::span<const double> confidences, std::uint64_t n_prem,
                                                          std::uint64_t n_hyp, InnerAggregation inner) {
  if (scores.empty() || confidences.empty() || n_prem == 0 || n_hyp == 0) return {0.5, {0.5}};
  // Bounded by the shorter list, so both scores and confidences are read only where present.
  const std::uint64_t limit = present(std::min(scores.size(), confidences.size()), n_prem, n_hyp);
  ChunkAggregate r{0.0, per_hypothesis(scores, limit, n_hyp, inner)};

  // Weights: the mean confidence of each column that holds pairs, 0.0 for the others.
  std::vector<double> weights(std::min(n_hyp, limit), -0.0);
  reduce_columns<InnerAggregation::mean>(confidences.data(), limit, n_hyp, weights);
  const std::uint64_t full = limit / n_hyp, rem = limit % n_hyp;
  for (std::uint64_t j = 0; j < weights.size(); ++j) weights[j] /= static_cast<double>(full + (j < rem ? 1 : 0));
  // Columns past the filled width weigh 0, so their 0.5 fillers do not move the weighted mean.
  const auto weight = [&](std::uint64_t j) { return j < weights.size() ? weights[j] : 0.0; };

  const std::vector<double>& s = r.per_hypothesis;
  double total = -0.0;
  for (std::uint64_t j = 0; j < n_hyp; ++j) total += weight(j);
  if (total > 1e-9) {
    double num = -0.0;
    for (std::uint64_t j = 0; j < n_hyp; ++j) num += s[j] * weight(j);
    // Example: scores {0.2, 0.8} with weights {0.5, 1.0} give (0.1 + 0.8) / 1.5 = 0.6.
    r.aggregate = num / total;
  } else {
    // When the weights sum to about zero, this falls back to the plain mean over all n_hyp
    // columns, fillers included.
    r.aggregate = seq_sum(s) / static_cast<double>(n_hyp);
  }
  return r;
}

ClaimAttribution reduce_claim_attribution(std::span<const double> divergences, std::uint64_t n_claims,
                                          std::uint64_t n_src) {
  if (n_claims == 0) throw ValueError{"n_claims must be >= 1"};
  if (n_src == 0) throw ValueError{"n_src must be >= 1"};
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(n_claims, n_src, &expected)) throw ValueError{"n_claims * n_src overflow"};
  if (divergences.size() != expected)
    throw ValueError{"flat_divergences length mismatch: expected " + std::to_string(expected) + ", got " +
                     std::to_string(divergences.size())};
  // The length check bounds both counts by the list's size.
  const std::size_t claims = static_cast<std::size_t>(n_claims), width = static_cast<std::size_t>(n_src);
  ClaimAttribution out{std::vector<double>(claims), std::vector<std::uint64_t>(claims)};
  for (std::size_t c = 0; c < claims; ++c) {
    const double* row = divergences.data() + c * width;
    double best = row[0];
    std::size_t index = 0;
    // A strict < keeps the earliest source on ties.
    for (std::size_t s = 1; s < width; ++s)
      if (row[s] < best) {
        best = row[s];
        index = s;
      }
    out.best[c] = best;
    out.source[c] = index;
  }
  return out;
}

Coverage coverage_from_divergences(std::span<const double> divergences, double support_threshold) noexcept {
  if (divergences.empty()) return {0.0, 0};
  std::uint64_t supported = 0;
  // A divergence equal to the threshold does not count as supported.
  for (double d : divergences) supported += d < support_threshold ? 1 : 0;
  return {static_cast<double>(supported) / static_cast<double>(divergences.size()), supported};
}

// ---- calibration and evaluation -------------------------------------------------------------

double conformal_quantile(std::span<const double> residuals, double coverage) {
  if (!(coverage > 0.0 && coverage < 1.0)) throw ValueError{"coverage must be in (0, 1)"};
  if (residuals.empty()) throw ValueError{"residuals must be non-empty"};
  for (double r : residuals)
    if (!std::isfinite(r) || r < 0.0) throw ValueError{"residuals must be finite and non-negative"};
  const std::size_t n = residuals.size();
  // k = ceil(coverage * (n + 1)) - 1, clamped into [0, n - 1]. Example: n = 9, coverage 0.5 gives
  // ceil(5) - 1 = 4, the fifth smallest; n = 3, coverage 0.95 gives ceil(3.8) - 1 = 3, clamped to
  // 2, the maximum.
  const double c = std::ceil(coverage * static_cast<double>(n + 1));
  std::int64_t k = sat_cast<std::int64_t>(c) - 1;
  k = std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(n - 1));
  // Only the k-th element of the sorted copy is read.
  return select_kth(residuals, static_cast<std::size_t>(k));
}

double beta_posterior_mean(double alpha_prior, double beta_prior, std::uint64_t successes, std::uint64_t pulls) {
  if (!(std::isfinite(alpha_prior) && alpha_prior > 0.0)) throw ValueError{"alpha_prior must be finite and > 0"};
  if (!(std::isfinite(beta_prior) && beta_prior > 0.0)) throw ValueError{"beta_prior must be finite and > 0"};
  if (successes > pulls) throw ValueError{"successes cannot exceed pulls"};
  // Failures are counted in integers: the difference of the rounded floats can be off by one.
  const double s = static_cast<double>(successes);
  const double f = static_cast<double>(pulls - successes);
  // The posterior mean (alpha + s) / (alpha + beta + pulls). Example: alpha = beta = 1 with 3
  // successes in 4 pulls gives 4 / 6, about 0.667.
  return (alpha_prior + s) / ((beta_prior + f) + (alpha_prior + s));
}

std::pair<double, double> wilson_score_interval(double p_hat, std::uint64_t n, double confidence) {
  if (!(p_hat >= 0.0 && p_hat <= 1.0)) throw ValueError{"p_hat must be finite and in [0, 1]"};
  if (!(confidence > 0.0 && confidence < 1.0)) throw ValueError{"confidence must be in (0, 1)"};
  if (n == 0) return {0.0, 0.0};
  // Wilson interval: centre (p + z^2/2n) / (1 + z^2/n), margin z sqrt(p(1 - p)/n + z^2/4n^2) / (1
  // + z^2/n), using kZ. Example: p = 0.5, n = 100 gives centre 0.5, margin about 0.0962, so about
  // [0.404, 0.596].
  const double nn = static_cast<double>(n), p = p_hat;
  const double a = kZ2 / nn + 1.0;
  const double b = ((1.0 - p) * p) / nn;
  const double c = (4.0 * nn) * nn;
  const double d = kZ2 / (nn + nn);
  const double e = kZ2 / c + b;
  const double margin = (std::sqrt(e) * kZ) / a;
  const double centre = (d + p) / a;
  double lower = centre - margin;
  // The negated test also sends NaN to the bound.
  if (!(lower > 0.0)) lower = 0.0;
  double upper = margin + centre;
  if (!(upper < 1.0)) upper = 1.0;
  return {lower, upper};
}

double standard_normal_quantile(double p) {
  if (!(p > 0.0 && p < 1.0)) throw ValueError{"p must be finite and in (0, 1)"};
  // Example: p = 0.5 takes the central branch with q = 0 and returns 0.
  if (p < kPLow) {
    const double q = std::sqrt(std::log(p) * -2.0);
    return tail_numerator(q) / tail_denominator(q);
  }
  if (p <= kPHigh) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((kA1 * r + kA2) * r + kA3) * r + kA4) * r + kA5) * r + kA6) * q /
           (((((kB1 * r + kB2) * r + kB3) * r + kB4) * r + kB5) * r + 1.0);
  }
  const double q = std::sqrt(std::log(1.0 - p) * -2.0);
  return -tail_numerator(q) / tail_denominator(q);
}

ConfusionCounts confusion_counts_threshold(std::span<const double> scores, const std::vector<bool>& labels,
                                           double threshold) {
  if (scores.size() != labels.size()) throw ValueError{"scores and labels must have same length"};
  if (!std::isfinite(threshold)) throw ValueError{"threshold must be finite"};
  if (!all_finite(scores)) throw ValueError{"scores must be finite"};
  // Counted without branches: labels and scores are close to coin flips, which defeats prediction.
  std::uint64_t predicted = 0, positive = 0, tp = 0;
  auto label = labels.begin();
  for (double s : scores) {
    // A score equal to the threshold counts as a positive prediction.
    const std::uint64_t p = s >= threshold, l = *label++;
    predicted += p;
    positive += l;
    tp += p & l;
  }
  const std::uint64_t fp = predicted - tp, fn = positive - tp;
  // Returns {tp, tn, fp, fn}, with tn = n - predicted - fn. Example: scores {0.9, 0.2, 0.7},
  // labels {1, 1, 0}, threshold 0.5 give tp 1, fp 1, fn 1, tn 0.
  return {tp, scores.size() - predicted - fn, fp, fn};
}

// ---- basic reductions and stream statistics ---------------------------------------------------

double mean(std::span<const double> values) {
  if (values.empty()) throw ValueError{"values must be non-empty"};
  if (!all_finite(values)) throw ValueError{"values must be finite"};
  return seq_sum(values) / static_cast<double>(values.size());
}

double sum_f64(std::span<const double> values) {
  if (!all_finite(values)) throw ValueError{"values must be finite"};
  return seq_sum(values);
}

std::int64_t sum_i64(std::span<const std::int64_t> values) {
  // 128 bits hold any sum of fewer than 2^64 items exactly; only the total must fit.
  __int128 s = 0;
  for (std::int64_t v : values) s += v;
  if (s < std::numeric_limits<std::int64_t>::min() || s > std::numeric_limits<std::int64_t>::max())
    throw OverflowError{"sum overflows a 64-bit signed integer"};
  return static_cast<std::int64_t>(s);
}

double product_f64(std::span<const double> values) {
  if (!all_finite(values)) throw ValueError{"values must be finite"};
  double p = 1.0;
  // An empty list gives 1.0.
  for (double x : values) p *= x;
  return p;
}

double ema_update(std::optional<double> previous, double value, double alpha) {
  if (!std::isfinite(value)) throw ValueError{"value must be finite"};
  if (!(alpha > 0.0 && alpha <= 1.0)) throw ValueError{"alpha must be in (0, 1]"};
  // With no previous value, the first value seeds the average.
  if (!previous) return value;
  if (!std::isfinite(*previous)) throw ValueError{"previous must be finite when provided"};
  // Example: alpha 0.2, previous 10, value 20 gives 4 + 8 = 12.
  return value * alpha + *previous * (1.0 - alpha);
}

double trend_drop(std::span<const double> values) noexcept {
  const std::size_t n = values.size();
  if (n < 2) return 0.0;
  const double nf = static_cast<double>(n);
  const double my = seq_sum(values) / nf;
  const double n1 = nf - 1.0;
  const double mx = 0.5 * n1;
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i) - mx;
    num = d * (values[i] - my) + num;
    den = d * d + den;
  }
  // The least-squares slope against indices 0..n-1, negated and scaled by n - 1: the fitted drop
  // from first to last. Example: {3, 2, 1} gives num -2, den 2, slope -1, result 2. den > 0
  // whenever n >= 2.
  return n1 * ((-num) / den);
}

double percentile_rank(std::span<const double> values, double value) {
  if (!std::isfinite(value)) throw ValueError{"value must be finite"};
  // An empty list returns 1.0 before any finiteness check.
  if (values.empty()) return 1.0;
  if (!all_finite(values)) throw ValueError{"values must be finite"};
  std::uint64_t count = 0;
  // The count is inclusive. Example: values {1, 2, 3} with value 2 give 2/3.
  for (double v : values) count += v <= value ? 1 : 0;
  return static_cast<double>(count) / static_cast<double>(values.size());
}

}  // namespace lk::stats
