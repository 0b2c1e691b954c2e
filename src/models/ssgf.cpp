/*
 * Runs the geometry engine's step in two phases. The constructor checks the lengths of omega and
 * k, then sizes every buffer once. It draws the start latent vector and phases from a generator of
 * its own and takes a first decomposition. prepare() decodes W from z and advances a copy of the
 * phases through n_micro_ micro steps. It then takes the spectrum, the costs and the latent
 * gradient, and gets prepared steps from the L16 controller and the optional PGBO engine, writing
 * only the *_next_ buffers and kappa_next_. commit() swaps these in and commits each part.
 * audio_mapping() derives its values from the committed phases, spectrum and weights.
 */
#include "models/ssgf.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "common/errors.hpp"

namespace lk::models {

namespace {

// The outer step length passed to the PGBO and L16 prepared steps; the micro cycle uses kMicroDt
// instead.
constexpr double kOuterDt = 0.01;
constexpr double kMicroDt = 0.001;
// The learned coupling W enters the phase velocity scaled by this gain, while K enters at full
// weight.
constexpr double kWGain = 0.1;
// Weight of the cos(theta_i) term that every node feels on its own phase.
constexpr double kFieldPressure = 0.05;
constexpr double kPgboWeight = 0.1;
// Converts the wrapped phase of node 6 from radians into degrees for spatial_angle_deg.
constexpr double kDegrees = 57.29577951308232;

// std::to_string has no 128-bit overload, so the n*n cell count is printed digit by digit. The
// do-while yields "0" for zero; 120 gives "0", then "20", then "120".
std::string decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// Throws std::bad_alloc both when n*n wraps 64 bits and when it exceeds what a vector of doubles
// can hold. This way no buffer is ever sized from a wrapped count.
std::size_t checked_square(std::uint64_t n) {
  std::uint64_t nn = 0;
  if (__builtin_mul_overflow(n, n, &nn) || nn > std::vector<double>().max_size()) throw std::bad_alloc();
  return static_cast<std::size_t>(nn);
}

// Unsigned n - k, stopping at 0.
constexpr std::uint64_t sat_sub(std::uint64_t n, std::uint64_t k) noexcept { return n > k ? n - k : 0; }

// A NaN x fails both comparisons and comes back unchanged instead of being forced to a bound.
double clamp_keep_nan(double x, double lo, double hi) noexcept { return x < lo ? lo : (x > hi ? hi : x); }

// Only reports; nothing here alters W. Entries must be finite and no more than 1e-12 below zero,
// the diagonal within 1e-12 of zero, and mirrored entries within 1e-12 of each other.
bool graph_is_valid(std::span<const double> w, std::size_t n) noexcept {
  for (double x : w)
    if (!std::isfinite(x) || x < -1e-12) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(w[i * n + i]) > 1e-12) return false;
    for (std::size_t j = i + 1; j < n; ++j)
      if (std::fabs(w[i * n + j] - w[j * n + i]) > 1e-12) return false;
  }
  return true;
}

// Fixed PGBO settings. The kappa here is only the start value, because commit() overwrites
// config().kappa after every step.
PGBOConfig pgbo_config() {
  PGBOConfig c;
  c.alpha = 0.5;
  c.kappa = 0.3;
  c.kappa_min = 0.0;
  c.kappa_max = 5.0;
  c.u_cap = 10.0;
  c.traceless = false;
  return c;
}

}  // namespace

