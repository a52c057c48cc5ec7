// The onion service's status and rendezvous rules on a clock of the test's own, fed with
// the control events tor writes.
#include "native/network/onion_service_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruded::network {
namespace {

using namespace std::chrono_literals;
using State = OnionComponentState;
using Clock = std::chrono::steady_clock;

// 56 characters, the length of a v3 onion address without its ".onion" ending, which is how the
// event lines below carry it.
constexpr std::string_view kId = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcd";

// 650 is the status the control protocol gives to asynchronous events. The text becomes the single
// line of the reply, without a data block.
TorReply event(std::string text) {
  TorReply reply;
  reply.status = 650;
  reply.lines.push_back({.text = std::move(text), .data = std::nullopt});
  return reply;
}

// Builds a CIRC line for an introduction circuit. The space before extra is added only when extra
// has text, so a line without a REASON has no trailing blank.
std::string intro(int id, std::string_view what, std::string_view hs_state, std::string_view extra = "") {
  return "CIRC " + std::to_string(id) + " " + std::string(what) +
         " $AA~r0 BUILD_FLAGS=IS_INTERNAL PURPOSE=HS_SERVICE_INTRO HS_STATE=" + std::string(hs_state) +
         " REND_QUERY=" + std::string(kId) + (extra.empty() ? "" : " ") + std::string(extra);
}

// The word after the action is the service address, by which the tracker tells its own service
// from others; hsdir names the directory that the upload goes to.
std::string hs_desc(std::string_view action, std::string_view hsdir, std::string_view extra = "") {
  return "HS_DESC " + std::string(action) + " " + std::string(kId) + " UNKNOWN " + std::string(hsdir) +
         (extra.empty() ? "" : " ") + std::string(extra);
}

// Runs the rule over pairs of states, without a tracker. One Broken component is enough beside a
// Running one, but not beside one that is Bootstrapping, Recovering or Shutdown. Two
// DegradedUnreachable components do not count as broken either.
TEST(OnionServiceStatusTest, BrokenOnlyWhenNoComponentIsStartingOrRecovering) {
  struct Case {
    State intro, publisher;
    bool broken;
  };
  const std::vector<Case> cases{
      {State::Running, State::Running, false},
      {State::Broken, State::Running, true},
      {State::Running, State::Broken, true},
      {State::Broken, State::Recovering, false},
      {State::Broken, State::Bootstrapping, false},
      {State::Shutdown, State::Broken, false},
      {State::DegradedUnreachable, State::DegradedUnreachable, false},
      {State::Broken, State::Broken, true},
  };
  for (const Case& c : cases) {
    OnionServiceStatus status{.intro_points = {.state = c.intro, .problem = std::nullopt},
                              .publisher = {.state = c.publisher, .problem = std::nullopt}};
    EXPECT_EQ(onion_service_broken(status), c.broken) << describe_onion_status(status);
  }
}

// The steps feed one tracker, so a row's expected states depend on the rows before it, and
// inserting or moving a row can change the later ones.
TEST(OnionServiceStatusTest, IntroductionPointsAndPublisherFollowTheEvents) {
  struct Step {
    std::string event;
    State intro, publisher;
  };
  // One or two established circuits give DegradedReachable and the third gives Running. On the way
  // down, closing 2 leaves two, losing 1 leaves one, and closing 3 leaves none, which is
  // Recovering and not Bootstrapping again. For the publisher, the failure at $D1 changes nothing
  // while $D2 is still pending, and the one success at $D2 is enough for Running.
  const std::vector<Step> steps{
      {intro(1, "LAUNCHED", "HSSI_CONNECTING"), State::Bootstrapping, State::Bootstrapping},
      {"CIRC_MINOR 1 PURPOSE_CHANGED $AA~r0 PURPOSE=HS_SERVICE_INTRO HS_STATE=HSSI_ESTABLISHED REND_QUERY=" +
           std::string(kId) + " OLD_PURPOSE=HS_SERVICE_INTRO OLD_HS_STATE=HSSI_CONNECTING",
       State::DegradedReachable, State::Bootstrapping},
      {intro(2, "BUILT", "HSSI_ESTABLISHED"), State::DegradedReachable, State::Bootstrapping},
      {intro(3, "BUILT", "HSSI_ESTABLISHED"), State::Running, State::Bootstrapping},
      {hs_desc("UPLOAD", "$D1~h1", "HSDIR_INDEX=x"), State::Running, State::Bootstrapping},
      {hs_desc("UPLOAD", "$D2~h2", "HSDIR_INDEX=x"), State::Running, State::Bootstrapping},
      {hs_desc("FAILED", "$D1~h1", "REASON=UPLOAD_REJECTED"), State::Running, State::Bootstrapping},
      {hs_desc("UPLOADED", "$D2~h2"), State::Running, State::Running},
      // A whole round failing puts the publisher into Recovering.
      {hs_desc("UPLOAD", "$D1~h1"), State::Running, State::Running},
      {hs_desc("FAILED", "$D1~h1", "REASON=QUERY_NO_HSDIR"), State::Running, State::Recovering},
      // Another service's events change nothing.
      {"HS_DESC UPLOADED otherotherotherotherotherotherotherotherotherotherothe UNKNOWN $D1~h1", State::Running,
       State::Recovering},
      {intro(2, "CLOSED", "HSSI_ESTABLISHED", "REASON=FINISHED"), State::DegradedReachable, State::Recovering},
      {intro(1, "FAILED", "HSSI_ESTABLISHED", "REASON=TIMEOUT"), State::DegradedReachable, State::Recovering},
      {intro(3, "CLOSED", "HSSI_ESTABLISHED", "REASON=DESTROYED"), State::Recovering, State::Recovering},
  };
  // The tracker is given the name with ".onion" here and without it in the tests below; both have
  // to match the bare address in the events.
  OnionServiceTracker tracker(std::string(kId) + ".onion");
  // The time stands still through all steps, so the state changes come from the events alone.
  const Clock::time_point now{};
  for (const Step& step : steps) {
    (void)tracker.on_event(event(step.event), now);
    const auto status = tracker.status();
    EXPECT_EQ(status.intro_points.state, step.intro) << step.event;
    EXPECT_EQ(status.publisher.state, step.publisher) << step.event;
  }
  const auto status = tracker.status();
  // The problem kept is the REASON of the latest loss: DESTROYED from circuit 3, not FINISHED or
  // TIMEOUT from the circuits lost before it.
  EXPECT_EQ(status.intro_points.problem, "DESTROYED");
  EXPECT_EQ(status.publisher.problem, "QUERY_NO_HSDIR");
  EXPECT_EQ(describe_onion_status(status),
            "introduction points: Recovering (DESTROYED); descriptor publisher: Recovering (QUERY_NO_HSDIR)");
  // Both components are Recovering at this point, so the service is not broken until mark_gone
  // overrides that.
  EXPECT_FALSE(onion_service_broken(status));
  tracker.mark_gone("onion service is no longer running in tor");
  EXPECT_TRUE(onion_service_broken(tracker.status()));
}

// The state in this line is HSSR_CONNECTING whatever the event, so even the CLOSED line of a
// joined circuit says so. That a circuit has joined is told only by the CIRC_MINOR line from
// joined().
std::string rend(int id, std::string_view what, std::string_view rest = "") {
  return "CIRC " + std::to_string(id) + " " + std::string(what) +
         " BUILD_FLAGS=IS_INTERNAL,NEED_CAPACITY PURPOSE=HS_SERVICE_REND HS_STATE=HSSR_CONNECTING REND_QUERY=" +
         std::string(kId) + (rest.empty() ? "" : " ") + std::string(rest);
}

std::string joined(int id) {
  return "CIRC_MINOR " + std::to_string(id) +
         " PURPOSE_CHANGED $AA~r0 PURPOSE=HS_SERVICE_REND HS_STATE=HSSR_JOINED REND_QUERY=" + std::string(kId) +
         " OLD_PURPOSE=HS_SERVICE_REND OLD_HS_STATE=HSSR_CONNECTING";
}

// Four circuits take four paths: 10 never joins, 11 joins and stays open, 12 fails before joining,
// and 13 joins and is then closed.
TEST(OnionServiceStatusTest, RendezvousDeadlinesCloseCircuitsWithTheirTexts) {
  // A circuit that has not joined may live for 10 s and a joined one for 300 s. Both limits run
  // from LAUNCHED: circuit 11 joined at 2 s, yet is closed at 300 s and not at 302 s.
  OnionServiceTracker tracker(kId, OnionServiceTimings{.acceptance = 10s, .request = 300s});
  const Clock::time_point t0{};
  std::uint64_t counted = 0;
  for (int id : {10, 11, 12, 13}) counted += tracker.on_event(event(rend(id, "LAUNCHED")), t0).new_rendezvous;
  EXPECT_EQ(counted, 4u);
  // A repeated LAUNCHED for the same circuit is not a new request.
  EXPECT_EQ(tracker.on_event(event(rend(10, "LAUNCHED")), t0).new_rendezvous, 0u);
  (void)tracker.on_event(event(joined(11)), t0 + 2s);
  (void)tracker.on_event(event(joined(13)), t0 + 2s);
  // A failure before the join is reported at once with tor's REASON, without waiting for the
  // acceptance deadline.
  auto failed = tracker.on_event(event(rend(12, "FAILED", "REASON=TIMEOUT")), t0 + 3s);
  EXPECT_EQ(failed.errors, std::vector<std::string>{"rendezvous request acceptance failed: TIMEOUT"});
  // The reader closing its joined circuit records nothing.
  auto closed = tracker.on_event(event(rend(13, "CLOSED", "REASON=FINISHED")), t0 + 4s);
  EXPECT_TRUE(closed.errors.empty());

  // The deadline is inclusive: nothing is due at 9 s, and circuit 10 is due at exactly 10 s.
  EXPECT_TRUE(tracker.on_tick(t0 + 9s).close_circuits.empty());
  auto unjoined = tracker.on_tick(t0 + 10s);
  EXPECT_EQ(unjoined.close_circuits, std::vector<std::string>{"10"});
  EXPECT_EQ(unjoined.errors, std::vector<std::string>{"rendezvous request acceptance timed out"});
  // Circuit 10 is not handed out a second time, although tor has not yet said that it closed.
  EXPECT_TRUE(tracker.on_tick(t0 + 299s).close_circuits.empty());
  auto old = tracker.on_tick(t0 + 300s);
  EXPECT_EQ(old.close_circuits, std::vector<std::string>{"11"});
  EXPECT_EQ(old.errors, std::vector<std::string>{"rendezvous request timed out"});
  // A circuit leaves the count when its deadline passes and not when tor confirms the close, so
  // none is open here.
  EXPECT_EQ(tracker.open_rendezvous(), 0u);
  // tor's CLOSED for a circuit we closed is not a second failure.
  EXPECT_TRUE(tracker.on_event(event(rend(10, "CLOSED", "REASON=REQUESTED")), t0 + 301s).errors.empty());
}

// Neither the count of new requests nor the set of open ones stops at a limit within these 200
// circuits.
TEST(OnionServiceStatusTest, EveryRendezvousIsCountedHoweverManyAreOpen) {
  OnionServiceTracker tracker(kId);
  std::uint64_t counted = 0;
  for (int id = 0; id < 200; ++id)
    counted += tracker.on_event(event(rend(id, "LAUNCHED")), Clock::time_point{}).new_rendezvous;
  EXPECT_EQ(counted, 200u);
  EXPECT_EQ(tracker.open_rendezvous(), 200u);
  // The tick comes at the moment of the launches, so the circuits have age zero and no deadline
  // has passed.
  EXPECT_TRUE(tracker.on_tick(Clock::time_point{}).close_circuits.empty());
}

}  // namespace
}  // namespace ruded::network
