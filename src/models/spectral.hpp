// Eigenpairs of the normalised Laplacian of a weighted graph, by cyclic Jacobi rotations.
//
// The solver is written out by hand, rotation by rotation, so that eigenvalues, eigenvectors and
// their signs match a plain sequential model bit for bit; a linear-algebra library would pick
// other rotations and other signs. Eigenvector signs are fixed by the largest component on the
// first call and then kept continuous with the previous call's vectors, so that consumers of the
// eigenvector matrix do not see it flip from one call to the next.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/interrupt.hpp"

namespace lk::models {

class SpectralBridge {
 public:
  // Buffers of n*n doubles, allocated once; std::bad_alloc when they cannot be.
  SpectralBridge(std::uint64_t n, bool tracking_off);

  // w: n*n row-major weights (symmetric, non-negative, zero diagonal). Writes the n eigenvalues in
  // ascending order, negatives raised to 0.0, and their unit eigenvectors as the columns of the
  // row-major n*n `eigvecs`. The caller guarantees the sizes.
  //
  // Polls for an interrupt during the sweeps (through `poll` when given, so that a caller's loop
  // of small calls keeps one count) and throws lk::Interrupted before anything visible changes:
  // the outputs and the remembered vectors are written only after the last poll.
  void compute_eigenpairs(std::span<const double> w, std::span<double> eigvals, std::span<double> eigvecs,
                          InterruptPoll* poll = nullptr);

  // compute_eigenpairs() in two halves: the outputs, then (commit) the vectors remembered for the
  // next call's signs, for a caller that may still drop the result. commit() does nothing when no
  // result waits.
  void prepare(std::span<const double> w, std::span<double> eigvals, std::span<double> eigvecs,
               InterruptPoll* poll = nullptr);
  void commit() noexcept;

  std::uint64_t size() const noexcept { return n_; }

 private:
  // The steps of compute_eigenpairs(). The Laplacian and its inverse square-root degrees from w;
  // work_ set to it and vectors_ to the identity; the sweeps of cyclic Jacobi rotations (the only
  // step that polls); one rotation zeroing work_(p, q); eigenvalues (negatives raised to 0.0) and
  // the columns of vectors_ into ascending order in eigvals and sorted_; the sign of each column
  // of sorted_ fixed against the previous call's vectors, or by its largest entry on the first.
  void build_laplacian(std::span<const double> w) noexcept;
  void start_rotations() noexcept;
  void jacobi_sweeps(InterruptPoll& poll);
  void rotate(std::size_t p, std::size_t q) noexcept;
  void sort_eigenpairs(std::span<double> eigvals) noexcept;
  void fix_signs() noexcept;

  std::uint64_t n_;
  bool tracking_off_;
  bool has_prev_ = false;
  bool pending_ = false;  // sorted_ holds vectors that commit() remembers
  std::vector<double> laplacian_;
  std::vector<double> inv_sqrt_deg_;
  std::size_t ld_;  // row stride of work_
  std::vector<double> work_;
  std::vector<double> vectors_;  // transposed: row j is the vector of column j
  std::vector<double> prev_vectors_;
  std::vector<double> sorted_;        // column reordering scratch
  std::vector<std::uint64_t> order_;  // sort permutation scratch
};

}  // namespace lk::models
