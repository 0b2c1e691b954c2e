/*
 * Builds one controller step into a working copy of the committed state and publishes it only on
 * commit. prepare() copies now() into next(), scores a recovery measure from costs, phase spread
 * and eigenvector distance, records it with the PLV sample, then decides refusal, fits a trend and
 * runs four PI loops. commit() flips current_ so next() becomes now(), and step() does both in
 * order. The recent recovery values live in one ring outside both states, read through each
 * state's own start and length.
 */
#include "models/l16.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "models/numerics.hpp"

namespace lk::models {

namespace {

// lo below, hi above, NaN passes through.
double clamp_keep_nan(double x, double lo, double hi) noexcept { return x < lo ? lo : (x > hi ? hi : x); }

// The two loop presets differ only in their first three values.
constexpr PIState kGainLoop{0.0, 0.3, 0.03, 0.0, -10.0, 10.0, 0.01, 10.0, 0.0};
constexpr PIState kCouplingLoop{0.5, 0.5, 0.05, 0.0, -10.0, 10.0, 0.01, 10.0, 0.0};

// Squared distance between the eigenvector matrix and its target, over the rows both have.
double matrix_distance(std::span<const double> eigvecs, std::uint64_t eig_dim, std::span<const double> target,
                       std::uint64_t target_dim, std::uint64_t n) noexcept {
  // Example: 12 eigenvector entries with eig_dim 3 and n 4 give width 4; a 6-entry target with
  // target_dim 2 gives 2 rows and limit 6, so indices 0..5 are summed.
  const std::uint64_t width = std::min<std::uint64_t>(eigvecs.size() / eig_dim, n);
  const std::uint64_t rows = std::min(eig_dim, target_dim);
  const std::uint64_t limit = std::min(eigvecs.size(), target.size());
  double m = 0.0;
  // Row l starts at l * width (the stride is the width, not the row count); indices at or past
  // the shorter matrix's end are skipped, and they only grow from there.
  for (std::uint64_t l = 0; l < rows && width != 0 && l * width < limit; ++l) {
    for (std::uint64_t v = 0; v < width; ++v) {
      const std::uint64_t idx = l * width + v;
      if (idx >= limit) break;
      const double d = eigvecs[idx] - target[idx];
      m += d * d;
    }
  }
  return m;
}

// var(cos theta) + var(sin theta), the spread of the phases on the circle; theta is not empty.
double phase_spread(std::span<const double> theta) noexcept {
  // The result equals 1 minus the squared mean resultant length: all phases equal give 0, and
  // phases 0 and pi give var(cos) 1 plus var(sin) 0, so 1.
  double s_sin = 0.0, s_cos = 0.0, q_sin = 0.0, q_cos = 0.0;
  for (double t : theta) {
    const double s = std::sin(t), c = std::cos(t);
    s_sin += s;
    s_cos += c;
    q_sin += s * s;
    q_cos += c * c;
  }
  const double count = static_cast<double>(theta.size());
  const double mean_sin = s_sin / count, mean_cos = s_cos / count;
  const double var_sin = q_sin / count - mean_sin * mean_sin;
  const double var_cos = q_cos / count - mean_cos * mean_cos;
  return var_cos + var_sin;
}

}  // namespace

double pi_step(PIState& pi, double measurement, double dt) noexcept {
  const double e = pi.setpoint - measurement;
  // The integral advances before the output uses it, and the error is stored even though the
  // output does not read it back.
  pi.integral = clamp_keep_nan(dt * e + pi.integral, pi.i_min, pi.i_max);
  pi.last_error = e;
  return clamp_keep_nan(pi.ki * pi.integral + pi.kp * e, pi.out_min, pi.out_max);
}

L16Controller::L16Controller(std::uint64_t n, double plv_threshold, std::uint64_t plv_window,
                             std::uint64_t h_rec_window, double refusal_lr_factor, double refusal_d_factor,
                             double refusal_tau_factor)
    : n_(n),
      plv_threshold_(plv_threshold),
      plv_window_(plv_window),
      h_rec_window_(h_rec_window),
      refusal_lr_factor_(refusal_lr_factor),
      refusal_d_factor_(refusal_d_factor),
      refusal_tau_factor_(refusal_tau_factor) {
  now().pi_lambda7 = kGainLoop;
  now().pi_lambda8 = kGainLoop;
  now().pi_lambda10 = kGainLoop;
  now().pi_nu_star = kCouplingLoop;
  // One slot beyond the window leaves room for the push_back in record() before trimming.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(plv_window, kHistory)) + 1;
  now().plv_history.reserve(room);
  next().plv_history.reserve(room);
}

void L16Controller::reserve_step() {
  // prepare() copies the history into next() and appends one value there.
  std::vector<double>& v = next().plv_history;
  const std::size_t size = now().plv_history.size();
  // Capacity strictly above now()'s size lets the copy and the one append fit without reallocating
  // mid-step.
  if (v.capacity() <= size) v.reserve(size < 8 ? 16 : size * 2);
}

double L16Controller::State::plv_sum() const noexcept {
  // Starting at -0.0 makes an empty history, or one holding only negative zeros, sum to -0.0
  // instead of +0.0.
  double s = -0.0;
  for (double p : plv_history) s += p;
  return s;
}

bool L16Controller::plv_gate_open() const noexcept {
  const std::size_t c = now().plv_history.size();
  // Reads the committed state, so a prepared but uncommitted step does not change it.
  return c > 0 && now().plv_sum() / static_cast<double>(c) > plv_threshold_;
}

double L16Controller::recovery_measure(std::span<const double> theta, std::span<const double> eigvecs,
                                       std::uint64_t eig_dim, double r_global, std::span<const double> target,
                                       std::uint64_t target_dim, const L16Costs& costs) const noexcept {
  const double shortfall = TCBO_TAU_H1 - costs.p_h1;
  const double t_b = shortfall > 0.0 ? shortfall : 0.0;
  const double t_s = 1.0 - clamp_keep_nan(r_global, 0.0, 1.0);

  double raw;
  if (eig_dim != 0 && target_dim != 0 && !eigvecs.empty() && !target.empty()) {
    const double m = matrix_distance(eigvecs, eig_dim, target, target_dim, n_);
    if (!theta.empty()) {
      // The groupings differ between branches and are kept as written, since regrouping
      // floating-point additions changes the rounding.
      raw = t_b + ((t_s + m) + phase_spread(theta)) + 0.01 * costs.h_frob;
    } else {
      raw = t_b + (t_s + m) + costs.h_frob * 0.01;
    }
  } else {
    raw = t_b + t_s;
  }
  // A NaN raw value also fails this test and comes back as 0.
  return raw > 0.0 ? raw : 0.0;
}

void L16Controller::record(double h_rec, double plv) noexcept {
  State& s = next();
  s.h_rec = h_rec;
  // Writes after the newest value; once h_rec_len reaches kHistory, the start advances so the
  // oldest value drops out.
  h_rec_ring_[(s.h_rec_start + s.h_rec_len) % kRing] = h_rec;
  if (s.h_rec_len < kHistory)
    ++s.h_rec_len;
  else
    s.h_rec_start = (s.h_rec_start + 1) % kRing;
  s.plv_history.push_back(plv);  // within the room reserve_step() made
  // Keeps only the newest plv_window_ samples; a window of 0 leaves the history empty.
  if (s.plv_history.size() > plv_window_)
    s.plv_history.erase(s.plv_history.begin(),
                        s.plv_history.begin() + static_cast<std::ptrdiff_t>(s.plv_history.size() - plv_window_));
}

bool L16Controller::decide_refusal() noexcept {
  State& s = next();
  const std::size_t len = s.h_rec_len;
  if (len <= h_rec_window_) return false;  // too short to judge: the flag and scales stay
  // A window of 0 or 1 has no pair to compare: that counts as rising.
  bool rising = true;
  // Checks the last h_rec_window_ values for a strict rise. Example: window 3 and length 5 compare
  // index 3 with 2 and 4 with 3; a NaN or an equal pair ends the run.
  for (std::size_t i = len - static_cast<std::size_t>(h_rec_window_) + 1; i < len; ++i) {
    if (!(h_rec_at(s, i) > h_rec_at(s, i - 1))) {
      rising = false;
      break;
    }
  }
  s.refusal = rising;
  if (rising) {
    ++s.refusal_count;
    s.lr_z_scale = refusal_lr_factor_;
    s.d_theta_scale = refusal_d_factor_;
    s.tau_d_scale = refusal_tau_factor_;
  } else {
    // Any non-rising verdict restores all three scales to 1.
    s.lr_z_scale = s.d_theta_scale = s.tau_d_scale = 1.0;
  }
  return rising;
}

double L16Controller::h_rec_trend(double dt) const noexcept {
  const State& s = next();
  const std::size_t len = s.h_rec_len;
  // With x running 0..m-1 and m at least 2, d is at least 1, so the guard below only catches
  // degenerate arithmetic.
  if (len < 2 || h_rec_window_ < 2) return 0.0;
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(h_rec_window_, len));
  double sxy = 0.0, sy = 0.0, sxx = 0.0, sx = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double x = static_cast<double>(i);
    const double y = h_rec_at(s, len - m + i);
    sxy += x * y;
    sy += y;
    sxx += x * x;
    sx += x;
  }
  const double md = static_cast<double>(m);
  const double d = md * sxx - sx * sx;
  if (std::fabs(d) < 1e-30) return 0.0;
  // The least-squares slope per sample, divided by dt. Example: values 1, 2, 3 give slope 1, so dt
  // 0.5 yields 2; dt at or below zero is floored to 1e-12.
  return ((md * sxy - sx * sy) / d) / std::fmax(dt, 1e-12);
}

