// The geometry engine's graph decoder, its cost functional and the analytic gradient it descends.
//
// The graph W is never learned directly: a latent vector z holds one value per node pair (i < j,
// row order of the strict upper triangle) and W is its softplus, mirrored. All sums run in index
// order from the start values written beside them, so results match a sequential model bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lk::models {

// Weight of each cost term, in CostBreakdown order (the engine's are fixed).
inline constexpr double kSsgfWeights[8] = {1.0, 0.5, 0.3, 0.2, 0.4, 0.1, 0.3, 0.05};

struct CostBreakdown {
  double c_micro;      // 1 - R of the phases
  double c7;           // Fiedler vector against the target's column 1
  double c8;           // phase of node 7 against the mean phase, over the Fiedler value
  double c9;           // mean weight of node 8 held at 1
  double c10;          // boundary cut; the engine marks no boundary node, so always 0.0
  double regulariser;  // weight energy plus the spectral barrier
  double tcbo;         // shortfall of p_h1 below the boundary threshold, squared
  double pgbo;         // curvature energy
  double u_total;      // the weighted sum
};

// W from z: z needs n(n-1)/2 values, w_out n*n.
void decode_gram_softplus(std::span<const double> z, std::uint64_t n, std::span<double> w_out);

// eigvals ascending with eigvecs' columns as their vectors; target the same shape; h_munu absent
// without a PGBO tensor.
CostBreakdown compute_costs(std::span<const double> theta, std::span<const double> w, std::uint64_t n, double p_h1,
                            std::span<const double> eigvals, std::span<const double> eigvecs,
                            std::span<const double> target, const double (&weights)[8],
                            std::optional<std::span<const double>> h_munu);

// dU/dW of the differentiated terms (the C9 pull and the weight energy; the spectral barrier is
// left out) into `out` (n*n values).
void compute_du_dw(std::span<const double> w, std::uint64_t n, const double (&weights)[8], std::span<double> out);

// dU/dz by the chain rule through the softplus: out needs n(n-1)/2 values.
void latent_gradient(std::span<const double> z, std::span<const double> dudw, std::uint64_t n, std::span<double> out);

}  // namespace lk::models
