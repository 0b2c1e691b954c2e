// Merlin transcripts (version 1.0) on the subset of STROBE-128 v1.0.2 that Merlin uses.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "zk/ristretto.hpp"
#include "zk/scalar.hpp"

namespace lk::zk {

// Keeps only the STROBE operations Merlin needs. A public call with more = false starts a new
// operation; more = true continues the last one.
class Strobe128 {
 public:
  explicit Strobe128(std::span<const std::uint8_t> protocol_label);
  void meta_ad(std::span<const std::uint8_t> data, bool more);
  void ad(std::span<const std::uint8_t> data, bool more);
  void prf(std::span<std::uint8_t> out, bool more);

 private:
  void run_f();
  void permute();
  void absorb(std::span<const std::uint8_t> data);
  void squeeze(std::span<std::uint8_t> out);
  void begin_op(std::uint8_t flags, bool more);

  // The Keccak-f[1600] state, 25 lanes serialised little-endian.
  std::uint8_t state_[200];
  // The next rate byte to absorb into or squeeze from. run_f resets it to 0.
  std::uint8_t pos_ = 0;
  // Start of the current operation. It is written into the next header and into the padding.
  std::uint8_t pos_begin_ = 0;
  // Flags of the current operation, checked when a call continues it.
  std::uint8_t cur_flags_ = 0;
};

// Labelled appends and challenges over one Strobe128. Each challenge depends on every earlier
// call, in order.
class Transcript {
 public:
  explicit Transcript(std::span<const std::uint8_t> label);
  explicit Transcript(std::string_view label);

  void append_message(std::string_view label, std::span<const std::uint8_t> message);
  void append_u64(std::string_view label, std::uint64_t x);
  void challenge_bytes(std::string_view label, std::span<std::uint8_t> out);

  // The range proof's extensions.
  void append_point(std::string_view label, const PointBytes& p) { append_message(label, p); }
  void append_scalar(std::string_view label, const Scalar& s);
  // False, with nothing appended, for the identity's encoding (32 zero bytes).
  bool validate_and_append_point(std::string_view label, const PointBytes& p);
  Scalar challenge_scalar(std::string_view label);

 private:
  Strobe128 strobe_;
};

}  // namespace lk::zk
