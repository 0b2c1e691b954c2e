/*
 * Tests for the SSGF cost helpers. decode_gram_softplus turns n(n-1)/2 latent values into a
 * symmetric, zero-diagonal weight matrix through a softplus with cutoffs. compute_costs scores
 * phases, weights, eigenpairs, p_h1 and an optional h into separate terms, then weights them with
 * kSsgfWeights into u_total. compute_du_dw and latent_gradient carry the gradient from the weights
 * back to the latents, so the data flows z → W → costs, and dU/dW → dU/dz.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "models/ssgf_costs.hpp"

namespace m = lk::models;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Pre-filling with -7 makes any entry the decoder fails to write show up.
std::vector<double> decode(const std::vector<double>& z, std::size_t n) {
  std::vector<double> w(n * n, -7.0);
  m::decode_gram_softplus(z, n, w);
  return w;
}

std::vector<double> identity(std::size_t n) {
  std::vector<double> id(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) id[i * n + i] = 1.0;
  return id;
}

// Passes the identity as both the eigenvector matrix and the target.
m::CostBreakdown costs(const std::vector<double>& theta, const std::vector<double>& w, std::size_t n, double p_h1,
                       const std::vector<double>& eigvals, std::optional<std::span<const double>> h = std::nullopt) {
  const auto id = identity(n);
  return m::compute_costs(theta, w, n, p_h1, eigvals, id, id, m::kSsgfWeights, h);
}

}  // namespace

TEST(Decoder, TinyGraphsAreAllZero) {
  EXPECT_TRUE(decode({}, 0).empty());
  EXPECT_EQ(decode({}, 1), std::vector<double>{0.0});
}

// softplus(0) = ln 2. The pairs fill the upper triangle row by row, and each is mirrored below the
// diagonal.
TEST(Decoder, PairsMirroredThroughSoftplus) {
  const double ln2 = 0.6931471805599453;
  EXPECT_EQ(decode({0, 0, 0}, 3), (std::vector<double>{0, ln2, ln2, ln2, 0, ln2, ln2, ln2, 0}));
  // Pair order: (0,1), (0,2), (1,2).
  const auto w = decode({25.0, -30.0, 20.0}, 3);
  EXPECT_EQ(w, (std::vector<double>{0, 25.0, 0.0, 25.0, 0, 20.000000002061153, 0.0, 20.000000002061153, 0}));
}

// Above 20 the value passes through unchanged and below -20 it becomes 0. At ±20 and between, the
// full softplus applies, e.g. softplus(-20) ≈ 2.06e-9.
TEST(Decoder, SoftplusCuts) {
  struct Case {
    double z, w;
  } cases[] = {{20.0, 20.000000002061153},
               {20.5, 20.5},
               {-20.0, 2.0611536900435727e-09},
               {-20.5, 0.0},
               {0.0, 0.6931471805599453}};
  for (const auto& c : cases) EXPECT_EQ(decode({c.z}, 2)[1], c.w) << c.z;
  EXPECT_TRUE(std::isnan(decode({kNaN}, 2)[1]));
}

TEST(Costs, EmptyAndShortPhases) {
  const auto w = decode({0.0}, 2);
  // No phases give c_micro 1. Fewer than 8 phases leave the node-7 term c8 at 0.
  const auto c = costs({}, w, 2, 0.0, {0.0, 1.0});
  EXPECT_EQ(c.c_micro, 1.0);
  EXPECT_EQ(c.c8, 0.0);
  EXPECT_EQ(costs(std::vector<double>(7, 0.3), w, 2, 0.0, {0.0, 1.0}).c8, 0.0);
  // Equal phases: R is 1 or a rounding above, clamped to 1.
  EXPECT_EQ(costs(std::vector<double>(5, 0.0), w, 2, 0.0, {0.0, 1.0}).c_micro, 0.0);
  EXPECT_TRUE(std::isnan(costs({kNaN, 0.0}, w, 2, 0.0, {0.0, 1.0}).c_micro));
}

// c8 = sin²(θ₇ - ψ) / λ₁, where ψ is the angle of the mean phasor.
TEST(Costs, PhaseOfNodeSeven) {
  std::vector<double> theta(8, 0.0);
  theta[7] = 1.0;
  const auto w = decode(std::vector<double>(28, 0.0), 8);
  // psi = atan2(sin 1 / 8, (7 + cos 1) / 8)
  double ss = 0.0, sc = 0.0;
  for (double t : theta) ss += std::sin(t), sc += std::cos(t);
  const double s = std::sin(1.0 - std::atan2(ss / 8.0, sc / 8.0));
  EXPECT_EQ(costs(theta, w, 8, 0.0, {0.0, 0.5}).c8, s * s / 0.5);
  // A zero or NaN λ₁ is floored to 1e-12, and with a single eigenvalue c8 is 0.
  EXPECT_EQ(costs(theta, w, 8, 0.0, {0.0, 0.0}).c8, s * s / 1e-12);
  EXPECT_EQ(costs(theta, w, 8, 0.0, {0.0, kNaN}).c8, s * s / 1e-12);
  EXPECT_EQ(costs(theta, w, 8, 0.0, {0.0}).c8, 0.0);
}

// c7 is the squared distance of column 1 from the target's column 1, (0,1,0): 0.5² + 0 + 0.25² =
// 0.3125.
TEST(Costs, FiedlerVectorAgainstTarget) {
  const std::size_t n = 3;
  std::vector<double> vecs = identity(n);
  vecs[0 * n + 1] = 0.5;  // column 1 = (0.5, 1, 0.25)
  vecs[2 * n + 1] = 0.25;
  const auto id = identity(n);
  const auto w = decode({0, 0, 0}, n);
  const auto c = m::compute_costs({}, w, n, 0.0, std::vector<double>{0, 1, 2}, vecs, id, m::kSsgfWeights, std::nullopt);
  EXPECT_EQ(c.c7, 0.25 + 0.0625);
  const auto one = m::compute_costs({}, decode({}, 1), 1, 0.0, std::vector<double>{0}, identity(1), identity(1),
                                    m::kSsgfWeights, std::nullopt);
  EXPECT_EQ(one.c7, 0.0);
}

// c9 = (mean of row 8 - 1)². With only 8 nodes there is no row 8, so c9 is 0.
TEST(Costs, NodeEightMeanWeight) {
  const auto w8 = decode(std::vector<double>(28, 1.0), 8);
  EXPECT_EQ(costs({}, w8, 8, 0.0, {0, 1}).c9, 0.0);
  const std::size_t n = 9;
  const auto w = decode(std::vector<double>(36, 0.0), n);
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s += w[8 * n + k];
  const double mean = s / 9.0;
  EXPECT_EQ(costs({}, w, n, 0.0, {0, 1}).c9, (mean - 1.0) * (mean - 1.0));
}

TEST(Costs, RegulariserTcboPgboAndTotal) {
  const auto w = decode({0.0}, 2);
  auto c = costs({}, w, 2, 0.5, {0.0, 0.0});
  // 0.01 times the sum of squared weights, plus an added constant of 1e7 for these inputs.
  EXPECT_EQ(c.regulariser, 0.01 * (-0.0 + 0.0 + 0.6931471805599453 * 0.6931471805599453 +
                                   0.6931471805599453 * 0.6931471805599453 + 0.0) +
                               10000000.0);
  // (0.72 - 0.5)² = 0.0484. Below 0.72, tcbo is this squared shortfall.
  EXPECT_EQ(c.tcbo, 0.04839999999999999);
  EXPECT_EQ(c.pgbo, 0.0);
  EXPECT_FALSE(std::signbit(c.pgbo));
  double u = 1.0 * c.c_micro + 0.5 * c.c7;
  u += 0.3 * c.c8;
  u += 0.2 * c.c9;
  u += 0.4 * c.c10;
  u += 0.1 * c.regulariser;
  u += 0.3 * c.tcbo;
  u += 0.05 * c.pgbo;
  EXPECT_EQ(bits(c.u_total), bits(u));

  // With a single eigenvalue and p_h1 = 0.72, the constant added to the regulariser is 0.1.
  EXPECT_EQ(costs({}, w, 2, 0.72, {0.0}).regulariser, 0.01 * (2 * 0.6931471805599453 * 0.6931471805599453) + 0.1);
  // tcbo is 0 at 0.72 and above, and also for a NaN p_h1.
  EXPECT_EQ(costs({}, w, 2, 0.72, {0.0}).tcbo, 0.0);
  EXPECT_EQ(costs({}, w, 2, 0.9, {0.0}).tcbo, 0.0);
  EXPECT_EQ(costs({}, w, 2, kNaN, {0.0}).tcbo, 0.0);

  const std::vector<double> empty, h{1.0, -2.0};
  // An absent h gives pgbo +0.0, but an empty h gives -0.0.
  const auto ce = costs({}, w, 2, 0.0, {0.0}, std::span<const double>(empty));
  EXPECT_EQ(ce.pgbo, 0.0);
  EXPECT_TRUE(std::signbit(ce.pgbo));
  // 0.01 · (1² + (-2)²) = 0.05.
  EXPECT_EQ(costs({}, w, 2, 0.0, {0.0}, std::span<const double>(h)).pgbo, 0.01 * 5.0);
}

// Below nine nodes, dU/dW is only the weight-energy slope (0.1 + 0.1) · 0.01. Each latent gradient
// is sigmoid(z) times the sum of both mirrored entries, with the sigmoid cut to 1 above 20 and to
// 0 below -20.
TEST(Gradient, OnlyWeightEnergyBelowNineNodes) {
  const std::size_t n = 4;
  std::vector<double> z{0.0, 1.0, -1.0, 21.0, -21.0, 3.0};
  const auto w = decode(z, n);
  std::vector<double> dudw(n * n, -1.0), g(z.size(), -1.0);
  m::compute_du_dw(w, n, m::kSsgfWeights, dudw);
  for (std::size_t i = 0; i < n * n; ++i) EXPECT_EQ(dudw[i], w[i] * ((0.1 + 0.1) * 0.01) + 0.0);
  m::latent_gradient(z, dudw, n, g);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j, ++k) {
      const double sig = z[k] > 20 ? 1.0 : z[k] < -20 ? 0.0 : 1.0 / (std::exp(-z[k]) + 1.0);
      EXPECT_EQ(g[k], sig * (dudw[i * n + j] + dudw[j * n + i]));
    }
  EXPECT_EQ(g[4], 0.0);  // below -20 a pair no longer moves
  // z = 21 passes through as w = 21, so the gradient is 2 · 21 · 0.002 = 0.084.
  EXPECT_EQ(g[3], 2 * (21.0 * 0.002));
}

// From ten nodes, the off-diagonal entries of row 8 and column 8 also get 0.2 · 2(mean - 1) / n.
// The diagonal entry (8,8) stays 0.
TEST(Gradient, NodeEightPulledTowardsMeanOne) {
  const std::size_t n = 10;
  const auto w = decode(std::vector<double>(45, 0.0), n);
  std::vector<double> dudw(n * n);
  m::compute_du_dw(w, n, m::kSsgfWeights, dudw);
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s += w[8 * n + k];
  const double g9 = ((s / 10.0 - 1.0) * 2.0 / 10.0) * 0.2;
  const double slope = (0.1 + 0.1) * 0.01;
  EXPECT_EQ(dudw[8 * n + 8], 0.0);
  EXPECT_EQ(dudw[8 * n + 3], w[8 * n + 3] * slope + g9);
  EXPECT_EQ(dudw[3 * n + 8], w[3 * n + 8] * slope + g9);
  EXPECT_EQ(dudw[2 * n + 3], w[2 * n + 3] * slope);
}
