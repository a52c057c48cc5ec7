/*
 * Checks when a discovery pass is due and how its result changes the schedule and the sharing
 * status. The schedule is plain data: the due check reads it with the current revision and clock,
 * and recording a result writes it back. The status is shared and carries its own revision, so a
 * result reaches it only while the two revisions agree. Times are passed in as numbers, so no test
 * waits.
 */
#include "app/sharing/discovery_task.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "support/running_service.hpp"

namespace ruded::app {
namespace {

using contract::DiscoveryState;
using Clock = std::expected<std::uint64_t, std::string>;

const Clock kNoClock = std::unexpected(std::string("clock unreadable"));

TEST(DiscoveryScheduleTest, APassIsDueWhenTheRevisionMovedOrTheRefreshTimeCame) {
  struct Case {
    DiscoverySchedule schedule;
    std::uint64_t revision;
    Clock now;
    bool due;
  };
  // The schedule fields are last listed revision, next due time and delay. With {1, 200, 5} at
  // revision 1, time 199 is too early and 200 is due; revision 2 is due at once, whatever the
  // clock says.
  const Case cases[] = {
      {{}, 1, 100, true},                 // first check
      {{}, 0, kNoClock, false},           // nothing moved, no clock
      {{1, 200, 5}, 1, 199, false},       // listed, not yet due
      {{1, 200, 5}, 1, 200, true},        // due exactly then
      {{1, 200, 5}, 2, 100, true},        // the settings changed
      {{1, 200, 5}, 1, kNoClock, false},  // listed, clock unreadable
      {{1, 200, 5}, 2, kNoClock, true},   // changed, clock unreadable
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(discovery_pass_due(c.schedule, c.revision, c.now), c.due) << i;
  }
}

class DiscoveryResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::contract::DiscoveryInput input{"https://index.example/", {}};
    status_ = std::make_shared<SharingStatus>(
        new_sharing_status(1, {}, "Harbour Press", ruded::testing::free_payment_input(), input));
  }
  [[nodiscard]] contract::AuthorServiceStatus snapshot() const { return sharing_status_snapshot(*status_); }

  SharingStatusPtr status_;
  DiscoverySchedule schedule_;
};

TEST_F(DiscoveryResultTest, AFailureDoublesThePauseUpToAMinuteAndASuccessListsAndSchedulesTheRefresh) {
  const std::expected<void, std::string> failed = std::unexpected(std::string("network error: refused"));
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 5; ++i) {
    record_discovery_result(*status_, schedule_, 1, failed, 1000);
    delays.push_back(schedule_.delay);
  }
  // The delay doubles from 5 and is capped: 10, 20, 40, then 80 cut to 60.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{10, 20, 40, 60, 60}));
  // A failure leaves the revision unlisted, so 0 still differs from 1 and the pass stays due.
  EXPECT_EQ(schedule_.last_revision, 0u);
  EXPECT_EQ(schedule_.next_due, 0u);
  EXPECT_EQ(snapshot().discovery, DiscoveryState::Failed);
  EXPECT_EQ(snapshot().discovery_error, "network error: refused");

  record_discovery_result(*status_, schedule_, 1, {}, 1000);
  EXPECT_EQ(schedule_.last_revision, 1u);
  // 1'296'000 seconds are 15 days of 86'400 seconds.
  EXPECT_EQ(schedule_.next_due, 1000u + 1'296'000u);
  EXPECT_EQ(schedule_.delay, 5u);
  EXPECT_EQ(snapshot().discovery, DiscoveryState::Listed);
  EXPECT_EQ(snapshot().discovery_error, std::nullopt);
}

TEST_F(DiscoveryResultTest, TheRefreshTimeSaturatesAndFallsBackToFifteenDaysWithoutAClock) {
  // A plain addition would wrap round to 1'295'998, a time long past, and make every check due.
  record_discovery_result(*status_, schedule_, 1, {}, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(schedule_.next_due, std::numeric_limits<std::uint64_t>::max());
  // Without a clock the refresh time is counted from zero.
  record_discovery_result(*status_, schedule_, 1, {}, kNoClock);
  EXPECT_EQ(schedule_.next_due, 1'296'000u);
}

TEST_F(DiscoveryResultTest, AResultForAnOlderRevisionMovesTheScheduleButNotTheStatus) {
  // Moves the status to revision 2, so the results for revision 1 below arrive late.
  update_sharing_settings(*status_, {}, "Harbour Press", ruded::testing::free_payment_input(), std::nullopt);
  const auto before = snapshot();
  ASSERT_EQ(before.revision, 2u);
  record_discovery_result(*status_, schedule_, 1, std::unexpected(std::string("late failure")), 1000);
  record_discovery_result(*status_, schedule_, 1, {}, 1000);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(schedule_.last_revision, 1u);
  // Revision 1 was listed but 2 is current, so a pass is due long before the refresh time of
  // 1'297'000.
  EXPECT_TRUE(discovery_pass_due(schedule_, 2, 1000));
}

}  // namespace
}  // namespace ruded::app