SSGFEngine::SSGFEngine(std::optional<std::vector<double>> omega, std::optional<std::vector<double>> k, std::uint64_t n,
                       double lr_z, std::uint64_t n_micro, double noise_amp, bool pgbo_enabled, std::uint64_t seed)
    : n_(n),
      n_micro_(n_micro),
      lr_z_(lr_z),
      noise_amp_(noise_amp),
      pgbo_weight_(pgbo_enabled ? kPgboWeight : 0.0),
      rng_(seed + 1),  // wraps: 2^64 - 1 gives 0, which the generator replaces
      bridge_(0, false),
      l16_(n, 0.6, 10, 5, 0.5, 0.5, 1.5) {
  // Omega is checked before k, so a wrong omega length is reported even when k is wrong too.
  if (omega)
    omega_ = std::move(*omega);
  else
    omega_.assign(LAYER_OMEGA.begin(), LAYER_OMEGA.end());
  if (k) {
    k_ = std::move(*k);
  } else {
    const KnmMatrix knm = build_knm_matrix();
    k_.assign(knm.begin(), knm.end());
  }
  if (omega_.size() != n)
    throw ValueError{"omega length " + std::to_string(omega_.size()) + " != n=" + std::to_string(n)};
  // The square is taken in 128 bits because a 64-bit omega length squared can wrap and make a
  // wrong k length look right.
  const unsigned __int128 cells = static_cast<unsigned __int128>(omega_.size()) * omega_.size();
  if (k_.size() != cells) throw ValueError{"k length " + std::to_string(k_.size()) + " != n*n=" + decimal(cells)};

  // k holds n*n values, so every buffer below has a size that fits.
  const std::size_t nn = checked_square(n);
  const std::size_t ns = static_cast<std::size_t>(n);
  // One latent value per node pair i<j. With n=4 that is 6; n=0 or 1 gives no pairs and avoids n-1
  // wrapping.
  const std::size_t pairs = n < 2 ? 0 : static_cast<std::size_t>(n * (n - 1) / 2);
  z_.resize(pairs);
  theta_.resize(ns);
  w_.resize(nn);
  target_.assign(nn, 0.0);
  for (std::size_t i = 0; i < ns; ++i) target_[i * ns + i] = 1.0;
  eigvals_.resize(ns);
  eigvecs_.resize(nn);
  dtheta_.resize(ns);
  sin_diff_.resize(nn);
  // The bridge is built at full size only now, after both length checks, so a bad length throws
  // before its n*n buffers are allocated.
  bridge_ = SpectralBridge(n, false);
  if (pgbo_enabled) pgbo_.emplace(n, pgbo_config());
  w_next_.resize(nn);
  theta_next_.resize(ns);
  eigvals_next_.resize(ns);
  eigvecs_next_.resize(nn);
  dudw_.resize(nn);
  grad_.resize(pairs);
  z_next_.resize(pairs);
  l16_.reserve_step();

  // Seeded with seed while rng_ uses seed+1, so the start values and the micro-cycle noise are
  // drawn from differently seeded generators.
  XorShift64 init(seed);
  // Shifting by 0.5 centres the start latent values on zero.
  for (double& v : z_) v = init.next_f64() - 0.5;
  for (double& t : theta_) t = init.next_f64() * kTwoPi;

  // The first decomposition polls with the bridge's own counter, so a very large graph can throw
  // lk::Interrupted from the constructor.
  decode_gram_softplus(z_, n_, w_);
  bridge_.compute_eigenpairs(w_, eigvals_, eigvecs_);
}

void SSGFEngine::micro_step(std::span<double> theta, XorShift64& rng, std::span<const double> w,
                            std::optional<std::span<const double>> h, InterruptPoll& poll) {
  const std::size_t n = static_cast<std::size_t>(n_);
  double* sd = sin_diff_.data();
  // sin is odd in glibc bit for bit, and theta_i - theta_j is exactly -(theta_j - theta_i): half
  // the sines give the whole antisymmetric matrix.
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = theta[i];
    // The diagonal is computed as sin(ti - ti) rather than set to 0.0, so a non-finite phase gives
    // the same value a full n*n evaluation would.
    sd[i * n + i] = std::sin(ti - ti);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s = std::sin(theta[j] - ti);
      sd[i * n + j] = s;
      sd[j * n + i] = -s;
    }
    // Each row of sines counts as n units of work toward the interrupt poll.
    poll.add(n);
  }
  const double noise = std::sqrt(kMicroDt) * noise_amp_;
  const double* kk = k_.data();
  const double* ww = w.data();
  // The loop reads the phases only through sd and theta[i] and writes dtheta_. Every node
  // therefore sees the phases from before this micro step, and theta changes only in the final
  // loop.
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = sd + i * n;
    double ck = 0.0, cw = 0.0, ch = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      ck += kk[i * n + j] * row[j];
      cw += ww[i * n + j] * row[j];
    }
    if (h) {
      const double* hh = h->data();
      for (std::size_t j = 0; j < n; ++j) ch += hh[i * n + j] * row[j];
    }
    // One normal draw per node, in node order, so the generator advances n times per micro step.
    const double xi = box_muller_normal(rng);
    // The parentheses fix the order of the additions: K coupling plus frequency, then the W term,
    // then the PGBO term, the field pressure and the noise scaled by sqrt(dt).
    dtheta_[i] =
        ((pgbo_weight_ * ch + ((ck + omega_[i]) + kWGain * cw)) + kFieldPressure * std::cos(theta[i])) + xi * noise;
    poll.add(n);
  }
  // An explicit Euler step of length kMicroDt, followed by wrapping the phase.
  for (std::size_t i = 0; i < n; ++i) theta[i] = wrap_phase(dtheta_[i] * kMicroDt + theta[i]);
}

