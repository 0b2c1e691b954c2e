#include "models/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lk::models {

namespace {

std::size_t square(std::uint64_t n) {
  std::uint64_t nn = 0;
  if (__builtin_mul_overflow(n, n, &nn) || nn > std::vector<double>().max_size()) throw std::bad_alloc();
  return static_cast<std::size_t>(nn);
}

constexpr int kMaxSweeps = 50;

// The rotation of two eigenvector rows. Two lanes at a time where SSE2 is there: each lane rounds
// exactly as the scalar code does, so the bits are the same.
void rotate_rows(double* __restrict vp, double* __restrict vq, std::size_t n, double s, double tau) noexcept {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d ss = _mm_set1_pd(s), tt = _mm_set1_pd(tau);
  for (; k + 2 <= n; k += 2) {
    const __m128d a = _mm_loadu_pd(vp + k), b = _mm_loadu_pd(vq + k);
    _mm_storeu_pd(vp + k, _mm_sub_pd(a, _mm_mul_pd(_mm_add_pd(_mm_mul_pd(tt, a), b), ss)));
    _mm_storeu_pd(vq + k, _mm_add_pd(_mm_mul_pd(_mm_sub_pd(a, _mm_mul_pd(tt, b)), ss), b));
  }
#endif
  for (; k < n; ++k) {
    const double vkp = vp[k];
    const double vkq = vq[k];
    vp[k] = vkp - (tau * vkp + vkq) * s;
    vq[k] = (vkp - tau * vkq) * s + vkq;
  }
}
constexpr int kThresholdSweeps = 4;

}  // namespace

SpectralBridge::SpectralBridge(std::uint64_t n, bool tracking_off)
    : n_(n),
      tracking_off_(tracking_off),
      laplacian_(square(n)),
      inv_sqrt_deg_(static_cast<std::size_t>(n)),
      ld_(n >= 32 ? static_cast<std::size_t>(n) + 1 : static_cast<std::size_t>(n)),
      work_(static_cast<std::size_t>(n) * ld_),
      vectors_(laplacian_.size()),
      prev_vectors_(laplacian_.size()),
      sorted_(laplacian_.size()),
      order_(static_cast<std::size_t>(n)) {}

void SpectralBridge::compute_eigenpairs(std::span<const double> w, std::span<double> eigvals, std::span<double> eigvecs,
                                        InterruptPoll* poll) {
  prepare(w, eigvals, eigvecs, poll);
  commit();
}

void SpectralBridge::prepare(std::span<const double> w, std::span<double> eigvals, std::span<double> eigvecs,
                             InterruptPoll* poll) {
  pending_ = false;
  build_laplacian(w);
  start_rotations();
  InterruptPoll own_poll;
  jacobi_sweeps(poll ? *poll : own_poll);

  // From here on nothing polls.
  sort_eigenpairs(eigvals);
  fix_signs();
  std::copy(sorted_.begin(), sorted_.end(), eigvecs.begin());
  pending_ = true;
}

void SpectralBridge::commit() noexcept {
  if (!pending_) return;
  pending_ = false;
  prev_vectors_.swap(sorted_);  // sorted_ is scratch, written whole by the next call
  has_prev_ = true;
}

void SpectralBridge::build_laplacian(std::span<const double> w) noexcept {
  const std::size_t n = static_cast<std::size_t>(n_);
  double* lap = laplacian_.data();
  double* isd = inv_sqrt_deg_.data();
  for (std::size_t i = 0; i < n; ++i) {
    double d = 0.0;
    for (std::size_t j = 0; j < n; ++j) d += w[i * n + j];
    isd[i] = d > 1e-12 ? 1.0 / std::sqrt(d) : 0.0;
  }
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < n; ++k) lap[j * n + k] = -isd[k] * (isd[j] * w[j * n + k]);
  for (std::size_t j = 0; j < n; ++j) lap[j * n + j] += 1.0;
  // A node without weight would divide by zero: it gets an all-zero row and column instead.
  for (std::size_t k = 0; k < n; ++k) {
    if (isd[k] != 0.0) continue;
    for (std::size_t j = 0; j < n; ++j) lap[k * n + j] = lap[j * n + k] = 0.0;
  }
}

void SpectralBridge::start_rotations() noexcept {
  // `work` rows are ld_ apart: a power-of-two stride would make the column walks below collide
  // in the cache. `vectors` is kept transposed (row j holds the vector of column j), so that a
  // rotation updates two contiguous rows.
  const std::size_t n = static_cast<std::size_t>(n_);
  for (std::size_t j = 0; j < n; ++j) std::copy_n(laplacian_.data() + j * n, n, work_.data() + j * ld_);
  std::fill(vectors_.begin(), vectors_.end(), 0.0);
  for (std::size_t j = 0; j < n; ++j) vectors_[j * n + j] = 1.0;
}

