/*
 * Steps the sixteen Kuramoto phases by Euler-Maruyama inside prepare(), which works on local
 * copies of the phases and of the generator and leaves the advanced generator in rng_next_.
 * commit() is the only place rng_ takes that prepared generator; run() is prepare() followed at
 * once by commit(). Every state the stepper returns starts from from_phases(), and random_state()
 * uses its own generator, so it leaves the stepper's generator alone.
 */
#include "models/upde.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace lk::models {

UPDEState UPDEState::from_phases(std::vector<double> theta) {
  UPDEState s;
  s.dtheta_dt.assign(theta.size(), 0.0);
  // The order parameter is taken before the move below, while `theta` still holds the phases.
  s.r_global = order_parameter(theta);
  s.theta = std::move(theta);
  return s;
}

UPDEStepper::UPDEStepper(double dt, double field_pressure, double noise_amplitude, std::uint64_t seed)
    : knm_(build_knm_matrix()),
      sine_{},
      omega_(LAYER_OMEGA),
      dt_(dt),
      field_pressure_(field_pressure),
      noise_amplitude_(noise_amplitude),
      rng_(seed),
      rng_next_(rng_) {
  if (!std::isfinite(dt) || dt < 0.0) throw ValueError{"dt must be finite and >= 0"};
  if (!std::isfinite(field_pressure)) throw ValueError{"field_pressure must be finite"};
  if (!std::isfinite(noise_amplitude)) throw ValueError{"noise_amplitude must be finite"};
}

UPDEState UPDEStepper::run(std::vector<double> theta, std::uint64_t n_steps) {
  UPDEState state = prepare(std::move(theta), n_steps);
  commit();
  return state;
}

UPDEState UPDEStepper::prepare(std::vector<double> theta, std::uint64_t n_steps) {
  // Cleared first, so a throw further down leaves commit() with nothing to take, even if an
  // earlier prepare() had been waiting.
  pending_ = false;
  UPDEState state = UPDEState::from_phases(std::move(theta));
  // Zero steps returns the given phases unchecked, of any length, with pending_ false and the
  // generator untouched.
  if (n_steps == 0) return state;
  if (state.theta.size() != kLayers) throw ValueError{"theta length mismatch"};

  std::array<double, kLayers> cur;
  std::copy_n(state.theta.begin(), kLayers, cur.begin());
  std::array<double, kLayers> next;
  const double dt = dt_;
  const double fp = field_pressure_;
  const double noise = noise_amplitude_;
  double t = state.t;
  InterruptPoll poll(1024);
  // Draws go to this copy, so an interrupt from poll() leaves rng_ where the call found it.
  XorShift64 rng = rng_;
  for (std::uint64_t step = 0; step < n_steps; ++step) {
    poll();
    for (double x : cur) {
      // Before step 0 this tests the input; before later steps it tests the previous step's
      // result.
      if (!std::isfinite(x)) {
        // Keeps the draws of the steps that completed before throwing.
        rng_ = rng;
        throw ValueError{"input theta contains NaN or Inf"};
      }
    }
    // glibc's sin is odd bit for bit on finite arguments, and theta_i - theta_j is exactly
    // -(theta_j - theta_i), so each pair needs one evaluation. A difference that overflows has
    // the same NaN sine either way round, which negating would flip.
    for (std::size_t i = 0; i < kLayers; ++i) {
      sine_[i * kLayers + i] = 0.0;
      for (std::size_t j = i + 1; j < kLayers; ++j) {
        const double diff = cur[j] - cur[i];
        const double s = std::sin(diff);
        sine_[i * kLayers + j] = s;
        sine_[j * kLayers + i] = std::isfinite(diff) ? -s : std::sin(cur[i] - cur[j]);
      }
    }
    const double sq = std::sqrt(dt);
    for (std::size_t i = 0; i < kLayers; ++i) {
      double coupling = 0.0;
      // The diagonal term adds nothing, since sine_ holds 0.0 there.
      for (std::size_t j = 0; j < kLayers; ++j) coupling += knm_[i * kLayers + j] * sine_[i * kLayers + j];
      // One normal draw per layer per step, in layer order: sixteen draws a step.
      const double z = box_muller_normal(rng);
      const double d = std::cos(cur[i]) * fp + (coupling + omega_[i]);
      dtheta_dt_[i] = d;
      // Drift times dt plus noise times sqrt(dt); with dt 0.01 and noise 0.05 the noise term is z
      // * 0.005.
      next[i] = wrap_phase((d * dt + cur[i]) + z * (noise * sq));
    }
    // Every layer's new phase came from the old `cur`, so no layer sees another's update within a
    // step.
    cur = next;
    t = t + dt;
  }
  std::copy(cur.begin(), cur.end(), state.theta.begin());
  std::copy(dtheta_dt_.begin(), dtheta_dt_.end(), state.dtheta_dt.begin());
  state.t = t;
  state.r_global = order_parameter(state.theta);
  // The steps of this call only; t goes on from state.t, which from_phases sets to 0.
  state.step_count = n_steps;
  rng_next_ = rng;
  pending_ = true;
  return state;
}

void UPDEStepper::commit() noexcept {
  if (!pending_) return;
  pending_ = false;
  rng_ = rng_next_;
}

UPDEState UPDEStepper::random_state(std::uint64_t seed) {
  XorShift64 rng(seed);
  std::vector<double> theta(kLayers);
  for (double& x : theta) x = rng.next_f64() * kTwoPi;
  return UPDEState::from_phases(std::move(theta));
}

}  // namespace lk::models
