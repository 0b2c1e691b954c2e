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

class PGBOEngine {
 public:
  // Throws lk::ValueError when n * n does not fit in 64 bits, std::bad_alloc when the buffers
  // cannot be had.
  PGBOEngine(std::uint64_t n, const PGBOConfig& config);

  // One computation from the phases `theta` (any length) and the step `dt`. Entries of u beyond
  // the phases both calls observed are zero. Polls for an interrupt on large n and throws
  // lk::Interrupted (or std::bad_alloc for the stored copy of theta) with nothing changed.
  void compute(std::span<const double> theta, double dt);

  // The leading min(len, n) entries of the potential; the rest keep their values.
  void set_boundary_potential(std::span<const double> a_mu) noexcept;

  // Back to the constructed state; the configuration stays.
  void reset() noexcept;

  std::uint64_t n() const noexcept { return n_; }
  const PGBOConfig& config() const noexcept { return config_; }
  PGBOConfig& config() noexcept { return config_; }
  std::span<const double> a_mu() const noexcept { return a_mu_; }
  std::span<const double> u_mu() const noexcept { return u_mu_; }
  std::span<const double> h_munu() const noexcept { return h_munu_; }  // n x n, row-major
  double u_norm() const noexcept { return u_norm_; }
  double h_trace() const noexcept { return h_trace_; }
  double h_frob() const noexcept { return h_frob_; }

 private:
  std::vector<double> a_mu_;
  std::vector<double> u_mu_;
  std::vector<double> h_munu_;
  std::vector<double> prev_theta_;
  bool has_prev_ = false;
  PGBOConfig config_;
  std::uint64_t n_;
  double u_norm_ = 0.0;
  double h_trace_ = 0.0;
  double h_frob_ = 0.0;
  // Scratch for the next u and the next stored phases: a computation that is interrupted or
  // fails leaves the visible state as it was.
  std::vector<double> u_next_;
  std::vector<double> theta_next_;
};

}  // namespace lk::models
