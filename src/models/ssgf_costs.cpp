/*
 * Decodes the latent pair vector into the symmetric weight matrix, scores a step with the weighted
 * cost terms and returns the gradient of the terms it differentiates. decode_gram_softplus and
 * latent_gradient walk the strict upper triangle in the same row order, so that z[k] and gradient
 * k refer to the same pair. compute_du_dw feeds latent_gradient, which applies the softplus slope
 * through the chain rule.
 */
#include "models/ssgf_costs.hpp"

#include <algorithm>
#include <cmath>

#include "models/numerics.hpp"

namespace lk::models {

namespace {

// Beyond ±20 the result is x or 0.0 instead of log(exp(x)+1), which avoids overflow of exp for
// large x.
double softplus(double x) {
  if (x > 20.0) return x;
  if (x < -20.0) return 0.0;
  return std::log(std::exp(x) + 1.0);
}

// The logistic function, the derivative of softplus, with the same ±20 cut-offs as softplus.
double softplus_slope(double x) {
  if (x > 20.0) return 1.0;
  if (x < -20.0) return 0.0;
  return 1.0 / (std::exp(-x) + 1.0);
}

// The mean weight of node 8, the one the C9 term holds at 1 (needs n >= 9).
double node8_mean(std::span<const double> w, std::size_t n) {
  // The sum includes the diagonal entry (8,8) and divides by n, not n-1.
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s += w[8 * n + k];
  return s / static_cast<double>(n);
}

}  // namespace

void decode_gram_softplus(std::span<const double> z, std::uint64_t n64, std::span<double> w_out) {
  const std::size_t n = static_cast<std::size_t>(n64);
  // Zeroing first leaves the diagonal at 0.0, since the triangle loop never writes it.
  std::fill(w_out.begin(), w_out.end(), 0.0);
  // Pairs are taken in row order. For n=3, z[0] goes to (0,1), z[1] to (0,2) and z[2] to (1,2),
  // each mirrored.
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      w_out[i * n + j] = z[k];
      w_out[j * n + i] = z[k];
      ++k;
    }
  }
  // The diagonal would become ln 2 and is reset to 0.0 after each row: skip it.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) w_out[i * n + j] = softplus(w_out[i * n + j]);
}

CostBreakdown compute_costs(std::span<const double> theta, std::span<const double> w, std::uint64_t n64, double p_h1,
                            std::span<const double> eigvals, std::span<const double> eigvecs,
                            std::span<const double> target, const double (&weights)[8],
                            std::optional<std::span<const double>> h_munu) {
  const std::size_t n = static_cast<std::size_t>(n64);
  CostBreakdown c{};

  double ssin = 0.0, scos = 0.0;
  for (double t : theta) {
    ssin += std::sin(t);
    scos += std::cos(t);
  }
  const double big_n = static_cast<double>(theta.size());
  if (theta.empty()) {
    c.c_micro = 1.0;
  } else {
    const double ms = ssin / big_n, mc = scos / big_n;
    const double r = std::sqrt(ms * ms + mc * mc);
    // R is capped at 1, so c_micro is never negative. An empty phase vector counts as fully
    // incoherent (1.0).
    c.c_micro = 1.0 - (1.0 < r ? 1.0 : r);
  }

  c.c7 = 0.0;
  if (n >= 2 && eigvecs.size() / 2 >= n && target.size() / 2 >= n) {
    for (std::size_t r = 0; r < n; ++r) {
      // Compares column 1, the Fiedler vector, with column 1 of the target, as a sum of squared
      // entry differences.
      const double d = eigvecs[r * n + 1] - target[r * n + 1];
      c.c7 += d * d;
    }
  }

  c.c8 = 0.0;
  if (eigvals.size() >= 2 && theta.size() >= 8) {
    const double psi = std::atan2(ssin / big_n, scos / big_n);
    const double s = std::sin(theta[7] - psi);
    // The Fiedler value is floored at 1e-12 to avoid division by zero.
    c.c8 = s * s / std::fmax(eigvals[1], 1e-12);
  }

  c.c9 = 0.0;
  if (n >= 9 && w.size() / n >= n) {
    const double m = node8_mean(w, n) - 1.0;
    c.c9 = m * m;
  }

  c.c10 = 0.0;

  double energy = -0.0;
  for (double x : w) energy += x * x;
  // A barrier that grows as the Fiedler value nears zero: a value of 0.1 gives about 1.0. Without
  // two eigenvalues it is 0.1.
  const double barrier = eigvals.size() >= 2 ? 0.1 * (1.0 / (eigvals[1] + 1e-8)) : 0.1;
  c.regulariser = 0.01 * energy + barrier;

  const double shortfall = TCBO_TAU_H1 - p_h1;
  const double gap = shortfall > 0.0 ? shortfall : 0.0;
  c.tcbo = gap * gap;

  if (h_munu) {
    double e = -0.0;
    for (double h : *h_munu) e += h * h;
    c.pgbo = 0.01 * e;
  } else {
    c.pgbo = 0.0;
  }

  // The terms are accumulated one at a time in this fixed order, so rounding matches the
  // sequential sum.
  c.u_total = weights[0] * c.c_micro + weights[1] * c.c7;
  c.u_total += weights[2] * c.c8;
  c.u_total += weights[3] * c.c9;
  c.u_total += weights[4] * c.c10;
  c.u_total += weights[5] * c.regulariser;
  c.u_total += weights[6] * c.tcbo;
  c.u_total += weights[7] * c.pgbo;
  return c;
}

void compute_du_dw(std::span<const double> w, std::uint64_t n64, const double (&weights)[8], std::span<double> out) {
  const std::size_t n = static_cast<std::size_t>(n64);
  std::fill(out.begin(), out.end(), 0.0);
  if (n >= 9 && w.size() / n >= n) {
    // The derivative of w3*(m-1)^2, where m is the mean of row 8, with respect to one entry of
    // that row: 2(m-1)/n times w3.
    const double g9 = ((node8_mean(w, n) - 1.0) * 2.0 / static_cast<double>(n)) * weights[3];
    for (std::size_t k = 0; k < n; ++k) {
      if (k == 8) continue;
      // Applied to both (8,k) and (k,8), because the gradient is folded over mirrored pairs later.
      // The diagonal is skipped because it is never learned.
      out[8 * n + k] += g9;
      out[k * n + 8] += g9;
    }
  }
  // The derivative of w5*0.01*sum(W^2), which is 2*w5*0.01*W per entry.
  const double energy_slope = (weights[5] + weights[5]) * 0.01;
  const std::size_t cells = std::min(w.size(), n * n);
  for (std::size_t i = 0; i < cells; ++i) out[i] = w[i] * energy_slope + out[i];
}

void latent_gradient(std::span<const double> z, std::span<const double> dudw, std::uint64_t n64,
                     std::span<double> out) {
  const std::size_t n = static_cast<std::size_t>(n64);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // z[k] sets both W(i,j) and W(j,i), so both partial derivatives are summed before applying
      // the softplus slope.
      out[k] = softplus_slope(z[k]) * (dudw[i * n + j] + dudw[j * n + i]);
      ++k;
    }
  }
}

}  // namespace lk::models
