// The time rules every author workflow check shares: Unix seconds, a tolerance of 300
// seconds against a clock, and additions that saturate at 2^64 - 1 instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace ruded::author::detail {

inline constexpr std::uint64_t kClockToleranceSeconds = 300;

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace ruded::author::detail
