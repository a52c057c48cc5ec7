// The Wi-Fi-only seeding monitor with a scripted network answer and a recording stop.
#include "app/data_plane/seeding_monitor.hpp"

#include "data_plane_run_fixture.hpp"

#include <atomic>
#include <deque>
#include <string>

namespace ruded::app {
namespace seeding_monitor_test {

using namespace std::chrono_literals;

// Plays back a list of answers and counts the questions. The last answer is never removed, so it
// repeats for as long as the monitor asks. The list must start with at least one answer, because
// front() on an empty deque is undefined.
class ScriptedWifi final : public UnmeteredWifiCheck {
 public:
  explicit ScriptedWifi(std::deque<std::expected<bool, std::string>> answers) : answers_(std::move(answers)) {}
  std::expected<bool, std::string> is_unmetered_wifi() override {
    std::lock_guard lock(mutex_);
    ++asked;
    auto answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  std::atomic<int> asked{0};

 private:
  std::mutex mutex_;
  std::deque<std::expected<bool, std::string>> answers_;
};

class SeedingMonitorTest : public data_plane_testing::DataPlaneRunTest {
 protected:
  // A stop that moves the generation like the shutdown and answers `warning`.
  SeedingShutdown recording_stop(std::optional<std::string> warning) {
    // The captures live in the lambda object and not in the coroutine frame, so the stop function
    // has to outlive the coroutine it started.
    return [this, warning](std::uint64_t expected) -> async::awaitable<std::optional<std::string>> {
      stops_.push_back(expected);
      // The generation moves only while it is still the expected one, so a late stop leaves a
      // newer run alone.
      if (state_.generation->load() == expected) state_.generation->fetch_add(1);
      co_return warning;
    };
  }
  // Returns once the monitor has ended, so the callers can read the counts and recorded stops
  // straight away.
  void monitor(std::shared_ptr<ScriptedWifi> wifi, SeedingShutdown stop, std::uint64_t at) {
    run(monitor_seeding_policy(state_, at, std::move(wifi), std::move(stop), 10ms));
  }
  std::vector<std::uint64_t> stops_;
};

TEST_F(SeedingMonitorTest, StopsWhenTheNetworkNoLongerAllowsSeeding) {
  struct Case {
    const char* name;
    std::deque<std::expected<bool, std::string>> answers;
    std::optional<std::string> warning;
    int asked;
    std::string lines;
  };
  // With {true, true, false} the first two answers let seeding go on and the third stops it, hence
  // three questions. A failed check counts as a refusal and stops at the first pass. A plain stop
  // prints nothing; only a failed check or a warning from the stop gives a line.
  const std::vector<Case> cases{
      {"metered after two passes", {true, true, false}, std::nullopt, 3, ""},
      {"no answer",
       {std::unexpected(std::string("NetworkManager is not running"))},
       std::nullopt,
       1,
       "could not verify the Wi-Fi-only seeding policy: NetworkManager is not running\n"},
      {"stop with a warning",
       {false},
       "network error: router task failed",
       1,
       "could not stop metered Vodu & Vazu sharing: network error: router task failed\n"},
  };
  for (const auto& c : cases) {
    start_run();
    stops_.clear();
    const std::uint64_t at = generation();
    auto wifi = std::make_shared<ScriptedWifi>(c.answers);
    ::testing::internal::CaptureStderr();
    monitor(wifi, recording_stop(c.warning), at);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines) << c.name;
    EXPECT_EQ(wifi->asked.load(), c.asked) << c.name;
    // Exactly one stop, made with the generation the monitor was started for.
    EXPECT_EQ(stops_, std::vector<std::uint64_t>{at}) << c.name;
  }
}

TEST_F(SeedingMonitorTest, AMonitorOfAStoppedDataPlaneEndsWithoutStoppingANewerOne) {
  start_run();
  const std::uint64_t at = generation();
  stop_run();
  start_run();
  // The scripted answer would stop sharing if it were asked for. No question at all shows that the
  // generation is compared before the network is checked.
  auto wifi = std::make_shared<ScriptedWifi>(std::deque<std::expected<bool, std::string>>{false});
  monitor(wifi, recording_stop(std::nullopt), at);
  EXPECT_EQ(wifi->asked.load(), 0);
  EXPECT_TRUE(stops_.empty());
  // Nothing running at all: the same.
  stop_run();
  // This time the generation passed is the current one, so the monitor ends because nothing runs
  // and not because its number is stale. The count covers both calls, as `wifi` is shared.
  monitor(wifi, recording_stop(std::nullopt), generation());
  EXPECT_EQ(wifi->asked.load(), 0);
}

}  // namespace seeding_monitor_test
}  // namespace ruded::app
