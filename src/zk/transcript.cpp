/*
 * Implements Merlin transcripts on a byte-level STROBE-128 duplex over Keccak-f[1600]. Transcript
 * frames each labelled message or challenge as meta-AD (the label, then a 4-byte little-endian
 * length), followed by an AD or PRF operation on Strobe128. Strobe128 tracks two positions in its
 * 200-byte state: pos_ inside the rate, and pos_begin_ where the current operation began. Both
 * feed the operation headers and the padding. The result depends on call order: prover and
 * verifier must append the same labels and bytes in the same sequence to derive the same
 * challenges.
 */
#include "zk/transcript.hpp"

#include <cassert>
#include <cstring>

#include "zk/keccak.hpp"

namespace lk::zk {

namespace {

// pos_ stays below kRate, and run_f writes at pos_+1 and kRate+1, so every access stays inside the
// 200-byte state.
constexpr std::uint8_t kRate = 166;
// The STROBE operation flags: inbound, application, cipher, transport, meta and keytree.
constexpr std::uint8_t kFlagI = 0x01, kFlagA = 0x02, kFlagC = 0x04, kFlagT = 0x08, kFlagM = 0x10, kFlagK = 0x20;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The state starts from a fixed initialisation block and is permuted once. Then the protocol label
// is absorbed as meta-AD.
Strobe128::Strobe128(std::span<const std::uint8_t> protocol_label) {
  std::memset(state_, 0, sizeof state_);
  static constexpr std::uint8_t kInit[18] = {1,   kRate + 2, 1,   0,   1,   96,  'S', 'T', 'R',
                                             'O', 'B',       'E', 'v', '1', '.', '0', '.', '2'};
  std::memcpy(state_, kInit, sizeof kInit);
  permute();
  meta_ad(protocol_label, false);
}

void Strobe128::run_f() {
  // Pads the block. pos_begin_ and 0x04 go at the current position, and 0x80 goes at kRate+1.
  // After the permutation, the next block starts at position 0 with no open operation.
  state_[pos_] ^= pos_begin_;
  state_[pos_ + 1] ^= 0x04;
  state_[kRate + 1] ^= 0x80;
  permute();
  pos_ = 0;
  pos_begin_ = 0;
}

void Strobe128::permute() {
  // Byte 8i+j is bits 8j to 8j+7 of lane i (little-endian lanes). The result is written back the
  // same way.
  std::uint64_t lanes[25];
  for (int i = 0; i < 25; ++i) {
    std::uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w |= static_cast<std::uint64_t>(state_[8 * i + j]) << (8 * j);
    lanes[i] = w;
  }
  keccak_f1600(lanes);
  for (int i = 0; i < 25; ++i)
    for (int j = 0; j < 8; ++j) state_[8 * i + j] = static_cast<std::uint8_t>(lanes[i] >> (8 * j));
}

void Strobe128::absorb(std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    state_[pos_] ^= b;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::squeeze(std::span<std::uint8_t> out) {
  for (std::uint8_t& b : out) {
    b = state_[pos_];
    // Squeezed bytes are zeroed in the state, as STROBE's PRF does.
    state_[pos_] = 0;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::begin_op(std::uint8_t flags, bool more) {
  // A continued operation writes no new header and must carry the same flags. The assert is active
  // only without NDEBUG.
  if (more) {
    assert(flags == cur_flags_);
    return;
  }
  assert((flags & kFlagT) == 0);
  const std::uint8_t old_begin = pos_begin_;
  // pos_begin_ takes the new start before the two header bytes are absorbed. The header carries
  // the old start and the flags.
  pos_begin_ = static_cast<std::uint8_t>(pos_ + 1);
  cur_flags_ = flags;
  const std::uint8_t header[2] = {old_begin, flags};
  absorb(header);
  // Cipher operations, here only prf, must start on a fresh block. A permutation runs unless
  // absorbing the header already ended the block (pos_ == 0).
  if ((flags & (kFlagC | kFlagK)) != 0 && pos_ != 0) run_f();
}

void Strobe128::meta_ad(std::span<const std::uint8_t> data, bool more) {
  begin_op(kFlagM | kFlagA, more);
  absorb(data);
}

void Strobe128::ad(std::span<const std::uint8_t> data, bool more) {
  begin_op(kFlagA, more);
  absorb(data);
}

void Strobe128::prf(std::span<std::uint8_t> out, bool more) {
  begin_op(kFlagI | kFlagA | kFlagC, more);
  squeeze(out);
}

// Every transcript absorbs the same protocol label first, then binds the caller's label under
// "dom-sep".
Transcript::Transcript(std::span<const std::uint8_t> label) : strobe_(bytes_of("Merlin v1.0")) {
  append_message("dom-sep", label);
}

Transcript::Transcript(std::string_view label) : Transcript(bytes_of(label)) {}

void Transcript::append_message(std::string_view label, std::span<const std::uint8_t> message) {
  // The length is framed as 4 little-endian bytes. Example: 300 bytes becomes 2C 01 00 00.
  const auto len = static_cast<std::uint32_t>(message.size());
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                              static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  // The label opens a meta-AD operation and the length continues it (more = true), so both share
  // one header before the message's own AD.
  strobe_.meta_ad(bytes_of(label), false);
  strobe_.meta_ad(le, true);
  strobe_.ad(message, false);
}

void Transcript::append_u64(std::string_view label, std::uint64_t x) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(x >> (8 * i));
  append_message(label, le);
}

void Transcript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) {
  const auto len = static_cast<std::uint32_t>(out.size());
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                              static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  strobe_.meta_ad(bytes_of(label), false);
  strobe_.meta_ad(le, true);
  // Squeezes out.size() bytes, which depend on everything absorbed before.
  strobe_.prf(out, false);
}

void Transcript::append_scalar(std::string_view label, const Scalar& s) {
  const ScalarBytes b = s.to_bytes();
  append_message(label, b);
}

bool Transcript::validate_and_append_point(std::string_view label, const PointBytes& p) {
  std::uint8_t acc = 0;
  // The OR of all bytes is zero only when all 32 bytes are zero.
  for (auto b : p) acc |= b;
  if (acc == 0) return false;
  append_message(label, p);
  return true;
}

Scalar Transcript::challenge_scalar(std::string_view label) {
  std::uint8_t buf[64];
  challenge_bytes(label, buf);
  // The 64 challenge bytes are reduced modulo ℓ.
  return Scalar::from_wide(buf);
}

}  // namespace lk::zk