// The ratio of the second to the third smallest eigenvalue, e.g. 0.2 / 0.5 = 0.4. It is 0.0 with
// fewer than three nodes or when the third is below 1e-12.
double SSGFEngine::spectral_gap(std::span<const double> eigvals) const noexcept {
  // NaN is "not below" the floor and divides.
  return n_ > 2 && !(eigvals[2] < 1e-12) ? eigvals[1] / eigvals[2] : 0.0;
}

SsgfStepLog SSGFEngine::outer_step() {
  // A fresh poll for each call, so separate outer_step() calls share no interrupt count.
  InterruptPoll poll;
  return outer_step(poll);
}

SsgfStepLog SSGFEngine::outer_step(InterruptPoll& poll) {
  const SsgfStepLog log = prepare(poll);
  commit();
  return log;
}

SsgfStepLog SSGFEngine::prepare(InterruptPoll& poll) {
  // Cleared first, so a prepare() that throws partway leaves commit() with nothing to take.
  pending_ = false;
  const std::size_t n = static_cast<std::size_t>(n_);
  SsgfStepLog log{};
  log.step = step_count_;

  // The step works on the *_next_ buffers and the parts' prepared steps: the engine stays as it
  // was until commit().
  decode_gram_softplus(z_, n_, w_next_);
  log.w_valid = graph_is_valid(w_next_, n);

  std::optional<std::span<const double>> h;
  if (pgbo_) {
    // The PGBO step is prepared from the committed phases, before the micro cycle moves them.
    const PGBOStep& next = pgbo_->prepare(theta_, kOuterDt);
    log.pgbo_u_norm = next.u_norm;
    log.pgbo_h_frob = next.h_frob;
    h = next.h_munu;
  }

  std::copy(theta_.begin(), theta_.end(), theta_next_.begin());
  // The micro cycle draws from a copy, so a dropped or interrupted step does not advance rng_.
  rng_next_ = rng_;
  for (std::uint64_t s = 0; s < n_micro_; ++s) {
    micro_step(theta_next_, rng_next_, w_next_, h, poll);
    poll();  // a step of size 0 still counts
  }
  log.r_global = order_parameter(theta_next_);
  l16_.reserve_step();
  bridge_.prepare(w_next_, eigvals_next_, eigvecs_next_, &poll);

  // Nothing below polls.
  log.eigval_ordered = true;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    // The negated form also marks a NaN eigenvalue as out of order. The 1e-10 slack tolerates tiny
    // inversions.
    if (!(eigvals_next_[j + 1] + 1e-10 >= eigvals_next_[j])) {
      log.eigval_ordered = false;
      break;
    }
  }
  log.fiedler_value = n > 1 ? eigvals_next_[1] : 0.0;
  log.spectral_gap = spectral_gap(eigvals_next_);
  log.tcbo_p_h1 = tcbo_p_h1_;
  log.tcbo_gate_open = tcbo_p_h1_ > TCBO_TAU_H1;

  log.costs =
      compute_costs(theta_next_, w_next_, n_, tcbo_p_h1_, eigvals_next_, eigvecs_next_, target_, kSsgfWeights, h);

  // The gradient comes from W decoded from the current z_, and z_next_ is one plain descent step
  // from z_.
  compute_du_dw(w_next_, n_, kSsgfWeights, dudw_);
  latent_gradient(z_, dudw_, n_, grad_);
  // The scale is the one the controller chose at the previous step.
  const double rate = lr_z_ * l16_.lr_z_scale();
  for (std::size_t k = 0; k < z_.size(); ++k) z_next_[k] = z_[k] - grad_[k] * rate;

  // Nodes 7 and 9 (indices 6 and 8) when there are that many, else the last two, else node 0.
  const std::uint64_t a = std::min<std::uint64_t>(sat_sub(n_, 2), 6);
  // Example: n=5 gives nodes 3 and 4. With n=1 both are 0 and plv is |cos 0| = 1. With n=0, a<n_
  // fails and plv is 0.0.
  const std::uint64_t b = std::min<std::uint64_t>(sat_sub(n_, 1), 8);
  const double plv = a < n_ && b < n_ ? std::fabs(std::cos(theta_next_[a] - theta_next_[b])) : 0.0;

  const L16Costs lc{log.costs.c7, log.costs.c8, log.costs.c10, tcbo_p_h1_, log.pgbo_h_frob};
  const L16StepResult r = l16_.prepare(theta_next_, eigvecs_next_, n_, log.r_global, plv, kOuterDt, target_, n_, lc);
  log.h_rec = r.h_rec;
  log.gate_open = r.gate_open;
  log.refusal = r.refusal;

  if (pgbo_) {
    const PGBOConfig& c = pgbo_->config();
    // A refusal keeps the current kappa. Otherwise kappa is scaled by 0.9 + 0.2R: R=0.5 leaves it
    // unchanged and R=1 raises it by 10%. The result is clamped to the config bounds, with NaN
    // passed through.
    kappa_next_ = r.refusal ? c.kappa : clamp_keep_nan((log.r_global * 0.2 + 0.9) * c.kappa, c.kappa_min, c.kappa_max);
  }
  // Set only after every step that can throw, so commit() takes nothing but a complete step.
  pending_ = true;
  return log;
}

