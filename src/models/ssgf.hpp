// The geometry engine: it learns the coupling graph W of n phase oscillators through a latent
// vector z. Each outer step decodes W from z, runs a short micro cycle of the oscillators under
// their frequencies, a fixed coupling K, the learned W and (optionally) the curvature tensor of a
// PGBO engine, takes the spectrum of W's normalised Laplacian and the cost functional, moves z
// one gradient step down, and lets an L16 controller slow the learning while its recovery
// measure keeps rising.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/interrupt.hpp"
#include "models/l16.hpp"
#include "models/numerics.hpp"
#include "models/pgbo.hpp"
#include "models/spectral.hpp"
#include "models/ssgf_costs.hpp"

namespace lk::models {

struct SsgfStepLog {
  std::uint64_t step;
  CostBreakdown costs;
  double r_global, fiedler_value, spectral_gap, h_rec, pgbo_u_norm, pgbo_h_frob, tcbo_p_h1;
  bool gate_open, refusal, w_valid, eigval_ordered, tcbo_gate_open;
};

struct AudioMapping {
  double r_global, entrainment_intensity, beat_hz, pulse_hz, spatial_angle_deg;
  std::string_view brainwave_band;
  double fiedler_stability, spectral_gap, geometry_density;
  bool l16_gate_open, l16_refusal;
  double tcbo_p_h1;
  bool tcbo_gate_open;
  double pgbo_u_norm, pgbo_h_frob;
  bool theurgic_mode;
  double healing_acceleration;
};

class SSGFEngine {
 public:
  // omega: n frequencies (LAYER_OMEGA when absent); k: n*n row-major coupling (the layer matrix
  // when absent). lk::ValueError for mismatched lengths, std::bad_alloc when the buffers cannot
  // be had, lk::Interrupted from the first decomposition of a very large graph.
  SSGFEngine(std::optional<std::vector<double>> omega, std::optional<std::vector<double>> k, std::uint64_t n,
             double lr_z, std::uint64_t n_micro, double noise_amp, bool pgbo_enabled, std::uint64_t seed);

  // One outer step: prepare(), then commit().
  SsgfStepLog outer_step();
  SsgfStepLog outer_step(InterruptPoll& poll);

  // The log of the next outer step, a step that only commit() takes: until then the engine is
  // exactly as it was, so that a caller can first make its own report. Interrupts are polled in
  // the micro cycle and the eigen-solver; lk::Interrupted (or std::bad_alloc) leaves the engine
  // as it was.
  SsgfStepLog prepare(InterruptPoll& poll);

  // Takes the step of the last prepare(); nothing when none waits.
  void commit() noexcept;

  // n_outer steps in place, each one whole: an interrupt keeps the steps completed before it.
  // std::bad_alloc before the first step when the logs cannot be held.
  std::vector<SsgfStepLog> run(std::uint64_t n_outer);

  AudioMapping audio_mapping() const;
  void set_tcbo_p_h1(double p_h1) noexcept { tcbo_p_h1_ = p_h1; }
  double r_global() const noexcept { return order_parameter(theta_); }
  std::uint64_t step_count() const noexcept { return step_count_; }

  // Read access for tests and the binding layer.
  std::uint64_t n() const noexcept { return n_; }
  std::span<const double> z() const noexcept { return z_; }
  std::span<const double> theta() const noexcept { return theta_; }
  std::span<const double> w() const noexcept { return w_; }
  std::span<const double> eigvals() const noexcept { return eigvals_; }
  std::span<const double> eigvecs() const noexcept { return eigvecs_; }

 private:
  void micro_step(std::span<double> theta, XorShift64& rng, std::span<const double> w,
                  std::optional<std::span<const double>> h, InterruptPoll& poll);
  double spectral_gap(std::span<const double> eigvals) const noexcept;

  // Settings.
  std::uint64_t n_;
  std::uint64_t n_micro_;
  double lr_z_;
  double noise_amp_;
  double pgbo_weight_;

  // Learned state and the last decomposition.
  std::vector<double> z_;
  std::vector<double> theta_;
  std::vector<double> w_;
  std::vector<double> target_;  // the identity
  std::vector<double> eigvals_;
  std::vector<double> eigvecs_;

  // The micro cycle's fixed inputs, its generator and scratch.
  std::vector<double> omega_;
  std::vector<double> k_;
  XorShift64 rng_;
  std::vector<double> dtheta_;
  std::vector<double> sin_diff_;

  SpectralBridge bridge_;
  L16Controller l16_;
  std::optional<PGBOEngine> pgbo_;
  double tcbo_p_h1_ = 0.0;
  std::uint64_t step_count_ = 0;

  // A step computes into these and commit() swaps them in.
  std::vector<double> w_next_;
  std::vector<double> theta_next_;
  std::vector<double> eigvals_next_;
  std::vector<double> eigvecs_next_;
  std::vector<double> z_next_;
  XorShift64 rng_next_{0};
  double kappa_next_ = 0.0;
  bool pending_ = false;
  std::vector<double> dudw_;
  std::vector<double> grad_;
};

}  // namespace lk::models
