/*
 * Estimates a boundary probability p_h1 from a ring of past phase vectors, and adjusts a kappa
 * value with a clamped PI controller driven by that probability's shortfall. The observer embeds
 * each channel with delay 1 in three dimensions over the newest window_size+2 vectors. It takes
 * the spread of the distances of the joint points from their centroid and maps it through a
 * logistic curve. Both classes split a step into prepare() and commit() so that a caller can drop
 * a result. The observer can also undo the push made by push_and_prepare() through rollback().
 */
#include "models/tcbo.hpp"

#include <cmath>
#include <utility>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace lk::models {

namespace {

constexpr std::uint64_t kEmbedDim = 3;
constexpr std::uint64_t kDelay = 1;
// The ring keeps 12 more vectors than the window, which is more than the 2 the embedding needs.
constexpr std::uint64_t kExtraHistory = 12;
// kCentre 0.0 with the logistic below means that zero persistence maps to p=0.5 for any finite
// beta.
constexpr double kCentre = 0.0;
constexpr double kFloor = 0.05;

std::uint64_t checked_history(std::uint64_t window_size) {
  std::uint64_t h = 0;
  if (__builtin_add_overflow(window_size, kExtraHistory, &h)) {
    throw OverflowError{"window_size is too large: window_size + 12 overflows"};
  }
  return h;
}

std::uint64_t checked_coords(std::uint64_t n) {
  std::uint64_t c = 0;
  if (__builtin_mul_overflow(n, kEmbedDim, &c)) throw OverflowError{"n is too large: 3 * n overflows"};
  return c;
}

// Reserved at construction so that a computation allocates nothing.
std::vector<double> scratch(std::uint64_t size) {
  std::vector<double> v;
  if (size > v.max_size()) throw std::bad_alloc();
  v.reserve(static_cast<std::size_t>(size));
  return v;
}

}  // namespace

TCBOObserver::TCBOObserver(std::uint64_t n, double tau_h1, double beta, std::uint64_t window_size)
    : n_(n),
      window_size_(window_size),
      tau_h1_(tau_h1),
      beta_(beta),
      max_history_(checked_history(window_size)),
      centroid_(scratch(checked_coords(n))),
      dist_(scratch(window_size)) {}

// Index k counts from the oldest vector. head_ marks the oldest slot once the ring wraps. Example:
// size 5, head_ 3 gives k=0 at slot 3 and k=2 at slot 0.
const std::vector<double>& TCBOObserver::nth_oldest(std::size_t k) const noexcept {
  const std::size_t size = ring_.size();
  return ring_[k < size - head_ ? head_ + k : k - (size - head_)];
}

// Returns true when the ring grew and false when the oldest slot was overwritten. In the latter
// case the dropped vector is left in spare_ so that undo_push() can restore it.
bool TCBOObserver::push_keeping_undo(std::span<const double> theta) {
  spare_.assign(theta.begin(), theta.end());  // may throw; nothing visible has changed
  if (ring_.size() < max_history_) {
    ring_.push_back(std::move(spare_));  // strong guarantee: the move cannot throw
    // The moved-from spare_ is reset so that the next assign starts from a known empty vector.
    spare_ = std::vector<double>();
    return true;
  }
  ring_[head_].swap(spare_);
  head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
  return false;
}

void TCBOObserver::undo_push(bool grew) noexcept {
  if (grew) {
    ring_.pop_back();
    return;
  }
  // Steps head_ back to the slot just overwritten and swaps the saved vector back in.
  head_ = head_ == 0 ? ring_.size() - 1 : head_ - 1;
  ring_[head_].swap(spare_);
}

// Clears pending_ and pushed_, so a plain push can never be undone by rollback() and no earlier
// result is left waiting.
void TCBOObserver::push(std::span<const double> theta) {
  pending_ = false;
  pushed_ = Pushed::none;
  push_keeping_undo(theta);
}

