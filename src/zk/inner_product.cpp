/*
 * Produces the inner-product argument by halving a and b each round, committing the cross terms as
 * points L and R, and folding with a transcript challenge u. The generators themselves are never
 * folded: gc and hc keep, for each original generator, its accumulated challenge factor, so each
 * commitment is one multiscalar multiplication over the original tables. The domain label and n,
 * and then L and R, must enter the transcript before each challenge.
 */
#include "zk/inner_product.hpp"

#include <bit>
#include <cstdint>

namespace lk::zk {

namespace {

const std::uint8_t kIppDomain[] = {'i', 'p', 'p', ' ', 'v', '1'};

}  // namespace

InnerProductProof ipp_prove(Transcript& transcript, const Scalar& w, const FixedPoint& B,
                            std::span<const FixedPoint* const> G, std::span<const FixedPoint* const> H,
                            std::span<const Scalar> h_factors, SecretVec<Scalar>& a, SecretVec<Scalar>& b) {
  const std::size_t n = G.size();
  transcript.append_message("dom-sep", kIppDomain);
  transcript.append_u64("n", n);

  // gc[j], hc[j]: coefficient of original Gⱼ, Hⱼ in the current folded generator that holds it.
  std::vector<Scalar> gc(n, Scalar::from_u64(1));
  std::vector<Scalar> hc(h_factors.begin(), h_factors.end());

  // Each L and R: n/2 G's, n/2 H's and B.
  std::vector<Scalar> sc(n + 1);
  std::vector<const FixedPoint*> pts(n + 1);
  InnerProductProof out;

  auto commit = [&](bool left, std::size_t len, const Scalar& cross) {
    const std::size_t h = len / 2;
    std::size_t k = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Original generator j sits in current position j % len, because each fold merges positions
      // i and i + h.
      const std::size_t i = j % len;
      // L pairs a_lo with G_hi and b_hi with H_lo; R pairs a_hi with G_lo and b_lo with H_hi.
      const bool hi = i >= h;
      if (hi == left) {
        sc[k] = a[left ? i - h : i + h] * gc[j];
        pts[k++] = G[j];
      } else {
        sc[k] = b[left ? i + h : i - h] * hc[j];
        pts[k++] = H[j];
      }
    }
    // The cross term, <a_lo, b_hi> for L and <a_hi, b_lo> for R, is carried on B scaled by w.
    sc[k] = cross * w;
    pts[k] = &B;
    return ristretto_encode(msm_vartime(sc, pts, {}, {}));
  };

  for (std::size_t len = n; len > 1; len /= 2) {
    const std::size_t h = len / 2;
    Scalar c_l, c_r;
    for (std::size_t i = 0; i < h; ++i) {
      c_l += a[i] * b[h + i];
      c_r += a[h + i] * b[i];
    }
    const PointBytes L = commit(true, len, c_l);
    const PointBytes R = commit(false, len, c_r);
    transcript.append_point("L", L);
    transcript.append_point("R", R);
    out.L.push_back(L);
    out.R.push_back(R);
    const Scalar u = transcript.challenge_scalar("u");
    const Scalar u_inv = u.invert().value_or(Scalar());

    for (std::size_t i = 0; i < h; ++i) {
      a[i] = a[i] * u + a[h + i] * u_inv;
      b[i] = b[i] * u_inv + b[h + i] * u;
    }
    // After the last round (h = 1) no commitment reads gc or hc, so their update is skipped.
    if (h > 1) {
      for (std::size_t j = 0; j < n; ++j) {
        const bool lo = j % len < h;
        // These factors mirror the fold of a and b: a_lo takes u and a_hi takes u⁻¹, so G_lo takes
        // u⁻¹ and G_hi takes u, and H is the reverse.
        gc[j] *= lo ? u_inv : u;
        hc[j] *= lo ? u : u_inv;
      }
    }
  }
  // sc held products of the secret entries and is cleared; a and b are cleared once their single
  // remaining entries have been copied out.
  for (auto& s : sc) s.wipe();
  out.a = a[0];
  out.b = b[0];
  a.wipe();
  b.wipe();
  return out;
}

std::vector<Scalar> ipp_verification_s(std::span<const Scalar> u_sq, std::span<const Scalar> u_inv) {
  const std::size_t k = u_sq.size();
  const std::size_t n = std::size_t{1} << k;
  std::vector<Scalar> s(n);
  Scalar all_inv = Scalar::from_u64(1);
  for (const Scalar& x : u_inv) all_inv *= x;
  s[0] = all_inv;
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t lg = static_cast<std::size_t>(std::bit_width(i)) - 1;
    // s[i] is the product of all inverse challenges times u_sq[k-1-b] for each set bit b of i; for
    // example, with k = 2, s[2] = s[0]·u_sq[0] and s[3] = s[1]·u_sq[0].
    s[i] = s[i - (std::size_t{1} << lg)] * u_sq[k - 1 - lg];
  }
  return s;
}

}  // namespace lk::zk
