// The Keccak-f[1600] permutation (FIPS 202, 24 rounds), which STROBE runs on directly.
#pragma once

#include <cstdint>

namespace lk::zk {

void keccak_f1600(std::uint64_t lanes[25]);

}  // namespace lk::zk