double TCBOObserver::push_and_compute(std::span<const double> theta) {
  const double p = push_and_prepare(theta);
  commit();
  return p;
}

double TCBOObserver::compute() {
  const double p = prepare();
  commit();
  return p;
}

double TCBOObserver::push_and_prepare(std::span<const double> theta) {
  pending_ = false;
  pushed_ = Pushed::none;
  const bool grew = push_keeping_undo(theta);
  double p;
  try {
    p = prepare();
  } catch (...) {
    undo_push(grew);
    throw;
  }
  pushed_ = grew ? Pushed::grew : Pushed::rotated;
  return p;
}

void TCBOObserver::commit() noexcept {
  // Cleared even when no result waits, so a later rollback() cannot undo a push that has been
  // accepted.
  pushed_ = Pushed::none;
  if (!pending_) return;
  pending_ = false;
  p_h1_ = next_p_h1_;
  is_conscious_ = next_p_h1_ > tau_h1_;
}

void TCBOObserver::rollback() noexcept {
  pending_ = false;
  if (pushed_ != Pushed::none) undo_push(pushed_ == Pushed::grew);
  pushed_ = Pushed::none;
}

double TCBOObserver::prepare() {
  pending_ = false;
  const std::uint64_t needed = kDelay * (kEmbedDim - 1) + window_size_;  // cannot wrap: + 12 did not
  // With too little history, or no channels or window, the last committed value is returned and
  // nothing is left pending for commit().
  if (ring_.size() < needed || n_ == 0) return p_h1_;
  if (window_size_ == 0) return p_h1_;

  const std::size_t n = static_cast<std::size_t>(n_);
  const std::size_t points = static_cast<std::size_t>(window_size_);
  const std::size_t start = ring_.size() - static_cast<std::size_t>(needed);
  // A vector shorter than n reads as 0.0 in its missing channels.
  const auto channel = [](const std::vector<double>& v, std::size_t c) { return c < v.size() ? v[c] : 0.0; };
  InterruptPoll poll;

  // Point l of channel c is (x[l + 2], x[l + 1], x[l]); joint points concatenate the channels.
  centroid_.assign(3 * n, -0.0);
  for (std::size_t l = 0; l < points; ++l) {
    poll.add(n);
    const auto& v0 = nth_oldest(start + l + 2);
    const auto& v1 = nth_oldest(start + l + 1);
    const auto& v2 = nth_oldest(start + l);
    double* c = centroid_.data();
    for (std::size_t ch = 0; ch < n; ++ch) {
      c[3 * ch] += channel(v0, ch);
      c[3 * ch + 1] += channel(v1, ch);
      c[3 * ch + 2] += channel(v2, ch);
    }
  }
  const double count = static_cast<double>(window_size_);
  // The centroid is the mean over window_size_ joint points of length 3n.
  for (double& c : centroid_) c = c / count;

  dist_.resize(points);
  for (std::size_t l = 0; l < points; ++l) {
    poll.add(n);
    const auto& v0 = nth_oldest(start + l + 2);
    const auto& v1 = nth_oldest(start + l + 1);
    const auto& v2 = nth_oldest(start + l);
    const double* c = centroid_.data();
    double sq = -0.0;
    for (std::size_t ch = 0; ch < n; ++ch) {
      const double d0 = channel(v0, ch) - c[3 * ch];
      sq += d0 * d0;
      const double d1 = channel(v1, ch) - c[3 * ch + 1];
      sq += d1 * d1;
      const double d2 = channel(v2, ch) - c[3 * ch + 2];
      sq += d2 * d2;
    }
    dist_[l] = std::sqrt(sq);
  }

  double sum = -0.0;
  for (double d : dist_) sum += d;
  const double mean = sum / count;  // not used by the persistence; kept for the spread
  double var = -0.0;
  for (double d : dist_) var += (d - mean) * (d - mean);
  // The population standard deviation of the window's distances from the centroid.
  const double sigma = std::sqrt(var / count);

  // Computed as 0.85σ + (-0.15σ), about 0.7σ. A spread of 1e-12 or less counts as none.
  const double persistence = sigma > 1e-12 ? 0.85 * sigma + (-0.15 * sigma) : 0.0;
  const double h1 = persistence > kFloor ? persistence : 0.0;
  double z = (h1 - kCentre) * (-beta_);
  // Clamping to ±500 keeps exp finite. Example: beta 10 and h1 0.1 give z = -1 and p = 1/(e^-1 +
  // 1), about 0.731.
  z = z < -500.0 ? -500.0 : (z > 500.0 ? 500.0 : z);
  const double p = 1.0 / (std::exp(z) + 1.0);
  next_p_h1_ = p;
  pending_ = true;
  return p;
}