void SpectralBridge::jacobi_sweeps(InterruptPoll& poll) {
  const std::size_t n = static_cast<std::size_t>(n_);
  const std::size_t ld = ld_;
  const double* a = work_.data();
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double h = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (std::fabs(a[i * ld + j]) > h) h = std::fabs(a[i * ld + j]);
    if (h < 1e-14) break;
    // Early sweeps rotate only the large entries; later ones rotate every pair.
    const double thr = sweep < kThresholdSweeps ? (h * 0.2) / static_cast<double>(n_ * n_) : 0.0;

    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        if (thr > std::fabs(a[p * ld + q])) continue;
        poll.add(n);
        rotate(p, q);
      }
    }
  }
}

void SpectralBridge::rotate(std::size_t p, std::size_t q) noexcept {
  const std::size_t n = static_cast<std::size_t>(n_);
  const std::size_t ld = ld_;
  double* a = work_.data();
  const double apq = a[p * ld + q];
  const double app = a[p * ld + p];
  const double aqq = a[q * ld + q];
  double t;
  if (std::fabs(aqq - app) < 1e-300) {
    t = apq > 0.0 ? 1.0 : -1.0;
  } else {
    const double theta = (aqq - app) / (apq + apq);
    t = theta >= 0.0 ? 1.0 / (theta + std::sqrt(theta * theta + 1.0)) : -1.0 / (std::sqrt(theta * theta + 1.0) - theta);
  }
  a[p * ld + p] = app - apq * t;
  a[q * ld + q] = apq * t + aqq;
  a[p * ld + q] = 0.0;
  a[q * ld + p] = 0.0;
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  const double s = t * c;
  const double tau = s / (c + 1.0);
  // Every k but p and q, in order: the column entries are read before anything of row k
  // or column k is written, so the three ranges can run one after the other.
  const auto rotate_pair = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const double akp = a[k * ld + p];
      const double akq = a[k * ld + q];
      const double np = akp - (tau * akp + akq) * s;
      const double nq = (akp - tau * akq) * s + akq;
      a[k * ld + p] = np;
      a[p * ld + k] = np;
      a[k * ld + q] = nq;
      a[q * ld + k] = nq;
    }
  };
  rotate_pair(0, p);
  rotate_pair(p + 1, q);
  rotate_pair(q + 1, n);
  double* v = vectors_.data();
  rotate_rows(v + p * n, v + q * n, n, s, tau);
}

void SpectralBridge::sort_eigenpairs(std::span<double> eigvals) noexcept {
  const std::size_t n = static_cast<std::size_t>(n_);
  for (std::size_t j = 0; j < n; ++j) {
    const double e = work_[j * ld_ + j];
    eigvals[j] = e < 0.0 ? 0.0 : e;
  }
  // Stable insertion sort on `<`: a NaN eigenvalue compares equal to everything, which is no strict
  // weak order, so no library sort may see it.
  std::uint64_t* ord = order_.data();
  for (std::size_t j = 0; j < n; ++j) ord[j] = j;
  for (std::size_t j = 1; j < n; ++j) {
    const std::uint64_t cur = ord[j];
    std::size_t k = j;
    while (k > 0 && eigvals[cur] < eigvals[ord[k - 1]]) {
      ord[k] = ord[k - 1];
      --k;
    }
    ord[k] = cur;
  }
  double* sv = sorted_.data();
  const double* v = vectors_.data();
  for (std::size_t j = 0; j < n; ++j) sv[j] = eigvals[ord[j]];
  for (std::size_t j = 0; j < n; ++j) eigvals[j] = sv[j];
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < n; ++j) sv[k * n + j] = v[ord[j] * n + k];
}

void SpectralBridge::fix_signs() noexcept {
  const std::size_t n = static_cast<std::size_t>(n_);
  double* sv = sorted_.data();
  const double* pv = prev_vectors_.data();
  for (std::size_t j = 0; j < n; ++j) {
    bool flip;
    if (!has_prev_) {
      std::size_t best = 0;
      double largest = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        if (std::fabs(sv[k * n + j]) > largest) {
          largest = std::fabs(sv[k * n + j]);
          best = k;
        }
      }
      flip = sv[best * n + j] < 0.0;
    } else if (!tracking_off_) {
      double dot = 0.0;
      for (std::size_t k = 0; k < n; ++k) dot += sv[k * n + j] * pv[k * n + j];
      flip = dot < 0.0;
    } else {
      flip = false;
    }
    if (flip)
      for (std::size_t k = 0; k < n; ++k) sv[k * n + j] = -sv[k * n + j];
  }
}

}  // namespace lk::models
