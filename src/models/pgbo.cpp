/*
 * Turns successive phase vectors into a capped velocity field u and the tensor h, with a double
 * buffer. prepare() writes the candidate step into next_ and copies theta into theta_next_;
 * commit() swaps both into now_ and prev_theta_. The first step after construction or reset has no
 * previous phases, so its velocity is only the boundary shift.
 */
#include "models/pgbo.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "models/numerics.hpp"

namespace lk::models {

namespace {

// n itself, once n * n is known to be a size that can be asked for; runs before any allocation.
std::uint64_t checked_n(std::uint64_t n) {
  std::uint64_t nn = 0;
  // The unsigned product is checked for a 64-bit wrap before the size test, so an impossible size
  // gets its own error.
  if (__builtin_mul_overflow(n, n, &nn)) throw ValueError{"n is too large: n * n overflows"};
  if (nn > std::vector<double>().max_size()) throw std::bad_alloc();
  return n;
}

}  // namespace

// a_mu_ is the first member, so checked_n runs before any buffer is allocated.
PGBOEngine::PGBOEngine(std::uint64_t n, const PGBOConfig& config) : a_mu_(checked_n(n), 0.0), config_(config), n_(n) {
  now_.u_mu.assign(n, 0.0);
  now_.h_munu.assign(n * n, 0.0);
  next_.u_mu.assign(n, 0.0);
  next_.h_munu.assign(n * n, 0.0);
}

void PGBOEngine::compute(std::span<const double> theta, double dt) {
  prepare(theta, dt);
  commit();
}

const PGBOStep& PGBOEngine::prepare(std::span<const double> theta, double dt) {
  const std::size_t n = static_cast<std::size_t>(n_);
  // Cleared first, so that an interrupt or a failed copy leaves no half-written step to commit.
  pending_ = false;
  theta_next_.assign(theta.begin(), theta.end());
  double* u = next_.u_mu.data();

  // 1. Velocity from the wrapped phase change.
  std::fill_n(u, n, 0.0);
  if (has_prev_) {
    const std::size_t m = std::min({theta.size(), n, prev_theta_.size()});
    const double d = std::fmax(dt, 1e-12);
    // Wrapping makes a jump from 6.2 to 0.1 count as about +0.183 per unit dt rather than -6.1.
    for (std::size_t i = 0; i < m; ++i) u[i] = wrap_phase_signed(theta[i] - prev_theta_[i]) / d;
  }
  // 2-3. Boundary shift.
  const double alpha = config_.alpha;
  for (std::size_t i = 0; i < n; ++i) u[i] = u[i] - a_mu_[i] * alpha;
  // 4. Soft cap.
  double sq = -0.0;
  for (std::size_t i = 0; i < n; ++i) sq += u[i] * u[i];
  const double norm = std::sqrt(sq);
  double u_norm = norm;
  if (norm > 1e-12) {
    // The cap maps |u| to norm * cap / (norm + cap), always below u_cap; for norm 10 and cap 10, f
    // is 0.5 and u_norm is 5.
    const double f = 1.0 / (norm / config_.u_cap + 1.0);
    for (std::size_t i = 0; i < n; ++i) u[i] *= f;
    u_norm = norm * f;
  }
  // 5-7. Tensor, trace, Frobenius norm.
  const double kappa = config_.kappa;
  double tr = -0.0;
  for (std::size_t i = 0; i < n; ++i) tr += (u[i] * kappa) * u[i];
  const bool traceless = config_.traceless;
  // Subtracting trace / n from each diagonal entry makes the trace zero in traceless mode, which
  // is why h_trace is then reported as 0.0.
  const double shift = tr / static_cast<double>(n_);
  double* h = next_.h_munu.data();
  double frob_sq = -0.0;
  InterruptPoll poll;
  for (std::size_t i = 0; i < n; ++i) {
    // One poll per row, credited with the n entries the row costs; a throw here leaves now_
    // untouched.
    poll.add(n);
    for (std::size_t j = 0; j < n; ++j) {
      double v = (u[i] * kappa) * u[j];
      if (traceless && i == j) v = v - shift;
      h[i * n + j] = v;
      frob_sq += v * v;
    }
  }

  next_.u_norm = u_norm;
  next_.h_trace = traceless ? 0.0 : tr;
  next_.h_frob = std::sqrt(frob_sq);
  pending_ = true;
  return next_;
}

void PGBOEngine::commit() noexcept {
  if (!pending_) return;
  pending_ = false;
  // Swapping instead of copying keeps both buffers at their sizes, so a step allocates nothing.
  std::swap(now_, next_);
  prev_theta_.swap(theta_next_);
  has_prev_ = true;
}

void PGBOEngine::set_boundary_potential(std::span<const double> a_mu) noexcept {
  const std::size_t k = std::min(a_mu.size(), a_mu_.size());
  std::copy_n(a_mu.begin(), k, a_mu_.begin());
}

void PGBOEngine::reset() noexcept {
  std::fill(now_.u_mu.begin(), now_.u_mu.end(), 0.0);
  std::fill(now_.h_munu.begin(), now_.h_munu.end(), 0.0);
  std::fill(a_mu_.begin(), a_mu_.end(), 0.0);
  now_.u_norm = 0.0;
  now_.h_trace = 0.0;
  now_.h_frob = 0.0;
  // Without previous phases, the next step's velocity is zero before the boundary shift.
  prev_theta_.clear();
  has_prev_ = false;
  pending_ = false;
}

}  // namespace lk::models