void SSGFEngine::commit() noexcept {
  if (!pending_) return;
  pending_ = false;
  // Swapping instead of copying leaves the old buffers as next step's scratch. Nothing here
  // allocates, which keeps commit() noexcept.
  w_.swap(w_next_);
  theta_.swap(theta_next_);
  rng_ = rng_next_;
  eigvals_.swap(eigvals_next_);
  eigvecs_.swap(eigvecs_next_);
  z_.swap(z_next_);
  bridge_.commit();
  l16_.commit();
  if (pgbo_) {
    pgbo_->commit();
    // Written after the PGBO commit, so the engine's next prepare() uses the new kappa.
    pgbo_->config().kappa = kappa_next_;
  }
  ++step_count_;
}

std::vector<SsgfStepLog> SSGFEngine::run(std::uint64_t n_outer) {
  std::vector<SsgfStepLog> logs;
  // Checked before any step runs, so a count the vector cannot hold throws before the engine
  // changes.
  if (n_outer > logs.max_size()) throw std::bad_alloc();
  logs.reserve(static_cast<std::size_t>(n_outer));
  // One poll for the whole run, so the interrupt count carries across outer steps.
  InterruptPoll poll;
  for (std::uint64_t i = 0; i < n_outer; ++i) logs.push_back(outer_step(poll));
  return logs;
}

AudioMapping SSGFEngine::audio_mapping() const {
  const std::size_t n = static_cast<std::size_t>(n_);
  AudioMapping m{};
  const double r = order_parameter(theta_);
  m.r_global = r;
  m.entrainment_intensity = r;
  if (n < 2) {
    m.beat_hz = 10.0;
    m.pulse_hz = 6.0;
    m.spatial_angle_deg = 0.0;
    m.brainwave_band = "alpha";
  } else {
    // |cos| keeps the beat between 0.5 and 40 Hz and the pulse below between 1 and 20 Hz.
    m.beat_hz = std::fabs(std::cos(theta_[1])) * 39.5 + 0.5;
    m.pulse_hz = n >= 4 ? std::fabs(std::cos(theta_[3])) * 19.0 + 1.0 : 6.0;
    m.spatial_angle_deg = n >= 7 ? wrap_phase(theta_[6]) * kDegrees : 0.0;
    const double beat = m.beat_hz;
    // Example: a beat of 10 Hz is at least 8 and below 12, so the band is "alpha".
    m.brainwave_band = beat < 4.0    ? "delta"
                       : beat < 8.0  ? "theta"
                       : beat < 12.0 ? "alpha"
                       : beat < 30.0 ? "beta"
                                     : "gamma";
  }
  m.fiedler_stability = n > 1 ? eigvals_[1] : 0.0;
  m.spectral_gap = spectral_gap(eigvals_);
  std::uint64_t dense = 0;
  for (double x : w_) dense += x > 0.01;
  // n(n-1) off-diagonal cells. For n<2 the divisor becomes 1, so the density is 0.0. Example: n=3
  // with all six off-diagonal weights above 0.01 gives 1.0.
  const std::uint64_t links = n_ * sat_sub(n_, 1);
  m.geometry_density = static_cast<double>(dense) / static_cast<double>(links == 0 ? 1 : links);
  m.l16_gate_open = l16_.plv_gate_open();
  m.l16_refusal = l16_.refusal();
  m.tcbo_p_h1 = tcbo_p_h1_;
  m.tcbo_gate_open = tcbo_p_h1_ > TCBO_TAU_H1;
  m.pgbo_u_norm = pgbo_ ? pgbo_->u_norm() : 0.0;
  m.pgbo_h_frob = pgbo_ ? pgbo_->h_frob() : 0.0;
  // Needs both near-full phase coherence (R above 0.95) and an open boundary gate; only then is
  // healing_acceleration 1.75 instead of 1.0.
  m.theurgic_mode = r > 0.95 && tcbo_p_h1_ > TCBO_TAU_H1;
  m.healing_acceleration = m.theurgic_mode ? 1.75 : 1.0;
  return m;
}

}  // namespace lk::models