// Drops all history and any pending or undoable push. beta_ and the window setting stay as they
// were.
void TCBOObserver::reset() noexcept {
  ring_.clear();
  head_ = 0;
  p_h1_ = 0.0;
  is_conscious_ = false;
  pending_ = false;
  pushed_ = Pushed::none;
}

TCBOController::TCBOController(double tau_h1, double kp, double ki, double kappa_max)
    : tau_h1_(tau_h1), kp_(kp), ki_(ki), kappa_max_(kappa_max) {
  // The negated comparison rejects a NaN kappa_max as well as a negative one.
  if (!(kappa_max >= 0.0)) throw ValueError{"kappa_max must be >= 0"};
}

double TCBOController::step(double p_h1, double current_kappa, double dt) {
  const double kappa = prepare(p_h1, current_kappa, dt);
  commit();
  return kappa;
}

double TCBOController::prepare(double p_h1, double current_kappa, double dt) {
  pending_ = false;
  // Only dt is checked. A NaN p_h1 makes the shortfall test fail, so e is 0.
  if (!std::isfinite(dt)) throw ValueError{"dt must be finite"};
  const double shortfall = tau_h1_ - p_h1;
  const double e = shortfall > 0.0 ? shortfall : 0.0;  // a NaN shortfall drives nothing
  double integral = dt * e + integral_;
  // The integral is clamped to ±5 against windup. Example: tau 0.7, p_h1 0.5, dt 0.1 and a zero
  // integral give e = 0.2 and an integral of 0.02.
  integral = integral < -5.0 ? -5.0 : (integral > 5.0 ? 5.0 : integral);
  double kappa = current_kappa + (ki_ * integral + kp_ * e);
  // kappa is clamped to [0, kappa_max]. With kp=1 and ki=0.5, the example above raises kappa by
  // 0.21 before the clamp.
  kappa = kappa < 0.0 ? 0.0 : (kappa > kappa_max_ ? kappa_max_ : kappa);
  next_integral_ = integral;
  next_p_h1_ = p_h1;
  pending_ = true;
  return kappa;
}

void TCBOController::commit() noexcept {
  if (!pending_) return;
  pending_ = false;
  integral_ = next_integral_;
  // Records the committed p_h1 in a ring of kHistory values. count_ stops at kHistory.
  history_[next_] = next_p_h1_;
  next_ = next_ + 1 == kHistory ? 0 : next_ + 1;
  if (count_ < kHistory) ++count_;
}

void TCBOController::reset() noexcept {
  // history_ keeps its old values, but with count_ at 0 is_gate_open() does not read them.
  next_ = 0;
  count_ = 0;
  integral_ = 0.0;
  pending_ = false;
}

bool TCBOController::is_gate_open(std::optional<double> p_h1) const noexcept {
  if (p_h1) return *p_h1 > tau_h1_;
  // Without a given p_h1, the gate uses the newest committed value, or 0.0 before any commit.
  const double last = count_ == 0 ? 0.0 : history_[next_ == 0 ? kHistory - 1 : next_ - 1];
  return last > tau_h1_;
}

}  // namespace lk::models
