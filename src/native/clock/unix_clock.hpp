// The wall clock in whole Unix seconds, as signed records, announcements and the wallet
// need it. Any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ruded::clock {

// The failure text when the clock stands before 1970-01-01 00:00:00 UTC; callers pass it on.
inline constexpr std::string_view kClockBeforeEpoch = "second time provided was later than self";

// Whole seconds since the Unix epoch by the system (wall) clock, the fraction cut off.
[[nodiscard]] std::expected<std::uint64_t, std::string> current_unix_seconds();

// The same for a given reading of the system clock.
[[nodiscard]] std::expected<std::uint64_t, std::string> unix_seconds_at(std::chrono::system_clock::time_point time);

// Where a command reads the time, so that tests and benchmarks can live through days in
// seconds: Unix seconds or the clock's error text. An empty one is the system clock.
using UnixClock = std::function<std::expected<std::uint64_t, std::string>()>;
[[nodiscard]] std::expected<std::uint64_t, std::string> read_clock(const UnixClock& clock);

}  // namespace ruded::clock
