/*
 * Serialises RangeProof as 32-byte fields, proves that a single 64-bit value lies in [0, 2^n), and
 * verifies aggregated proofs for m values. Prover and verifier must feed the transcript the same
 * items in the same order: the domain label, n, m, V, A and S yield y and z; T_1 and T_2 yield x;
 * t_x, t_x_blinding and e_blinding yield w; each inner-product round then yields one u per L, R
 * pair. The verifier folds every check into one multiscalar multiplication that must come out as
 * the identity.
 */
#include "zk/range_proof.hpp"

#include <cstring>

#include "zk/inner_product.hpp"
#include "zk/os_random.hpp"
#include "zk/secret.hpp"

namespace lk::zk {

namespace {

// Changing any byte of these labels changes every later challenge, so prover and verifier must use
// the same bytes.
const std::uint8_t kRangeDomain[] = {'r', 'a', 'n', 'g', 'e', 'p', 'r', 'o', 'o', 'f', ' ', 'v', '1'};
const std::uint8_t kIppDomain[] = {'i', 'p', 'p', ' ', 'v', '1'};

void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t, 32> b) {
  out.insert(out.end(), b.begin(), b.end());
}

PointBytes point_at(std::span<const std::uint8_t> bytes, std::size_t off) {
  PointBytes p;
  std::memcpy(p.data(), bytes.data() + off, 32);
  return p;
}

// Returns nullopt for a non-canonical encoding. from_bytes checks the length first, which keeps
// every read inside the buffer.
std::optional<Scalar> scalar_at(std::span<const std::uint8_t> bytes, std::size_t off) {
  return Scalar::from_canonical(bytes.subspan(off).first<32>());
}

}  // namespace

bool is_valid_bitsize(std::uint64_t n) { return n == 8 || n == 16 || n == 32 || n == 64; }

std::vector<std::uint8_t> RangeProof::to_bytes() const {
  std::vector<std::uint8_t> out;
  // 288 bytes are the seven leading fields (224) plus a and b (64); each inner-product round adds
  // an L and an R.
  out.reserve(288 + 64 * L.size());
  put(out, A);
  put(out, S);
  put(out, T_1);
  put(out, T_2);
  put(out, t_x.to_bytes());
  put(out, t_x_blinding.to_bytes());
  put(out, e_blinding.to_bytes());
  for (std::size_t r = 0; r < L.size(); ++r) {
    put(out, L[r]);
    put(out, R[r]);
  }
  put(out, a.to_bytes());
  put(out, b.to_bytes());
  return out;
}

std::optional<RangeProof> RangeProof::from_bytes(std::span<const std::uint8_t> bytes) {
  // Checking the minimum length first keeps the unsigned subtraction below from wrapping.
  if (bytes.size() % 32 != 0 || bytes.size() < 7 * 32) return std::nullopt;
  const std::size_t elems = (bytes.size() - 7 * 32) / 32;
  // After the seven fixed fields there must be k L, R pairs plus a and b, which is 2k + 2 fields.
  // For example, 416 bytes leave 6 fields, giving k = 2.
  if (elems < 2 || elems % 2 != 0) return std::nullopt;
  const std::size_t k = (elems - 2) / 2;
  if (k >= 32) return std::nullopt;

  RangeProof p;
  p.A = point_at(bytes, 0);
  p.S = point_at(bytes, 32);
  p.T_1 = point_at(bytes, 64);
  p.T_2 = point_at(bytes, 96);
  auto t_x = scalar_at(bytes, 128);
  auto t_x_blinding = scalar_at(bytes, 160);
  auto e_blinding = scalar_at(bytes, 192);
  for (std::size_t r = 0; r < k; ++r) {
    p.L.push_back(point_at(bytes, 224 + 64 * r));
    p.R.push_back(point_at(bytes, 256 + 64 * r));
  }
  auto a = scalar_at(bytes, 224 + 64 * k);
  auto b = scalar_at(bytes, 256 + 64 * k);
  // Any non-canonical scalar rejects the whole proof. Points are only copied here and are decoded
  // during verification.
  if (!t_x || !t_x_blinding || !e_blinding || !a || !b) return std::nullopt;
  p.t_x = *t_x;
  p.t_x_blinding = *t_x_blinding;
  p.e_blinding = *e_blinding;
  p.a = *a;
  p.b = *b;
  return p;
}

