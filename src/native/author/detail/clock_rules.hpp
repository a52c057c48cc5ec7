// The time rules every author workflow check shares: Unix seconds, a tolerance of 300
// seconds against a clock, and additions that saturate at 2^64 - 1 instead of wrapping.
#pragma once

#include <cstdint>

#include "native/numeric/saturating.hpp"

namespace ruded::author::detail {

inline constexpr std::uint64_t kClockToleranceSeconds = 300;

using numeric::saturating_add;

}  // namespace ruded::author::detail