L16StepResult L16Controller::step(std::span<const double> theta, std::span<const double> eigvecs, std::uint64_t eig_dim,
                                  double r_global, double plv, double dt, std::span<const double> target,
                                  std::uint64_t target_dim, const L16Costs& costs) {
  const L16StepResult r = prepare(theta, eigvecs, eig_dim, r_global, plv, dt, target, target_dim, costs);
  commit();
  return r;
}

L16StepResult L16Controller::prepare(std::span<const double> theta, std::span<const double> eigvecs,
                                     std::uint64_t eig_dim, double r_global, double plv, double dt,
                                     std::span<const double> target, std::uint64_t target_dim, const L16Costs& costs) {
  // Cleared first, so if reserve_step() throws, a later commit() cannot publish a half-built
  // state.
  pending_ = false;
  reserve_step();
  next() = now();  // within the room reserve_step() made
  State& s = next();
  const double h_rec = recovery_measure(theta, eigvecs, eig_dim, r_global, target, target_dim, costs);
  record(h_rec, plv);

  L16StepResult r{};
  const std::size_t count = s.plv_history.size();
  const double plv_total = s.plv_sum();
  // Uses the history after this step's sample is appended, unlike plv_gate_open(), which reads
  // now().
  r.gate_open = count > 0 && plv_total / static_cast<double>(count) > plv_threshold_;
  r.avg_plv = plv_total / static_cast<double>(std::max<std::size_t>(count, 1));

  r.refusal = decide_refusal();
  r.dh_rec_dt = h_rec_trend(dt);

  r.lambda7 = pi_step(s.pi_lambda7, costs.c7, dt);
  r.lambda8 = pi_step(s.pi_lambda8, costs.c8, dt);
  r.lambda10 = pi_step(s.pi_lambda10, costs.c10, dt);
  r.nu_star = pi_step(s.pi_nu_star, r_global, dt);
  // A NaN trend fails this test and counts as not stable.
  r.lyapunov_stable = r.dh_rec_dt <= 0.0;
  r.h_rec = h_rec;
  r.lr_z_scale = s.lr_z_scale;
  r.d_theta_scale = s.d_theta_scale;
  r.tau_d_scale = s.tau_d_scale;
  pending_ = true;
  return r;
}

void L16Controller::commit() noexcept {
  if (!pending_) return;
  pending_ = false;
  // Each prepare() allows one flip; a second commit() without a new prepare() does nothing.
  current_ ^= 1u;
}

}  // namespace lk::models
