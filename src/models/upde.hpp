// Stochastic Kuramoto stepper of the sixteen layers: natural frequencies, fixed coupling, an
// external field term and Gaussian noise, one Euler-Maruyama step at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "models/numerics.hpp"

namespace lk::models {

struct UPDEState {
  std::vector<double> theta;
  std::vector<double> dtheta_dt;
  double t = 0.0;
  double r_global = 0.0;
  std::uint64_t step_count = 0;

  // The phases as given (any length, any values), zero velocities, t 0, their order parameter.
  static UPDEState from_phases(std::vector<double> theta);
};

class UPDEStepper {
 public:
  // Throws lk::ValueError for a non-finite or negative dt, or a non-finite field_pressure or
  // noise_amplitude: none of them can give a finite step.
  UPDEStepper(double dt, double field_pressure, double noise_amplitude, std::uint64_t seed);

  // n_steps steps from `theta`: prepare(), then commit().
  UPDEState run(std::vector<double> theta, std::uint64_t n_steps);

  // The run, drawn from a copy of the generator that commit() takes: until then the stepper is
  // as it was, so that a caller can first make its own report of the run. Throws lk::ValueError
  // "theta length mismatch" or "input theta contains NaN or Inf" from a step, and the generator
  // keeps the draws of the steps that completed. Polls for an interrupt between steps and throws
  // lk::Interrupted with the generator where the call found it.
  UPDEState prepare(std::vector<double> theta, std::uint64_t n_steps);

  // Takes the draws of the last prepare(); nothing when none waits.
  void commit() noexcept;

  // Sixteen uniform phases in [0, 2pi) from a fresh generator seeded with `seed`.
  static UPDEState random_state(std::uint64_t seed);

  const XorShift64& rng() const noexcept { return rng_; }

 private:
  KnmMatrix knm_;
  KnmMatrix sine_;
  std::array<double, kLayers> omega_;
  std::array<double, kLayers> dtheta_dt_{};
  double dt_;
  double field_pressure_;
  double noise_amplitude_;
  XorShift64 rng_;
  XorShift64 rng_next_;  // where a prepared run left the generator
  bool pending_ = false;
};

}  // namespace lk::models
