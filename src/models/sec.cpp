/*
 * Evaluates a coherence functional V of a phase vector: a coupling term over at most sixteen
 * phases, a frequency mismatch against LAYER_OMEGA and an entropy gap from a smoothed phase
 * histogram. The sum is divided by v_norm_ and turned into a score. prepare() stages V in next_v_
 * and commit() makes it prev_v_, from which the next evaluation gets dv_dt. v_norm_ follows the
 * coupling matrix and is recomputed whenever the matrix is replaced.
 */
#include "models/sec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/unit.hpp"

namespace lk::models {

namespace {

constexpr double kBesselI0Of2 = 2.279585307296026;

bool all_finite(std::span<const double> xs) noexcept {
  for (double x : xs) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Smooths the phases into at least sixteen bins, each bin summing exp(2 cos(phi - theta)) over all
// phases. The result is log(bins) minus the Shannon entropy of the normalised bins: near 0 for
// evenly spread phases and positive when they cluster. It is then scaled by lambda_entropy.
double entropy_term(std::span<const double> theta, double lambda_entropy) {
  const std::size_t n = theta.size();
  if (n == 0) return 0.0;
  const std::size_t bins = std::max<std::size_t>(n, kLayers);
  const double norm = (kTwoPi * static_cast<double>(n)) * kBesselI0Of2;
  std::vector<double> density(bins);
  InterruptPoll poll;
  for (std::size_t b = 0; b < bins; ++b) {
    // Each bin costs n exponentials, so the poll is credited n per bin, bins * n in all.
    poll.add(n);
    const double phi = (static_cast<double>(b) / static_cast<double>(bins)) * kTwoPi;
    double sum = 0.0;
    for (double t : theta) sum += std::exp(2.0 * std::cos(phi - t));
    density[b] = sum / norm;
  }
  double total = -0.0;
  for (double d : density) total += d;
  // A near-zero total, for example from underflow, gives no entropy term.
  if (total < 1e-12) return 0.0;
  double h = 0.0;
  for (double d : density) {
    const double p = d / total;
    if (p > 1e-12) h = h - std::log(p) * p;
  }
  // Rounding can leave h just above log(bins); the gap is clamped at zero.
  const double gap = std::log(static_cast<double>(bins)) - h;
  return (gap > 0.0 ? gap : 0.0) * lambda_entropy;
}

}  // namespace

SECFunctional::SECFunctional(double lambda_omega, double lambda_entropy)
    : knm_(build_knm_matrix()), omega_(LAYER_OMEGA), lambda_omega_(lambda_omega), lambda_entropy_(lambda_entropy) {
  set_v_norm();
}

void SECFunctional::set_v_norm() noexcept {
  double s = -0.0;
  for (double k : knm_) s += k;
  // Each coupling term (1 - cos) * K is at most 2K, so 2 * sum(K) bounds the coupling term.
  v_norm_ = std::fmax(2.0 * s, 1e-12);  // a NaN sum gives the floor
}

SECResult SECFunctional::evaluate(std::span<const double> theta, std::optional<std::span<const double>> theta_prev,
                                  double dt) {
  const SECResult r = prepare(theta, theta_prev, dt);
  commit();
  return r;
}

SECResult SECFunctional::prepare(std::span<const double> theta, std::optional<std::span<const double>> theta_prev,
                                 double dt) {
  pending_ = false;
  // The checks run before any state is touched, and pending_ is already cleared.
  if (!all_finite(theta)) throw ValueError{"theta contains NaN or Inf"};
  if (theta_prev && !all_finite(*theta_prev)) throw ValueError{"theta_prev contains NaN or Inf"};
  const double step = std::fmax(dt, 1e-12);  // a NaN dt gives the floor

  SECResult r{};
  // knm_ is 16 x 16, so phases beyond the sixteenth count only in the entropy term and r_global.
  const std::size_t m = std::min(theta.size(), kLayers);
  // glibc's cos is even bit for bit and theta_j - theta_i is exactly -(theta_i - theta_j), so each
  // pair needs one evaluation; on the diagonal the difference is +0.0 (the phases are finite).
  std::array<double, kLayers * kLayers> cosines;
  for (std::size_t i = 0; i < m; ++i) {
    // Setting 1.0 makes each diagonal term (1 - cos) zero, whatever the matrix diagonal holds.
    cosines[i * kLayers + i] = 1.0;
    for (std::size_t j = i + 1; j < m; ++j) {
      const double c = std::cos(theta[i] - theta[j]);
      cosines[i * kLayers + j] = c;
      cosines[j * kLayers + i] = c;
    }
  }
  double coupling = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) coupling += (1.0 - cosines[i * kLayers + j]) * knm_[i * kLayers + j];
  }
  r.v_coupling = coupling;

  r.v_frequency = 0.0;
  if (theta_prev) {
    const std::size_t c = std::min({theta.size(), theta_prev->size(), kLayers});
    double sum = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
      // The phase change is not wrapped: the raw difference over the step is compared with each
      // layer's natural frequency.
      const double x = (theta[k] - (*theta_prev)[k]) / step - omega_[k];
      sum += x * x;
    }
    r.v_frequency = lambda_omega_ * sum;
  }

  r.v_entropy = entropy_term(theta, lambda_entropy_);

  double v = (r.v_coupling + r.v_frequency) + r.v_entropy;
  // A non-finite V is replaced by v_norm_, so its ratio to the norm is exactly 1.0.
  if (!std::isfinite(v)) v = v_norm_;
  r.v = v;
  r.v_normalised = clamp_unit(v / v_norm_);
  r.coherence_score = clamp_unit(1.0 - r.v_normalised);
  r.dv_dt = 0.0;
  // With no committed V yet, the first evaluation reports dv_dt as 0.0.
  if (prev_v_) {
    const double rate = (v - *prev_v_) / step;
    r.dv_dt = std::isfinite(rate) ? rate : 0.0;
  }
  r.r_global = order_parameter(theta);  // 0.0 for no phases
  next_v_ = v;
  pending_ = true;
  return r;
}

void SECFunctional::commit() noexcept {
  if (!pending_) return;
  pending_ = false;
  prev_v_ = next_v_;
}

void SECFunctional::update_coupling(std::span<const double> knm_flat) {
  if (knm_flat.size() != knm_.size()) {
    throw ValueError{"expected 256 elements, got " + std::to_string(knm_flat.size())};
  }
  std::copy(knm_flat.begin(), knm_flat.end(), knm_.begin());
  // The normalisation is recomputed so that it follows the new matrix.
  set_v_norm();
}

double SECFunctional::critical_coupling() const noexcept {
  double sum = -0.0;
  for (double w : omega_) sum += w;
  // Mean and population spread of the sixteen natural frequencies (0.0625 is 1/16); the result 2 /
  // (g0 * pi) grows linearly with sigma, and zero spread gives 0.0.
  const double mean = sum * 0.0625;
  double sq = -0.0;
  for (double w : omega_) sq += (w - mean) * (w - mean);
  const double sigma = std::sqrt(sq * 0.0625);
  if (sigma < 1e-12) return 0.0;
  const double g0 = 1.0 / (sigma * 2.5066282746310002);
  return 2.0 / (g0 * kPi);
}

}  // namespace lk::models
