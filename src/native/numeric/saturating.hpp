// Unsigned additions that stop at 2^64 - 1 instead of wrapping: a sum that overflows reads as
// over every limit it is compared with, never as a small number. Pure; any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace ruded::numeric {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace ruded::numeric
