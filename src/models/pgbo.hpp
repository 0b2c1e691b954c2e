// Phase-to-geometry bridge: from the change between two successive phase vectors, a capped
// velocity field u and the rank-one tensor h = kappa * u u^T with its trace and Frobenius norm.
// Used on its own from Python and embedded in the geometry engine, which adapts `kappa`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lk::models {

struct PGBOConfig {
  double alpha = 0.5;      // weight of the boundary potential subtracted from u
  double kappa = 0.3;      // gain of h; the geometry engine rewrites it between steps
  double kappa_min = 0.0;  // bounds of that adaptation
  double kappa_max = 5.0;
  double u_cap = 10.0;  // scale of the soft cap on |u|
  bool traceless = false;
};

// The outcome of one computation.
struct PGBOStep {
  std::vector<double> u_mu;
  std::vector<double> h_munu;  // n x n, row-major
  double u_norm = 0.0;
  double h_trace = 0.0;
  double h_frob = 0.0;
};

class PGBOEngine {
 public:
  // Throws lk::ValueError when n * n does not fit in 64 bits, std::bad_alloc when the buffers
  // cannot be had.
  PGBOEngine(std::uint64_t n, const PGBOConfig& config);

  // One computation from the phases `theta` (any length) and the step `dt`: prepare(), then
  // commit().
  void compute(std::span<const double> theta, double dt);

  // The step compute() takes, without taking it: the engine stays as it was until commit(), so
  // that a caller can first make its own report of the step. Entries of u beyond the phases both
  // calls observed are zero. Polls for an interrupt on large n and throws lk::Interrupted (or
  // std::bad_alloc for the copy of theta) with nothing changed.
  const PGBOStep& prepare(std::span<const double> theta, double dt);

  // Takes the step the last prepare() computed, by swapping buffers. Does nothing when no step is
  // waiting (none prepared, already taken, or reset since).
  void commit() noexcept;

  // The leading min(len, n) entries of the potential; the rest keep their values.
  void set_boundary_potential(std::span<const double> a_mu) noexcept;

  // Back to the constructed state; the configuration stays.
  void reset() noexcept;

  std::uint64_t n() const noexcept { return n_; }
  const PGBOConfig& config() const noexcept { return config_; }
  PGBOConfig& config() noexcept { return config_; }
  std::span<const double> a_mu() const noexcept { return a_mu_; }
  std::span<const double> u_mu() const noexcept { return now_.u_mu; }
  std::span<const double> h_munu() const noexcept { return now_.h_munu; }  // n x n, row-major
  double u_norm() const noexcept { return now_.u_norm; }
  double h_trace() const noexcept { return now_.h_trace; }
  double h_frob() const noexcept { return now_.h_frob; }

 private:
  std::vector<double> a_mu_;
  std::vector<double> prev_theta_;
  bool has_prev_ = false;
  PGBOConfig config_;
  std::uint64_t n_;
  PGBOStep now_;
  // The prepared step and its phases, swapped with the state on commit: a step allocates nothing
  // once these have their sizes.
  PGBOStep next_;
  std::vector<double> theta_next_;
  bool pending_ = false;
};

}  // namespace lk::models
