/*
 * Tests for L16Controller, which turns one step's inputs into an h_rec value, its trend, and
 * refusal and gate flags, while keeping windows of past PLV and h_rec values between calls. Each
 * test builds a controller with defaults and calls step several times, because the trend, refusal
 * and PLV average all depend on earlier steps. The expected values are compared with EXPECT_EQ, so
 * each one is bracketed to match an exact order of summation. The plain helper leaves out every
 * matrix, which reduces h_rec to (0.72 - p_h1) + (1 - r_global).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "models/l16.hpp"

using lk::models::L16Controller;
using lk::models::L16Costs;

namespace {

// Any PLV and h_rec window sizes can be given. The 0.5 and 1.5 here come back as lr_z_scale and
// tau_d_scale in a refusing result.
L16Controller defaults(std::uint64_t n = 16, std::uint64_t plv_window = 10, std::uint64_t h_rec_window = 5) {
  return L16Controller(n, 0.6, plv_window, h_rec_window, 0.5, 0.5, 1.5);
}

// A step without matrices, as Python makes it.
lk::models::L16StepResult plain(L16Controller& c, double r_global, double p_h1, double plv = 0.7, double dt = 0.01) {
  // Only r_global and the fourth L16Costs field matter. For example, p_h1 = 0.719 and r_global = 0
  // give h_rec = 0.001 + 1 = 1.001.
  return c.step({}, {}, 0, r_global, plv, dt, {}, 0, L16Costs{0, 0, 0, p_h1, 0});
}

}  // namespace

// h_rec = (0.72 - p_h1) + ((1 - r_global) + squared matrix distance + phase spread) + dt times the
// fifth cost field.
TEST(L16, MatrixTermIsSquaredDistanceAndPhaseSpread) {
  auto c = defaults(2);
  const std::vector<double> vecs{1.0, 0.5, 0.25, 1.0}, id{1, 0, 0, 1};
  const std::vector<double> theta{0.3, 1.1, 2.0};
  // Element-wise squared distance of vecs from the identity: the differences are 0, 0.5, 0.25 and
  // 0.
  const double m = ((0.0 + 0.0) + 0.25) + 0.0625;
  double ss = 0.0, sc = 0.0, qs = 0.0, qc = 0.0;
  for (double t : theta)
    ss += std::sin(t), sc += std::cos(t), qs += std::sin(t) * std::sin(t), qc += std::cos(t) * std::cos(t);
  // Population variances of sin and cos over the three phases. Their sum is the phase-spread part.
  const double vs = qs / 3.0 - (ss / 3.0) * (ss / 3.0), vc = qc / 3.0 - (sc / 3.0) * (sc / 3.0);
  const double t_b = 0.72 - 0.1, t_s = 1.0 - 0.4;
  auto r = c.step(theta, vecs, 2, 0.4, 0.7, 0.01, id, 2, L16Costs{0, 0, 0, 0.1, 3.0});
  // The fifth cost field, 3.0, adds 0.01 * 3.0 = 0.03.
  EXPECT_EQ(r.h_rec, t_b + ((t_s + m) + (vc + vs)) + 0.01 * 3.0);
  // Without theta the spread is dropped, but the matrix distance stays.
  r = c.step({}, vecs, 2, 0.4, 0.7, 0.01, id, 2, L16Costs{0, 0, 0, 0.1, 3.0});
  EXPECT_EQ(r.h_rec, t_b + (t_s + m) + 3.0 * 0.01);
  // A missing matrix (empty, or a zero row count) drops the whole term, theta and h_frob with it.
  r = c.step(theta, vecs, 2, 0.4, 0.7, 0.01, id, 0, L16Costs{0, 0, 0, 0.1, 3.0});
  EXPECT_EQ(r.h_rec, t_b + t_s);
  r = c.step(theta, {}, 2, 0.4, 0.7, 0.01, id, 2, L16Costs{0, 0, 0, 0.1, 3.0});
  EXPECT_EQ(r.h_rec, t_b + t_s);
}

TEST(L16, MatrixTermStaysInsideShortMatrices) {
  // Width min(len / rows, n), stride = width, indices past the shorter matrix skipped.
  auto c = defaults(3);
  // 7 / 2 rows is 3 in integer division, and min(3, n = 3) keeps a width of 3.
  const std::vector<double> vecs{1, 2, 3, 4, 5, 6, 7};  // 7 / 2 rows -> width 3
  const std::vector<double> target{0, 0, 0, 0, 0};      // limit 5
  // Indices 0..4 fall inside both matrices, and index 5 lies past the target's 5 entries. So m
  // sums 1² to 5².
  const double m = ((((1.0 + 4.0) + 9.0) + 16.0) + 25.0);
  auto r = c.step({}, vecs, 2, 1.0, 0.7, 0.01, target, 9, L16Costs{0, 0, 0, 0.72, 0});
  // p_h1 = 0.72 and r_global = 1 make both base parts zero, which leaves only m.
  EXPECT_EQ(r.h_rec, 0.0 + (0.0 + m) + 0.0);
  auto none = defaults(0);  // width 0: no term at all
  r = none.step({}, vecs, 2, 1.0, 0.7, 0.01, target, 2, L16Costs{0, 0, 0, 0.72, 0});
  EXPECT_EQ(r.h_rec, 0.0);
  auto huge = defaults(3);
  r = huge.step({}, vecs, std::numeric_limits<std::uint64_t>::max(), 1.0, 0.7, 0.01, target,
                std::numeric_limits<std::uint64_t>::max(), L16Costs{0, 0, 0, 0.72, 0});
  EXPECT_EQ(r.h_rec, 0.0);  // 7 / (2^64 - 1) rows of width 0
}

// With a strictly rising h_rec, refusal first appears at step window + 1, and at step 1 for window
// 0. Once it starts, it persists and carries the two scales. Windows of 100 or more never refuse
// within 150 steps.
TEST(L16, RefusalWindows) {
  struct Case {
    std::uint64_t window;
    int first_refusal;  // 1-based step of a strictly rising h_rec, 0 = never
  } cases[] = {{0, 1}, {1, 2}, {2, 3}, {5, 6}, {99, 100}, {100, 0}, {std::numeric_limits<std::uint64_t>::max(), 0}};
  for (const auto& cs : cases) {
    auto c = defaults(16, 10, cs.window);
    int first = 0;
    for (int s = 1; s <= 150; ++s) {
      const auto r = plain(c, 0.0, 0.72 - 0.001 * s);  // h_rec = 1 + 0.001 s, strictly rising
      if (r.refusal && !first) first = s;
      if (first) {
        EXPECT_TRUE(r.refusal);
        EXPECT_EQ(r.lr_z_scale, 0.5);
        EXPECT_EQ(r.tau_d_scale, 1.5);
      }
    }
    EXPECT_EQ(first, cs.first_refusal) << "window " << cs.window;
  }
}

// h_rec runs 1, 2, 3 at dt 0.01. That is a slope of 1 per step, or 100 per unit of time, and a
// positive trend is not Lyapunov-stable.
TEST(L16, TrendIsLeastSquaresSlope) {
  auto c = defaults();
  plain(c, 0.0, 0.72);
  plain(c, 0.0, -0.28);
  auto r = plain(c, 0.0, -1.28);
  EXPECT_EQ(r.h_rec, 3.0);
  EXPECT_EQ(r.dh_rec_dt, 100.0);
  EXPECT_FALSE(r.lyapunov_stable);
  r = plain(c, 0.0, -1.28, 0.7, std::numeric_limits<double>::quiet_NaN());  // NaN dt counts as 1e-12
  EXPECT_GT(r.dh_rec_dt, 1e11);
  // A window of 0 or 1 has no trend to fit, so the slope is 0 and the step counts as stable.
  for (std::uint64_t w : {0u, 1u}) {
    auto d = defaults(16, 10, w);
    plain(d, 0.0, 0.72);
    r = plain(d, 0.0, -0.28);
    EXPECT_EQ(r.dh_rec_dt, 0.0);
    EXPECT_TRUE(r.lyapunov_stable);
  }
}

// A PLV window of 0 keeps no values. The gate stays closed and the average is -0.0.
TEST(L16, PlvWindowZeroAndHuge) {
  auto closed = defaults(16, 0);
  auto r = plain(closed, 0.5, 0.0, 1.0);
  EXPECT_FALSE(r.gate_open);
  EXPECT_TRUE(std::signbit(r.avg_plv));
  EXPECT_FALSE(closed.plv_gate_open());
  auto wide = defaults(16, std::numeric_limits<std::uint64_t>::max());
  // 150 ones followed by 150 zeros, all kept, average to exactly 0.5.
  for (int i = 0; i < 300; ++i) r = plain(wide, 0.5, 0.0, i < 150 ? 1.0 : 0.0);
  EXPECT_EQ(r.avg_plv, 0.5);  // every value kept
}
