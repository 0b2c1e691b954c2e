// The operating system's random source: getrandom(2), or /dev/urandom where that system call
// is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/errors.hpp"

namespace lk::zk {

// Fills `out` completely, or returns the system's error (errno and its text).
std::optional<OsError> os_random(std::span<std::uint8_t> out);

// Test seam: replaces the source for the calling process and returns the previous one; a null
// argument restores the operating system's source.
using RandomSource = std::optional<OsError> (*)(std::span<std::uint8_t>);
RandomSource set_random_source(RandomSource src);

}  // namespace lk::zk
