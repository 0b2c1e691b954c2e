#include "models/pgbo.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "models/numerics.hpp"

namespace lk::models {

namespace {

// n itself, once n * n is known to be a size that can be asked for; runs before any allocation.
std::uint64_t checked_n(std::uint64_t n) {
  std::uint64_t nn = 0;
  if (__builtin_mul_overflow(n, n, &nn)) throw ValueError{"n is too large: n * n overflows"};
  if (nn > std::vector<double>().max_size()) throw std::bad_alloc();
  return n;
}

// Tensors up to this many entries are written in one pass; larger ones are first summed without
// writing, polling for an interrupt, so that an interrupt never leaves h half-written.
constexpr std::uint64_t kOnePassEntries = std::uint64_t{1} << 20;

}  // namespace

PGBOEngine::PGBOEngine(std::uint64_t n, const PGBOConfig& config)
    : a_mu_(checked_n(n), 0.0), u_mu_(n, 0.0), h_munu_(n * n, 0.0), config_(config), n_(n), u_next_(n, 0.0) {}

void PGBOEngine::compute(std::span<const double> theta, double dt) {
  const std::size_t n = static_cast<std::size_t>(n_);
  theta_next_.assign(theta.begin(), theta.end());

  // 1. Velocity from the wrapped phase change.
  std::fill(u_next_.begin(), u_next_.end(), 0.0);
  if (has_prev_) {
    const std::size_t m = std::min({theta.size(), n, prev_theta_.size()});
    const double d = std::fmax(dt, 1e-12);
    for (std::size_t i = 0; i < m; ++i) u_next_[i] = wrap_phase_signed(theta[i] - prev_theta_[i]) / d;
  }
  // 2-3. Boundary shift.
  const double alpha = config_.alpha;
  for (std::size_t i = 0; i < n; ++i) u_next_[i] = u_next_[i] - a_mu_[i] * alpha;
  // 4. Soft cap.
  double sq = -0.0;
  for (std::size_t i = 0; i < n; ++i) sq += u_next_[i] * u_next_[i];
  const double norm = std::sqrt(sq);
  double u_norm = norm;
  if (norm > 1e-12) {
    const double f = 1.0 / (norm / config_.u_cap + 1.0);
    for (std::size_t i = 0; i < n; ++i) u_next_[i] *= f;
    u_norm = norm * f;
  }
  // 5-7. Tensor, trace, Frobenius norm.
  const double kappa = config_.kappa;
  const double* u = u_next_.data();
  double tr = -0.0;
  for (std::size_t i = 0; i < n; ++i) tr += (u[i] * kappa) * u[i];
  const bool traceless = config_.traceless;
  const double shift = tr / static_cast<double>(n_);
  const auto entry = [&](std::size_t i, std::size_t j) {
    const double h = (u[i] * kappa) * u[j];
    return (traceless && i == j) ? h - shift : h;
  };

  double frob_sq = -0.0;
  if (n_ * n_ <= kOnePassEntries) {
    double* h = h_munu_.data();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        const double v = entry(i, j);
        h[i * n + j] = v;
        frob_sq += v * v;
      }
    }
  } else {
    InterruptPoll poll;
    for (std::size_t i = 0; i < n; ++i) {
      poll.add(n);
      for (std::size_t j = 0; j < n; ++j) {
        const double v = entry(i, j);
        frob_sq += v * v;
      }
    }
    double* h = h_munu_.data();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) h[i * n + j] = entry(i, j);
    }
  }

  u_mu_.swap(u_next_);
  prev_theta_.swap(theta_next_);
  has_prev_ = true;
  u_norm_ = u_norm;
  h_trace_ = traceless ? 0.0 : tr;
  h_frob_ = std::sqrt(frob_sq);
}

void PGBOEngine::set_boundary_potential(std::span<const double> a_mu) noexcept {
  const std::size_t k = std::min(a_mu.size(), a_mu_.size());
  std::copy_n(a_mu.begin(), k, a_mu_.begin());
}

void PGBOEngine::reset() noexcept {
  std::fill(u_mu_.begin(), u_mu_.end(), 0.0);
  std::fill(h_munu_.begin(), h_munu_.end(), 0.0);
  std::fill(a_mu_.begin(), a_mu_.end(), 0.0);
  u_norm_ = 0.0;
  h_trace_ = 0.0;
  h_frob_ = 0.0;
  prev_theta_.clear();
  has_prev_ = false;
}

}  // namespace lk::models
