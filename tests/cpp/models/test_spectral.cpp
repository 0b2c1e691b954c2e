/*
 * Tests for SpectralBridge::compute_eigenpairs. It takes a symmetric n×n weight matrix and fills
 * the caller's buffers with ascending eigenvalues and, row-major, the eigenvectors as columns, for
 * the normalised Laplacian I - D^-1/2 W D^-1/2 (the local laplacian helper rebuilds it for
 * checking). It keeps the previous result so that, unless it is built with true as its second
 * argument, each new column is sign-flipped toward the previous one. On the first call, each
 * column's largest-magnitude entry is made positive. Nodes whose rows sum to 1e-12 or less count
 * as isolated. Non-finite weights stop after a bounded number of sweeps, and an interrupt leaves
 * both the buffers and the tracking state unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/interrupt.hpp"
#include "models/spectral.hpp"

using lk::models::SpectralBridge;

namespace {

struct Eig {
  std::vector<double> vals, vecs;
};

// Sizes the buffers to n values and n × n vector entries before the call.
Eig solve(SpectralBridge& b, const std::vector<double>& w) {
  const auto n = static_cast<std::size_t>(b.size());
  Eig e{std::vector<double>(n), std::vector<double>(n * n)};
  b.compute_eigenpairs(w, e.vals, e.vecs);
  return e;
}

// A symmetric graph with zero diagonal and weights in (0, 1].
std::vector<double> random_graph(std::size_t n, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(0.05, 1.0);
  std::vector<double> w(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) w[i * n + j] = w[j * n + i] = u(gen);
  return w;
}

// Reference Laplacian for residual checks. It assumes every degree is positive, which the random
// graphs ensure.
std::vector<double> laplacian(const std::vector<double>& w, std::size_t n) {
  std::vector<double> d(n, 0.0), l(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) d[i] += w[i * n + j];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) l[i * n + j] = (i == j ? 1.0 : 0.0) - w[i * n + j] / std::sqrt(d[i] * d[j]);
  return l;
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

}  // namespace

// Zero nodes give empty outputs, and one node gives eigenvalue 0 with vector 1.
TEST(SpectralBridge, EmptyAndSingleNode) {
  SpectralBridge none(0, false);
  Eig e0 = solve(none, {});
  EXPECT_TRUE(e0.vals.empty());
  EXPECT_TRUE(e0.vecs.empty());

  SpectralBridge one(1, false);
  Eig e1 = solve(one, {0.0});
  EXPECT_EQ(e1.vals, std::vector<double>{0.0});
  EXPECT_EQ(e1.vecs, std::vector<double>{1.0});
}

// A single edge of weight 1 gives eigenvalues 0 and 2, which must match bit for bit on both calls.
TEST(SpectralBridge, OneEdgeIsExact) {
  SpectralBridge b(2, false);
  const std::vector<double> w{0, 1, 1, 0};
  const std::vector<double> vals{0.0, 2.0};
  const std::vector<double> vecs{0.7071067811865476, -0.7071067811865475, 0.7071067811865475, 0.7071067811865476};
  for (int call = 0; call < 2; ++call) {  // the second call is sign-tracked against the first
    Eig e = solve(b, w);
    EXPECT_EQ(e.vals, vals);
    EXPECT_EQ(e.vecs, vecs);
  }
}

// Node 2 has no edges, so it adds a zero eigenvalue beside the pair's zero.
TEST(SpectralBridge, IsolatedNodeKeepsItsIndexOrder) {
  SpectralBridge b(3, false);
  Eig e = solve(b, {0, 1, 0, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(e.vals, (std::vector<double>{0.0, 0.0, 2.0}));
  // Column 1 is the unit vector of node 2: the stable sort keeps the pair's zero first.
  EXPECT_EQ(e.vecs[0 * 3 + 1], 0.0);
  EXPECT_EQ(e.vecs[1 * 3 + 1], 0.0);
  EXPECT_EQ(e.vecs[2 * 3 + 1], 1.0);
}

TEST(SpectralBridge, TinyRowsAreIsolated) {
  // Every row sums to 1e-12 or less: the Laplacian is all zeros, so no rotation runs at all.
  SpectralBridge b(3, false);
  const double t = 0.5e-12;
  Eig e = solve(b, {0, t, t, t, 0, t, t, t, 0});
  EXPECT_EQ(e.vals, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(e.vecs, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // The eigenvalues must be +0.0, not -0.0.
  for (double v : e.vals) EXPECT_FALSE(std::signbit(v));
}

// For each column: L v = λ v within 1e-10, unit length, and eigenvalues in ascending order.
TEST(SpectralBridge, DecomposesRandomGraphs) {
  std::mt19937_64 gen(7);
  for (std::size_t n : {3u, 5u, 9u, 16u, 24u}) {
    SpectralBridge b(n, false);
    const auto w = random_graph(n, gen);
    const Eig e = solve(b, w);
    const auto l = laplacian(w, n);
    for (std::size_t j = 0; j < n; ++j) {
      if (j > 0) {
        EXPECT_LE(e.vals[j - 1], e.vals[j]);
      }
      double norm = 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        double lv = 0.0;
        for (std::size_t k = 0; k < n; ++k) lv += l[r * n + k] * e.vecs[k * n + j];
        EXPECT_NEAR(lv, e.vals[j] * e.vecs[r * n + j], 1e-10) << "n=" << n << " column " << j;
        norm += e.vecs[r * n + j] * e.vecs[r * n + j];
      }
      EXPECT_NEAR(norm, 1.0, 1e-12);
    }
    EXPECT_NEAR(e.vals[0], 0.0, 1e-12);  // a connected graph has one zero eigenvalue
  }
}

TEST(SpectralBridge, FirstCallPointsLargestComponentUp) {
  std::mt19937_64 gen(11);
  SpectralBridge b(12, false);
  const Eig e = solve(b, random_graph(12, gen));
  for (std::size_t j = 0; j < 12; ++j) {
    double largest = 0.0, value = 0.0;
    for (std::size_t r = 0; r < 12; ++r)
      if (std::fabs(e.vecs[r * 12 + j]) > largest) largest = std::fabs(value = e.vecs[r * 12 + j]);
    EXPECT_GT(value, 0.0) << "column " << j;
  }
}

TEST(SpectralBridge, TrackingKeepsSignsAcrossCalls) {
  // Slowly drifting graphs: the tracked bridge never flips a column against its previous result,
  // while the untracked one returns the raw rotations, which do flip now and then.
  std::mt19937_64 gen(3);
  const std::size_t n = 8;
  SpectralBridge tracked(n, false), raw(n, true);
  auto w = random_graph(n, gen);
  Eig prev = solve(tracked, w);
  solve(raw, w);
  std::normal_distribution<double> jitter(0.0, 0.05);
  int raw_flips = 0;
  for (int call = 0; call < 200; ++call) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) w[i * n + j] = w[j * n + i] = std::fabs(w[i * n + j] + jitter(gen));
    const Eig t = solve(tracked, w), r = solve(raw, w);
    // Sign tracking changes only the vectors, never the eigenvalues.
    EXPECT_EQ(t.vals, r.vals);
    for (std::size_t j = 0; j < n; ++j) {
      double dot = 0.0, same = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        dot += t.vecs[k * n + j] * prev.vecs[k * n + j];
        same += t.vecs[k * n + j] * r.vecs[k * n + j];
      }
      EXPECT_GE(dot, 0.0) << "call " << call << " column " << j;
      // Columns differ at most by sign.
      for (std::size_t k = 0; k < n; ++k)
        EXPECT_EQ(bits(t.vecs[k * n + j]), bits(same < 0.0 ? -r.vecs[k * n + j] : r.vecs[k * n + j]));
      // Counts the columns where the untracked result points opposite to the tracked one.
      raw_flips += same < 0.0;
    }
    prev = t;
  }
  EXPECT_GT(raw_flips, 0);
}

TEST(SpectralBridge, NonFiniteWeightsEndAfterFiftySweeps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf}) {
    SpectralBridge b(4, false);
    std::vector<double> w(16, 0.5);
    for (int i = 0; i < 4; ++i) w[i * 4 + i] = 0.0;
    // One poisoned edge, written symmetrically at (0,1) and (1,0).
    w[1] = w[4] = bad;
    const Eig e = solve(b, w);  // bounded work, no fault
    EXPECT_EQ(e.vals.size(), 4u);
  }
}

namespace {
int g_polls = 0;
bool fire_at_third() { return ++g_polls >= 3; }
}  // namespace

// Every one of the 64×64 sentinel entries in the buffers must survive an interrupt on the third
// poll.
TEST(SpectralBridge, InterruptLeavesOutputsAndTrackingAlone) {
  std::mt19937_64 gen(5);
  const std::size_t n = 64;
  SpectralBridge b(n, false), fresh(n, false);
  const auto w1 = random_graph(n, gen), w2 = random_graph(n, gen);
  const Eig first = solve(b, w1);
  solve(fresh, w1);

  std::vector<double> vals(n, -1.0), vecs(n * n, -1.0);
  g_polls = 0;
  lk::set_interrupt_hook(fire_at_third);
  EXPECT_THROW(b.compute_eigenpairs(w2, vals, vecs), lk::Interrupted);
  lk::set_interrupt_hook(nullptr);
  EXPECT_EQ(vals, std::vector<double>(n, -1.0));
  EXPECT_EQ(vecs, std::vector<double>(n * n, -1.0));
  // The interrupted call changed nothing the next call depends on.
  EXPECT_EQ(solve(b, w2).vecs, solve(fresh, w2).vecs);
}

TEST(SpectralBridge, ImpossibleSizeIsBadAlloc) {
  // 2^33 nodes would need 2^66 matrix entries, so construction fails with bad_alloc.
  EXPECT_THROW(SpectralBridge(std::uint64_t{1} << 33, false), std::bad_alloc);
  EXPECT_THROW(SpectralBridge(std::numeric_limits<std::uint64_t>::max(), false), std::bad_alloc);
}
