// The inner-product argument: the prover, and the verifier's per-generator scalars.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zk/msm.hpp"
#include "zk/secret.hpp"
#include "zk/transcript.hpp"

namespace lk::zk {

struct InnerProductProof {
  std::vector<PointBytes> L, R;
  Scalar a, b;
};

// Proves ⟨a, b⟩ for P = ⟨a, G'⟩ + ⟨b, H'⟩ + ⟨a, b⟩·Q with G'ᵢ = Gᵢ (the G factors are all one),
// H'ᵢ = h_factors[i]·Hᵢ and Q = w·B. a and b (length a power of two) are consumed.
//
// The generators are not folded round by round: each L and R is one multiscalar
// multiplication over the original, precomputed generators, whose coefficients carry the
// challenges of the earlier rounds.
InnerProductProof ipp_prove(Transcript& transcript, const Scalar& w, const FixedPoint& B,
                            std::span<const FixedPoint* const> G, std::span<const FixedPoint* const> H,
                            std::span<const Scalar> h_factors, SecretVec<Scalar>& a, SecretVec<Scalar>& b);

// The verifier's sᵢ (i < 2^k) from the challenges u_0 … u_{k-1} and their inverses; the first
// challenge belongs to the most significant bit of i.
std::vector<Scalar> ipp_verification_s(std::span<const Scalar> u_sq, std::span<const Scalar> u_inv);

}  // namespace lk::zk
