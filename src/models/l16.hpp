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

  // prepare(), then commit().
  L16StepResult step(std::span<const double> theta, std::span<const double> eigvecs, std::uint64_t eig_dim,
                     double r_global, double plv, double dt, std::span<const double> target, std::uint64_t target_dim,
                     const L16Costs& costs);

  // The step, taken only by commit(): until then the controller is as it was, so that a caller
  // can first make its own report. eigvecs and target: flat row-major matrices of eig_dim and
  // target_dim rows; empty (or a zero row count) when there are none, and then theta and
  // costs.h_frob do not count. Throws nothing but std::bad_alloc.
  L16StepResult prepare(std::span<const double> theta, std::span<const double> eigvecs, std::uint64_t eig_dim,
                        double r_global, double plv, double dt, std::span<const double> target,
                        std::uint64_t target_dim, const L16Costs& costs);

  // Takes the step of the last prepare(); nothing when none waits.
  void commit() noexcept;

  // Makes room for the values the next step appends, so that prepare() allocates nothing.
  void reserve_step();

  // Mean PLV of the window above the threshold (false for an empty window or a NaN mean).
  bool plv_gate_open() const noexcept;

  double lr_z_scale() const noexcept { return now().lr_z_scale; }
  bool refusal() const noexcept { return now().refusal; }

 private:
  // Everything a step changes, but for the h_rec values themselves (h_rec_ring_).
  struct State {
    std::size_t h_rec_start = 0, h_rec_len = 0;
    std::vector<double> plv_history;
    double h_rec = 0.0;
    double lr_z_scale = 1.0, d_theta_scale = 1.0, tau_d_scale = 1.0;
    std::uint32_t refusal_count = 0;  // kept for the record; nothing reads it
    bool refusal = false;
    PIState pi_lambda7{}, pi_lambda8{}, pi_lambda10{}, pi_nu_star{};

    double plv_sum() const noexcept;
  };

  // The last kHistory h_rec values of a state, oldest first from its h_rec_start, in a ring of one
  // slot more: a step writes its value into the slot the state does not use.
  static constexpr std::size_t kRing = kHistory + 1;
  double h_rec_at(const State& s, std::size_t i) const noexcept { return h_rec_ring_[(s.h_rec_start + i) % kRing]; }

  // The steps of prepare(), on next(): h_rec from the snapshot (floored at 0.0); both histories
  // appended and cut back; the refusal decision, which sets the flag and scales when the history
  // is long enough to judge; the least-squares slope of the recent h_rec values per unit of time.
  double recovery_measure(std::span<const double> theta, std::span<const double> eigvecs, std::uint64_t eig_dim,
                          double r_global, std::span<const double> target, std::uint64_t target_dim,
                          const L16Costs& costs) const noexcept;
  void record(double h_rec, double plv) noexcept;
  bool decide_refusal() noexcept;
  double h_rec_trend(double dt) const noexcept;

  // The state, and the prepared step: a copy of it that the step has changed, which commit()
  // makes the state.
  const State& now() const noexcept { return states_[current_]; }
  State& now() noexcept { return states_[current_]; }
  State& next() noexcept { return states_[current_ ^ 1u]; }
  const State& next() const noexcept { return states_[current_ ^ 1u]; }
  State states_[2];
  unsigned current_ = 0;
  std::array<double, kRing> h_rec_ring_{};
  bool pending_ = false;
  std::uint64_t n_;
  double plv_threshold_;
  std::uint64_t plv_window_, h_rec_window_;
  double refusal_lr_factor_, refusal_d_factor_, refusal_tau_factor_;
};

}  // namespace lk::models
