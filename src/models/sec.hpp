// Lyapunov-style coherence functional of a phase configuration: a coupling term, a frequency
// term against the natural frequencies and an entropy term from a von Mises density of the
// phases, normalised by the coupling matrix and turned into a score in [0, 1].
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/numerics.hpp"

namespace lk::models {

struct SECResult {
  double v;
  double v_normalised;
  double r_global;
  double dv_dt;
  double coherence_score;
  double v_coupling;
  double v_frequency;
  double v_entropy;
};

class SECFunctional {
 public:
  SECFunctional(double lambda_omega, double lambda_entropy);

  // prepare(), then commit().
  SECResult evaluate(std::span<const double> theta, std::optional<std::span<const double>> theta_prev, double dt);

  // The evaluation, whose V becomes the previous one (for dv_dt) only on commit(): until then the
  // functional is as it was, so that a caller can first make its own report. Throws
  // lk::ValueError "theta contains NaN or Inf", then "theta_prev contains NaN or Inf", and
  // lk::Interrupted from the entropy term (quadratic in the phase count).
  SECResult prepare(std::span<const double> theta, std::optional<std::span<const double>> theta_prev, double dt);

  // Takes the V of the last prepare(); nothing when none waits.
  void commit() noexcept;

  // Exactly 256 values, row-major; else lk::ValueError and nothing changes.
  void update_coupling(std::span<const double> knm_flat);

  double critical_coupling() const noexcept;

  double v_norm() const noexcept { return v_norm_; }
  const KnmMatrix& knm() const noexcept { return knm_; }

 private:
  void set_v_norm() noexcept;

  std::optional<double> prev_v_;
  double next_v_ = 0.0;
  bool pending_ = false;
  KnmMatrix knm_;
  std::array<double, kLayers> omega_;
  double lambda_omega_;
  double lambda_entropy_;
  double v_norm_ = 0.0;
};

}  // namespace lk::models