std::variant<SingleProof, OsError, ProofError> prove_single(Transcript& transcript, const PedersenGens& pc,
                                                            const BulletproofGens& bp, std::uint64_t v,
                                                            const Scalar& blinding, std::size_t n) {
  if (!is_valid_bitsize(n)) return ProofError{"InvalidBitsize"};
  if (bp.gens_capacity() < n || bp.party_capacity() < 1) return ProofError{"InvalidGeneratorsLength"};

  // α, ρ, s_L (n), s_R (n), τ₁, τ₂: 64 random bytes each, reduced.
  const std::size_t count = 2 * n + 4;
  SecretVec<Scalar> rnd(count);
  {
    // The inner scope ends the byte buffer once the scalars are reduced. A failure of the random
    // source returns before the transcript is touched.
    SecretVec<std::uint8_t> bytes(64 * count);
    if (auto err = os_random({bytes.data(), bytes.size()})) return *err;
    for (std::size_t i = 0; i < count; ++i)
      rnd[i] = Scalar::from_wide(std::span<const std::uint8_t, 64>(&bytes[64 * i], 64));
  }
  const Scalar& alpha = rnd[0];
  const Scalar& rho = rnd[1];
  // rho, s_L and s_R sit next to each other, so msm_ct below reads them as a single span starting
  // at rnd[1].
  const Scalar* s_L = &rnd[2];
  const Scalar* s_R = &rnd[2 + n];
  const Scalar& tau1 = rnd[2 + 2 * n];
  const Scalar& tau2 = rnd[3 + 2 * n];

  transcript.append_message("dom-sep", kRangeDomain);
  transcript.append_u64("n", n);
  transcript.append_u64("m", 1);

  Scalar v_scalar = Scalar::from_u64(v);
  WipeOnExit wipe_v(v_scalar);
  // Seventeen radix-16 digits cover any 64-bit v (sixteen digits plus a possible carry), giving V
  // = v·B + blinding·B̃.
  const PointBytes V = ristretto_encode(comb_mul2(pc.comb_B, v_scalar, 17, pc.comb_B_blinding, blinding));

  // A = α·B̃ + Σ (Gᵢ if bit i is set, else -Hᵢ), selected without branching on the bit.
  Point A = comb_mul(pc.comb_B_blinding, alpha);
  for (std::size_t i = 0; i < n; ++i) {
    // Both candidates are computed every time, and ed_cmov keeps one of them under a mask derived
    // from the bit, so the work is the same for either bit value.
    Point sel = ed_neg(bp.H(0, i).point);
    ed_cmov(sel, bp.G(0, i).point, ct_mask(v >> i));
    A = ed_add(A, sel);
  }

  // S = ρ·B̃ + ⟨s_L, G⟩ + ⟨s_R, H⟩, constant-time in the blindings.
  std::vector<const FixedPoint*> s_points;
  s_points.reserve(2 * n + 1);
  s_points.push_back(&pc.fixed_B_blinding);
  for (std::size_t i = 0; i < n; ++i) s_points.push_back(&bp.G(0, i));
  for (std::size_t i = 0; i < n; ++i) s_points.push_back(&bp.H(0, i));
  // The 2n+1 scalars (rho, s_L, s_R) line up one-to-one with s_points (B̃, G…, H…).
  const Point S = msm_ct({&rnd[1], 2 * n + 1}, s_points);

  RangeProof proof;
  proof.A = ristretto_encode(A);
  proof.S = ristretto_encode(S);
  transcript.append_point("V", V);
  transcript.append_point("A", proof.A);
  transcript.append_point("S", proof.S);
  const Scalar y = transcript.challenge_scalar("y");
  const Scalar z = transcript.challenge_scalar("z");
  const Scalar zz = z * z;

  // l(X) = l0 + l1·X and r(X) = r0 + r1·X.
  SecretVec<Scalar> l0(n), l1(n), r0(n), r1(n);
  {
    const Scalar one = Scalar::from_u64(1);
    Scalar exp_y = one, exp_2 = one;
    for (std::size_t i = 0; i < n; ++i) {
      // a_L is bit i of v, and a_R = a_L - 1 is therefore 0 or -1.
      Scalar a_L = Scalar::from_u64((v >> i) & 1);
      Scalar a_R = a_L - one;
      l0[i] = a_L - z;
      l1[i] = s_L[i];
      // exp_y is y^i and exp_2 is 2^i (doubled by addition); these are the coefficients whose
      // inner product forms t(X).
      r0[i] = exp_y * (a_R + z) + zz * exp_2;
      r1[i] = exp_y * s_R[i];
      exp_y *= y;
      exp_2 += exp_2;
      a_L.wipe();
      a_R.wipe();
    }
  }
  Scalar t0, t1, t2;
  WipeOnExit w0(t0), w1(t1), w2(t2);
  for (std::size_t i = 0; i < n; ++i) {
    t0 += l0[i] * r0[i];
    t2 += l1[i] * r1[i];
    // One product per i: subtracting t0 and t2 afterwards leaves t1 = ⟨l0, r1⟩ + ⟨l1, r0⟩.
    t1 += (l0[i] + l1[i]) * (r0[i] + r1[i]);
  }
  t1 = t1 - t0 - t2;

  // All 64 digits are used, because t1 and t2 are arbitrary scalars.
  proof.T_1 = ristretto_encode(comb_mul2(pc.comb_B, t1, 64, pc.comb_B_blinding, tau1));
  proof.T_2 = ristretto_encode(comb_mul2(pc.comb_B, t2, 64, pc.comb_B_blinding, tau2));
  transcript.append_point("T_1", proof.T_1);
  transcript.append_point("T_2", proof.T_2);
  const Scalar x = transcript.challenge_scalar("x");
  // A zero challenge is refused with the library's error name, and no proof is produced.
  if (x.is_zero()) return ProofError{"ProvingError(MaliciousDealer)"};

  const Scalar xx = x * x;
  proof.t_x = t0 + t1 * x + t2 * xx;
  // τ(x) = z²·blinding + τ₁x + τ₂x², matching the weights the verifier gives V, T_1 and T_2.
  proof.t_x_blinding = zz * blinding + tau1 * x + tau2 * xx;
  proof.e_blinding = alpha + rho * x;
  SecretVec<Scalar> l(n), r(n);
  for (std::size_t i = 0; i < n; ++i) {
    l[i] = l0[i] + x * l1[i];
    r[i] = r0[i] + x * r1[i];
  }
  transcript.append_scalar("t_x", proof.t_x);
  transcript.append_scalar("t_x_blinding", proof.t_x_blinding);
  transcript.append_scalar("e_blinding", proof.e_blinding);
  const Scalar w = transcript.challenge_scalar("w");

  std::vector<Scalar> h_factors(n);
  // h_factors[i] = y^-i; for example, h_factors[2] = y^-1·y^-1. These factors scale H_i inside
  // ipp_prove.
  const Scalar y_inv = y.invert().value_or(Scalar());
  h_factors[0] = Scalar::from_u64(1);
  for (std::size_t i = 1; i < n; ++i) h_factors[i] = h_factors[i - 1] * y_inv;
  std::vector<const FixedPoint*> G(n), H(n);
  for (std::size_t i = 0; i < n; ++i) {
    G[i] = &bp.G(0, i);
    H[i] = &bp.H(0, i);
  }
  // l and r are consumed here, and the transcript continues from the w challenge.
  InnerProductProof ipp = ipp_prove(transcript, w, pc.fixed_B, G, H, h_factors, l, r);
  proof.L = std::move(ipp.L);
  proof.R = std::move(ipp.R);
  proof.a = ipp.a;
  proof.b = ipp.b;
  return SingleProof{std::move(proof), V};
}

