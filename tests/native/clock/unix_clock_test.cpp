/*
 * Checks that a time point becomes whole Unix seconds, that one before the epoch gives an error,
 * and that the live clock reads plausibly.
 */
#include "native/clock/unix_clock.hpp"

#include <gtest/gtest.h>

namespace ruded::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(UnixClockTest, CutsTheFractionOfASecond) {
  EXPECT_EQ(unix_seconds_at(system_clock::time_point(milliseconds(10'900))), 10u);
  EXPECT_EQ(unix_seconds_at(system_clock::time_point()), 0u);
}

TEST(UnixClockTest, AClockBeforeTheEpochIsAnError) {
  // Dropping the fraction alone would turn -1 ms into second 0 and hide the error.
  auto result = unix_seconds_at(system_clock::time_point(milliseconds(-1)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "second time provided was later than self");
}

TEST(UnixClockTest, ReadsTheSystemClock) {
  auto now = current_unix_seconds();
  ASSERT_TRUE(now);
  EXPECT_GT(*now, 1'700'000'000u);  // after November 2023
}

}  // namespace
}  // namespace ruded::clock
