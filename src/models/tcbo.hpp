// Boundary observer and its PI controller. The observer delay-embeds the recent history of every
// channel, measures how widely the embedded states spread around their centroid and maps the
// floored spread through a sigmoid to p_h1; the controller raises the coupling gain while p_h1
// stays below its threshold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/numerics.hpp"

namespace lk::models {

class TCBOObserver {
 public:
  // Throws lk::OverflowError when window_size + 12 or 3 * n wraps, std::bad_alloc when the
  // computation's buffers cannot be had.
  TCBOObserver(std::uint64_t n, double tau_h1, double beta, std::uint64_t window_size);

  // Keeps a copy; the oldest vectors beyond window_size + 12 are dropped.
  void push(std::span<const double> theta);

  // push_and_prepare(), then commit().
  double push_and_compute(std::span<const double> theta);

  // prepare(), then commit().
  double compute();

  // p_h1 of the last window_size + 2 vectors, taken as the observer's value only by commit(): until
  // then the observer is as it was, so that a caller can first make its own report. The stored
  // value while there are fewer vectors (or n or window_size is 0). Polls for an interrupt and
  // throws lk::Interrupted with nothing changed.
  double prepare();

  // push(), then prepare(); commit() keeps both, rollback() takes the push back. An interrupted
  // computation takes the push back at once.
  double push_and_prepare(std::span<const double> theta);

  // Takes the p_h1 of the last prepare (and keeps its push); nothing when none waits.
  void commit() noexcept;
  // Drops the p_h1 of the last prepare and takes back the push of push_and_prepare().
  void rollback() noexcept;

  void reset() noexcept;

  double p_h1() const noexcept { return p_h1_; }
  bool is_conscious() const noexcept { return is_conscious_; }
  std::uint64_t history_size() const noexcept { return ring_.size(); }

 private:
  const std::vector<double>& nth_oldest(std::size_t k) const noexcept;
  // Returns whether the ring grew (else the oldest vector went to spare_).
  bool push_keeping_undo(std::span<const double> theta);
  void undo_push(bool grew) noexcept;

  // Ring of phase vectors: oldest at head_ once full.
  std::vector<std::vector<double>> ring_;
  std::size_t head_ = 0;
  std::uint64_t n_;
  std::uint64_t window_size_;
  double tau_h1_;
  double beta_;
  std::uint64_t max_history_;
  double p_h1_ = 0.0;
  bool is_conscious_ = false;
  // Scratch of one computation: the centroid (3n) and the point distances (window_size).
  std::vector<double> centroid_;
  std::vector<double> dist_;
  // The next vector to store, then the one the last push dropped: reused, so a full ring
  // stores without allocating.
  std::vector<double> spare_;
  // The prepared p_h1, and how to take back the push of push_and_prepare() until commit().
  double next_p_h1_ = 0.0;
  bool pending_ = false;
  enum class Pushed : std::uint8_t { none, grew, rotated } pushed_ = Pushed::none;
};

class TCBOController {
 public:
  // Throws lk::ValueError for a kappa_max below 0 or NaN, which leaves the output no range.
  TCBOController(double tau_h1, double kp, double ki, double kappa_max);

  // prepare(), then commit(): the new kappa.
  double step(double p_h1, double current_kappa, double dt);

  // The new kappa of a step that only commit() takes: until then the controller is as it was,
  // so that a caller can first make its own report. Throws lk::ValueError for a non-finite dt.
  double prepare(double p_h1, double current_kappa, double dt);

  // Takes the step of the last prepare(); nothing when none waits.
  void commit() noexcept;

  void reset() noexcept;

  // With no value, the newest p_h1 given to step (0.0 when none).
  bool is_gate_open(std::optional<double> p_h1) const noexcept;

  double integral() const noexcept { return integral_; }
  std::size_t history_size() const noexcept { return count_; }

 private:
  static constexpr std::size_t kHistory = 100;

  std::array<double, kHistory> history_{};  // ring of the last p_h1 values
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  double tau_h1_;
  double kp_;
  double ki_;
  double kappa_max_;
  double integral_ = 0.0;
  // The prepared step.
  double next_integral_ = 0.0;
  double next_p_h1_ = 0.0;
  bool pending_ = false;
};

}  // namespace lk::models