std::variant<bool, OsError> verify_multiple(const RangeProof& proof, Transcript& transcript, const PedersenGens& pc,
                                            const BulletproofGens& bp, std::span<const PointBytes> commitments,
                                            std::size_t n) {
  const std::size_t m = commitments.size();
  // Unsupported sizes and missing generators give false rather than an error.
  if (!is_valid_bitsize(n)) return false;
  if (bp.gens_capacity() < n || bp.party_capacity() < m) return false;

  transcript.append_message("dom-sep", kRangeDomain);
  transcript.append_u64("n", n);
  transcript.append_u64("m", m);
  for (const PointBytes& V : commitments) transcript.append_point("V", V);
  // Any point the transcript refuses ends verification with false.
  if (!transcript.validate_and_append_point("A", proof.A)) return false;
  if (!transcript.validate_and_append_point("S", proof.S)) return false;
  const Scalar y = transcript.challenge_scalar("y");
  const Scalar z = transcript.challenge_scalar("z");
  if (!transcript.validate_and_append_point("T_1", proof.T_1)) return false;
  if (!transcript.validate_and_append_point("T_2", proof.T_2)) return false;
  const Scalar x = transcript.challenge_scalar("x");
  transcript.append_scalar("t_x", proof.t_x);
  transcript.append_scalar("t_x_blinding", proof.t_x_blinding);
  transcript.append_scalar("e_blinding", proof.e_blinding);
  const Scalar w = transcript.challenge_scalar("w");

  // The batching weight must be unknown to the prover, so it does not come from the transcript.
  Scalar c;
  {
    std::uint8_t buf[64];
    // This is the only place that can produce an error instead of a boolean.
    if (auto err = os_random(buf)) return *err;
    c = Scalar::from_wide(buf);
  }

  const std::size_t k = proof.L.size();
  const std::size_t N = n * m;
  // N = n·m must equal 2^k; for example, n = 64 and m = 2 give N = 128 and k = 7. The bound k < 32
  // keeps the shift defined.
  if (k >= 32 || N != (std::size_t{1} << k)) return false;
  transcript.append_message("dom-sep", kIppDomain);
  transcript.append_u64("n", N);
  std::vector<Scalar> inv(k + 1);  // u_0 … u_{k-1}, then y
  for (std::size_t r = 0; r < k; ++r) {
    if (!transcript.validate_and_append_point("L", proof.L[r])) return false;
    if (!transcript.validate_and_append_point("R", proof.R[r])) return false;
    inv[r] = transcript.challenge_scalar("u");
  }
  std::vector<Scalar> u_sq(k);
  // The squares are taken before batch_invert overwrites inv with inverses.
  for (std::size_t r = 0; r < k; ++r) u_sq[r] = inv[r] * inv[r];
  inv[k] = y;
  // Gives false if any challenge, or y, has no inverse.
  if (!batch_invert(inv)) return false;
  const Scalar y_inv = inv[k];
  std::vector<Scalar> u_inv_sq(k);
  for (std::size_t r = 0; r < k; ++r) u_inv_sq[r] = inv[r] * inv[r];
  const std::vector<Scalar> s = ipp_verification_s(u_sq, {inv.data(), k});

  // Variable points: A, S, T₁, T₂, L…, R…, V….
  std::vector<Point> var_points;
  var_points.reserve(4 + 2 * k + m);
  for (const PointBytes* b : {&proof.A, &proof.S, &proof.T_1, &proof.T_2}) {
    auto p = ristretto_decode(*b);
    if (!p) return false;
    var_points.push_back(*p);
  }
  for (const auto* list : {&proof.L, &proof.R})
    for (const PointBytes& b : *list) {
      auto p = ristretto_decode(b);
      if (!p) return false;
      var_points.push_back(*p);
    }
  for (const PointBytes& b : commitments) {
    auto p = ristretto_decode(b);
    if (!p) return false;
    var_points.push_back(*p);
  }

  const Scalar one = Scalar::from_u64(1);
  const Scalar zz = z * z;
  const Scalar& a = proof.a;
  const Scalar& b = proof.b;
  std::vector<Scalar> var_scalars;
  var_scalars.reserve(var_points.size());
  // The scalars follow the order of var_points: A·1, S·x, T_1·c·x, T_2·c·x², L_r·u_r², R_r·u_r⁻²,
  // and V_j·c·z²·z^j.
  var_scalars.push_back(one);
  var_scalars.push_back(x);
  var_scalars.push_back(c * x);
  var_scalars.push_back(c * x * x);
  var_scalars.insert(var_scalars.end(), u_sq.begin(), u_sq.end());
  var_scalars.insert(var_scalars.end(), u_inv_sq.begin(), u_inv_sq.end());
  {
    Scalar z_exp = one;
    for (std::size_t j = 0; j < m; ++j) {
      var_scalars.push_back(c * zz * z_exp);
      z_exp *= z;
    }
  }

  // δ(y, z) = (z - z²)·Σ_{i<N} yⁱ - z³·(2ⁿ - 1)·Σ_{j<m} zʲ
  Scalar sum_y, sum_z, exp = one;
  for (std::size_t i = 0; i < N; ++i) {
    sum_y += exp;
    exp *= y;
  }
  exp = one;
  for (std::size_t j = 0; j < m; ++j) {
    sum_z += exp;
    exp *= z;
  }
  // n = 64 is handled separately because shifting by 64 is undefined; 2^64 - 1 is all ones.
  const Scalar sum_2 = Scalar::from_u64(n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
  const Scalar delta = (z - zz) * sum_y - zz * z * sum_2 * sum_z;

  // Fixed points: B̃, B, G…, H… (party by party).
  std::vector<Scalar> fixed_scalars;
  std::vector<const FixedPoint*> fixed_points;
  fixed_scalars.reserve(2 + 2 * N);
  fixed_points.reserve(2 + 2 * N);
  // Terms weighted by the random c check t_x against V, T_1, T_2 and δ; the unweighted terms carry
  // the inner-product relation.
  fixed_scalars.push_back(-proof.e_blinding - c * proof.t_x_blinding);
  fixed_points.push_back(&pc.fixed_B_blinding);
  // The B coefficient combines w·(t_x - a·b) from the inner product with c·(δ - t_x).
  fixed_scalars.push_back(w * (proof.t_x - a * b) + c * (delta - proof.t_x));
  fixed_points.push_back(&pc.fixed_B);
  const Scalar minus_z = -z;
  for (std::size_t i = 0; i < N; ++i) {
    // Index i maps to party i / n and generator i % n.
    fixed_scalars.push_back(minus_z - a * s[i]);
    fixed_points.push_back(&bp.G(i / n, i % n));
  }
  {
    Scalar exp_y_inv = one, z_exp = one, exp_2 = one;
    for (std::size_t i = 0; i < N; ++i) {
      // At each party boundary z_exp moves to the next power of z and exp_2 restarts, so zeta =
      // z^j·2^(i mod n). For example, with n = 8 and i = 9, zeta = z·2.
      if (i > 0 && i % n == 0) {
        z_exp *= z;
        exp_2 = one;
      }
      const Scalar zeta = z_exp * exp_2;
      // H_i reads s in reverse order, and exp_y_inv supplies y^-i.
      fixed_scalars.push_back(z + exp_y_inv * (zz * zeta - b * s[N - 1 - i]));
      fixed_points.push_back(&bp.H(i / n, i % n));
      exp_y_inv *= y_inv;
      exp_2 += exp_2;
    }
  }

  const Point check = msm_vartime(fixed_scalars, fixed_points, var_scalars, var_points);
  // The proof is accepted exactly when the combined sum is the identity.
  return ristretto_is_identity(check);
}

}  // namespace lk::zk
