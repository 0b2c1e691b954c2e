// The proof reader: whatever it accepts writes back to the same bytes (one encoding per proof).
#include <cstdint>
#include <span>

#include "fuzz.hpp"
#include "zk/range_proof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto proof = lk::zk::RangeProof::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!proof) return 0;
  LK_FUZZ_CHECK((size - 288) % 64 == 0);
  const auto back = proof->to_bytes();
  LK_FUZZ_CHECK(back.size() == size && std::equal(back.begin(), back.end(), data));
  return 0;
}
