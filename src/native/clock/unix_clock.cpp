/*
 * Both ways of reading the time end in unix_seconds_at, unless the caller supplies a clock of its
 * own.
 */
#include "native/clock/unix_clock.hpp"

namespace ruded::clock {

std::expected<std::uint64_t, std::string> unix_seconds_at(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Tested before the cast to seconds: -0.5 s would truncate to 0 and pass, and -2 s would wrap to
  // a huge unsigned value.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return std::unexpected(std::string(kClockBeforeEpoch));
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::expected<std::uint64_t, std::string> current_unix_seconds() {
  return unix_seconds_at(std::chrono::system_clock::now());
}

std::expected<std::uint64_t, std::string> read_clock(const UnixClock& clock) {
  return clock ? clock() : current_unix_seconds();
}

}  // namespace ruded::clock
