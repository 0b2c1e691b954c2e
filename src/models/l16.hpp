// The L16 closure controller: from a per-step snapshot of the oscillator system it forms the
// recovery measure h_rec, keeps bounded histories of it and of the phase-locking value, opens or
// closes the PLV gate, refuses while h_rec keeps rising (scaling its user's learning rate, phase
// step and time constant), and runs four PI loops for the gains lambda7, lambda8, lambda10 and nu*.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lk::models {

struct PIState {
  double setpoint, kp, ki, integral, i_min, i_max, out_min, out_max, last_error;
};

// One PI update; a NaN measurement makes the integral NaN for good.
double pi_step(PIState& pi, double measurement, double dt) noexcept;

struct L16Costs {
  double c7, c8, c10, p_h1, h_frob;
};

struct L16StepResult {
  double lambda7, lambda8, lambda10, nu_star, h_rec, dh_rec_dt, avg_plv;
  double lr_z_scale, d_theta_scale, tau_d_scale;
  bool gate_open, refusal, lyapunov_stable;
};

class L16Controller {
 public:
  static constexpr std::size_t kHistory = 100;  // h_rec values kept

  L16Controller(std::uint64_t n, double plv_threshold, std::uint64_t plv_window, std::uint64_t h_rec_window,
                double refusal_lr_factor, double refusal_d_factor, double refusal_tau_factor);

  // eigvecs and target: flat row-major matrices of eig_dim and target_dim rows; empty (or a zero
  // row count) when there are none, and then theta and costs.h_frob do not count.
  // Throws nothing but std::bad_alloc, and that only before anything changed.
  L16StepResult step(std::span<const double> theta, std::span<const double> eigvecs, std::uint64_t eig_dim,
                     double r_global, double plv, double dt, std::span<const double> target, std::uint64_t target_dim,
                     const L16Costs& costs);

  // Makes room for the values the next step appends, so that the step itself allocates nothing.
  void reserve_step();

  // Mean PLV of the window above the threshold (false for an empty window or a NaN mean).
  bool plv_gate_open() const noexcept;

  double lr_z_scale() const noexcept { return lr_z_scale_; }
  bool refusal() const noexcept { return refusal_; }

 private:
  double plv_sum() const noexcept;
  // The steps of step(): h_rec from the snapshot (floored at 0.0); both histories appended and
  // cut back; the refusal decision, which sets the flag and scales when the history is long
  // enough to judge; the least-squares slope of the recent h_rec values per unit of time.
  double recovery_measure(std::span<const double> theta, std::span<const double> eigvecs, std::uint64_t eig_dim,
                          double r_global, std::span<const double> target, std::uint64_t target_dim,
                          const L16Costs& costs) const noexcept;
  void record(double h_rec, double plv) noexcept;
  bool decide_refusal() noexcept;
  double h_rec_trend(double dt) const noexcept;

  // The last kHistory h_rec values, oldest first from h_rec_start_ (a ring once full).
  double h_rec_at(std::size_t i) const noexcept { return h_rec_ring_[(h_rec_start_ + i) % kHistory]; }
  std::array<double, kHistory> h_rec_ring_{};
  std::size_t h_rec_start_ = 0, h_rec_len_ = 0;
  std::vector<double> plv_history_;
  double h_rec_ = 0.0;
  double lr_z_scale_ = 1.0, d_theta_scale_ = 1.0, tau_d_scale_ = 1.0;
  std::uint32_t refusal_count_ = 0;  // kept for the record; nothing reads it
  bool refusal_ = false;
  std::uint64_t n_;
  double plv_threshold_;
  std::uint64_t plv_window_, h_rec_window_;
  double refusal_lr_factor_, refusal_d_factor_, refusal_tau_factor_;
  PIState pi_lambda7_, pi_lambda8_, pi_lambda10_, pi_nu_star_;
};

}  // namespace lk::models
