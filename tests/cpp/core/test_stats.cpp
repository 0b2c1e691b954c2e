/*
 * Checks the stats core: chunk-score aggregation with caller-given premise and hypothesis counts,
 * the argument checks of claim attribution, an exact int64 sum, the conformal quantile and the
 * trimmed-mean outer aggregation. Quantile and trimmed-mean results are compared bit for bit
 * against a stable sort by total order, where -0.0 precedes +0.0 and NaNs sort by sign. Both small
 * lists and lists large enough for the selection and radix paths are covered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "common/errors.hpp"
#include "core/stats.hpp"

namespace st = lk::stats;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Bit pattern of a double, so comparisons tell -0.0 from 0.0 and match NaN.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

}  // namespace

// Caller-given shapes far beyond the list: every index stays inside the data (run under ASan too).
struct ShapeCase {
  std::vector<double> scores;
  std::uint64_t n_prem, n_hyp;
  std::vector<double> per_hypothesis;
};

class ChunkShapes : public ::testing::TestWithParam<ShapeCase> {};

// Every inner aggregation must give the same columns. So must the confidence-weighted form, given
// the scores as their own confidences.
TEST_P(ChunkShapes, ReadOnlyThePresentIndexes) {
  const auto& c = GetParam();
  for (auto inner : {st::InnerAggregation::min, st::InnerAggregation::max, st::InnerAggregation::mean}) {
    const auto r = st::aggregate_chunk_scores(c.scores, c.n_prem, c.n_hyp, inner, st::OuterAggregation::mean);
    EXPECT_EQ(r.per_hypothesis, c.per_hypothesis);
    const auto w = st::aggregate_chunk_scores_confidence_weighted(c.scores, c.scores, c.n_prem, c.n_hyp, inner);
    EXPECT_EQ(w.per_hypothesis, c.per_hypothesis);
  }
}

// No column has more than one present value, so min, max and mean agree. A column with no score
// present gets 0.5, so one score over three hypotheses gives {0.25, 0.5, 0.5}.
INSTANTIATE_TEST_SUITE_P(Stats, ChunkShapes,
                         ::testing::Values(ShapeCase{{0.25}, kMax, 1, {0.25}},
                                           ShapeCase{{0.25, 0.75}, kMax, 2, {0.25, 0.75}},  // n_prem * n_hyp overflows
                                           ShapeCase{{0.25, 0.75, 0.5}, kMax / 2 + 1, 3, {0.25, 0.75, 0.5}},
                                           ShapeCase{{0.25}, 1, 3, {0.25, 0.5, 0.5}},
                                           ShapeCase{{0.25, 0.75}, 1, 4, {0.25, 0.75, 0.5, 0.5}}));

TEST(ChunkShapes, SingleColumnOfOneValuePerRow) {
  // n_hyp = 1 makes every entry a premise of column 0.
  const auto r = st::aggregate_chunk_scores(std::vector<double>{0.2, 0.8, 0.5}, kMax, 1, st::InnerAggregation::min,
                                            st::OuterAggregation::max);
  // The minimum of 0.2, 0.8 and 0.5 is 0.2, and the outer max of one column is that value.
  EXPECT_EQ(r.per_hypothesis, std::vector<double>{0.2});
}

TEST(ChunkShapes, ImpossibleHypothesisCountIsBadAlloc) {
  const std::vector<double> s{0.1, 0.2};
  // The result needs one entry per hypothesis. These counts cannot be allocated and must surface
  // as bad_alloc.
  for (std::uint64_t n_hyp : {kMax, kMax / 2, std::uint64_t{1} << 62}) {
    EXPECT_THROW(st::aggregate_chunk_scores(s, 1, n_hyp, st::InnerAggregation::max, st::OuterAggregation::max),
                 std::bad_alloc);
    EXPECT_THROW(st::aggregate_chunk_scores_confidence_weighted(s, s, 1, n_hyp, st::InnerAggregation::max),
                 std::bad_alloc);
  }
}

TEST(ClaimAttribution, ProductOverflowIsReportedBeforeTheLength) {
  try {
    // 2^32 * 2^32 = 2^64 wraps a uint64, so the product error comes first.
    st::reduce_claim_attribution(std::vector<double>{1.0}, std::uint64_t{1} << 32, std::uint64_t{1} << 32);
    FAIL();
  } catch (const lk::ValueError& e) {
    EXPECT_EQ(e.message, "n_claims * n_src overflow");
  }
  try {
    // 2^31 * 2^32 = 2^63 fits, so the length check runs and reports that count.
    st::reduce_claim_attribution(std::vector<double>{1.0}, std::uint64_t{1} << 31, std::uint64_t{1} << 32);
    FAIL();
  } catch (const lk::ValueError& e) {
    EXPECT_EQ(e.message, "flat_divergences length mismatch: expected 9223372036854775808, got 1");
  }
}

TEST(SumI64, OnlyTheExactTotalMustFit) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // Intermediate sums may leave the int64 range. lo + hi = -1, so {lo, lo, hi, hi, 1} totals -1.
  EXPECT_EQ(st::sum_i64(std::vector<std::int64_t>{hi, hi, -hi}), hi);
  EXPECT_EQ(st::sum_i64(std::vector<std::int64_t>{lo, lo, hi, hi, 1}), -1);
  EXPECT_EQ(st::sum_i64(std::vector<std::int64_t>{lo, -1, 1}), lo);
  // Throws only when the exact total itself is out of range.
  EXPECT_THROW(st::sum_i64(std::vector<std::int64_t>{hi, 1}), lk::OverflowError);
  EXPECT_THROW(st::sum_i64(std::vector<std::int64_t>{lo, -1}), lk::OverflowError);
  EXPECT_THROW(st::sum_i64(std::vector<std::int64_t>(3, hi)), lk::OverflowError);
}

// The quantile selects one element; it must be the element a stable total-order sort puts at k.
std::vector<double> sorted_by_total_order(std::vector<double> xs) {
  // Among equal values -0.0 precedes +0.0; all other ties keep input order.
  std::stable_sort(xs.begin(), xs.end(),
                   [](double a, double b) { return a == b ? std::signbit(a) && !std::signbit(b) : a < b; });
  return xs;
}

double expected_quantile(const std::vector<double>& xs, double cov) {
  const std::size_t n = xs.size();
  // k = ceil(cov * (n + 1)) - 1, clamped to [0, n - 1]. For n = 4, cov 0.5 gives ceil(2.5) - 1 =
  // 2, and cov 0.99 gives ceil(4.95) - 1 = 4, clamped to 3.
  auto k = static_cast<std::int64_t>(std::ceil(cov * static_cast<double>(n + 1))) - 1;
  k = std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(n) - 1);
  return sorted_by_total_order(xs)[static_cast<std::size_t>(k)];
}

TEST(ConformalQuantile, SmallListsMatchTheSortedCopy) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> pick(0, 4);
  // Lists of 1 to 17 values with duplicates, both zeros and a tiny value.
  const double pool[] = {0.0, -0.0, 1.5, 2.0, 1e-300};
  for (int round = 0; round < 200; ++round) {
    std::vector<double> xs(1 + round % 17);
    for (double& x : xs) x = pool[pick(rng)];
    for (double cov : {0.01, 0.3, 0.5, 0.77, 0.99})
      EXPECT_EQ(bits(st::conformal_quantile(xs, cov)), bits(expected_quantile(xs, cov)));
  }
}

// Large lists take the digit-by-digit selection: spread, clustered in one digit, differing only
// in the lowest bits (every digit round runs), all equal, and signed zeros.
TEST(ConformalQuantile, LargeListsMatchTheSortedCopy) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> low(0, 5000), coin(0, 1), expo(-1000, 1000);
  const std::size_t n = 70001;
  std::vector<std::vector<double>> inputs(5, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    inputs[0][i] = unit(rng);
    inputs[1][i] = 1.0 + unit(rng) * 1e-3;
    // Values lie within 5000 units in the last place of 1.0, so only low mantissa bits differ.
    inputs[2][i] = std::bit_cast<double>(bits(1.0) + static_cast<std::uint64_t>(low(rng)));
    inputs[3][i] = 0.25;
    // About half -0.0, a quarter +0.0, and the rest spread over a wide exponent range.
    inputs[4][i] = coin(rng) ? -0.0 : (coin(rng) ? 0.0 : std::ldexp(unit(rng), expo(rng)));
  }
  for (const auto& xs : inputs)
    for (double cov : {1e-9, 0.1, 0.5, 0.9, 0.999999, 1 - 1e-16})
      EXPECT_EQ(bits(st::conformal_quantile(xs, cov)), bits(expected_quantile(xs, cov))) << cov;
}

TEST(TrimmedMean, SortsSignedZerosAndNaNsByTotalOrder) {
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  const auto trimmed = [](std::vector<double> s) {
    // One premise, inner mean: each column's score is its value as is.
    return st::aggregate_chunk_scores(s, 1, s.size(), st::InnerAggregation::mean, st::OuterAggregation::trimmed_mean)
        .aggregate;
  };
  // A positive NaN sorts last and is trimmed away; a negative one sorts first and is kept.
  EXPECT_EQ(trimmed({qnan, 3.0, 1.0, 2.0}), 2.0);
  EXPECT_TRUE(std::isnan(trimmed({3.0, 1.0, -qnan, 2.0})));
  // -0.0 sorts before +0.0: k = 1 of two columns keeps -0.0.
  EXPECT_EQ(bits(trimmed({0.0, -0.0})), bits(-0.0));
  EXPECT_EQ(bits(trimmed({-0.0, 0.0})), bits(-0.0));
  // For four values k = 3 keeps -0.0, -0.0, 0.0, whose sum is +0.0.
  EXPECT_EQ(bits(trimmed({0.0, -0.0, 0.0, -0.0})), bits(0.0));
}

// Many hypotheses take the radix sort; the sum must still run over the total-order sort.
TEST(TrimmedMean, ManyHypothesesMatchTheSortedSum) {
  // For a negative double the arithmetic shift gives all ones, and flipping every bit but the sign
  // makes signed integer order run -NaN, -inf, ..., -0.0, +0.0, ..., +inf, +NaN.
  const auto total_key = [](double d) {
    const auto k = std::bit_cast<std::int64_t>(d);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
  };
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  // About one value in five comes from the variant's specials; +inf and +NaN sort into the
  // trimmed quarter, -NaN sorts first and poisons the sum.
  const std::vector<std::vector<double>> specials = {
      {}, {0.0, -0.0, 5e-324, -1e308}, {INFINITY, qnan, -0.0}, {-qnan, 0.0}};
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 19);
  for (std::size_t m : {2047u, 2048u, 5000u, 40001u}) {
    for (const auto& extra : specials) {
      std::vector<double> s(m);
      for (double& x : s) {
        const auto r = static_cast<std::size_t>(pick(rng));
        x = r < extra.size() ? extra[r] : unit(rng);
      }
      std::vector<double> sorted = s;
      std::stable_sort(sorted.begin(), sorted.end(), [&](double a, double b) { return total_key(a) < total_key(b); });
      // Kept count floor(0.75 * m): 1535 of 2047 and 1536 of 2048.
      const auto k = static_cast<std::size_t>(std::floor(static_cast<double>(m) * 0.75));
      // Starting at -0.0 keeps a sum of only negative zeros negative.
      double sum = -0.0;
      for (std::size_t i = 0; i < k; ++i) sum += sorted[i];
      const double want = sum / static_cast<double>(k);
      const double got =
          st::aggregate_chunk_scores(s, 1, m, st::InnerAggregation::mean, st::OuterAggregation::trimmed_mean).aggregate;
      // Only the -NaN variant yields NaN. +inf and +NaN are rare enough to land in the trimmed
      // quarter.
      EXPECT_EQ(std::isnan(want), extra.size() == 2);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got));
      else
        EXPECT_EQ(bits(got), bits(want)) << m << " " << extra.size();
    }
  }
}
