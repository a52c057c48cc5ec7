// The sharing status's writers of the onion service task and the self-check: which fields
// each one writes, and the states a run of checks leaves.
#include "app/sharing/sharing_status_writers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruded::app {
namespace {

using contract::AuthorServiceStatus;
using contract::SharingState;

// The state is left at its default, Connecting, which the first rows of the table of checks below
// rely on.
SharingStatus fresh() {
  AuthorServiceStatus status;
  status.transport = std::string(kConnectingToTor);
  return SharingStatus(status);
}

TEST(SharingStatusWritersTest, ServiceStatusReplacesTransportCountsAndRequestError) {
  SharingStatus status = fresh();
  // The two counts differ, 4 rendezvous requests and 9 stream requests, so swapping them would
  // fail the test.
  record_service_status(status, "introduction points: Running; descriptor publisher: Running", 4, 9,
                        std::string("onion stream 3: HTTP connection timed out"));
  auto now = status.snapshot();
  EXPECT_EQ(now.transport, "introduction points: Running; descriptor publisher: Running");
  EXPECT_EQ(now.rendezvous_requests, 4u);
  EXPECT_EQ(now.stream_requests, 9u);
  EXPECT_EQ(now.request_error, "onion stream 3: HTTP connection timed out");
  // An empty slot clears a text held before.
  record_service_status(status, "d", 4, 9, std::nullopt);
  EXPECT_EQ(status.snapshot().request_error, std::nullopt);
}

// Follows lastError through a whole run: a launch failure sets it, a working service leaves it, a
// broken service replaces it, and a passed check clears it.
TEST(SharingStatusWritersTest, FailureAndBrokenTextsStayUntilAVerifiedCheck) {
  SharingStatus status = fresh();
  record_launch_failure(status, "network error: Onion Service bootstrap timed out");
  // Reconnecting is reached here although no check has passed yet, unlike in the table of checks
  // below, where it follows a verified state.
  mark_reconnecting(status);
  auto now = status.snapshot();
  EXPECT_EQ(now.transport, "Tor connection failed; retrying in background");
  EXPECT_EQ(now.state, SharingState::Reconnecting);
  EXPECT_EQ(now.last_error, "network error: Onion Service bootstrap timed out");
  // A later successful start writes the status but leaves lastError.
  record_service_status(status, "D", 0, 0, std::nullopt);
  EXPECT_EQ(status.snapshot().last_error, "network error: Onion Service bootstrap timed out");
  // The description goes into transport as it is, and into lastError behind a fixed prefix.
  record_service_broken(status, "D");
  now = status.snapshot();
  EXPECT_EQ(now.last_error, "Onion service entered a broken state: D");
  EXPECT_EQ(now.transport, "D");
  // No error text means that the check passed: the state becomes Verified, the time is noted and
  // lastError is emptied.
  record_verification_result(status, std::nullopt, 0);
  now = status.snapshot();
  EXPECT_EQ(now.state, SharingState::Verified);
  EXPECT_TRUE(now.last_verified_at.has_value());
  EXPECT_EQ(now.last_error, std::nullopt);
}

TEST(SharingStatusWritersTest, ChecksMoveTheStateAsTheyFail) {
  struct Step {
    bool success;
    std::uint32_t failures;
    SharingState state;
  };
  // The caller passes the number of failures in a row; here 3 gives Attention. Below that the
  // state depends on the past: before any passed check a failure gives Connecting, even after
  // Attention as in the fourth row, and after one it gives Reconnecting.
  const std::vector<Step> steps{
      {false, 1, SharingState::Connecting},   {false, 2, SharingState::Connecting},
      {false, 3, SharingState::Attention},    {false, 1, SharingState::Connecting},
      {true, 0, SharingState::Verified},      {false, 1, SharingState::Reconnecting},
      {false, 2, SharingState::Reconnecting}, {false, 3, SharingState::Attention},
  };
  SharingStatus status = fresh();
  for (const Step& step : steps) {
    // The text stands for a failed check and its absence for a passed one.
    record_verification_result(status, step.success ? std::nullopt : std::optional<std::string>("miss"), step.failures);
    EXPECT_EQ(status.snapshot().state, step.state) << step.failures;
  }
  // Set by the one passed check in the table and kept through the three failures after it. The
  // error recorded next must not move it either, while the state stays at Attention and lastError
  // takes the new text.
  const auto verified_at = status.snapshot().last_verified_at;
  record_verification_error(status, "network error: Tor bootstrap timed out");
  const auto now = status.snapshot();
  EXPECT_EQ(now.state, SharingState::Attention);
  EXPECT_EQ(now.last_verified_at, verified_at);
  EXPECT_EQ(now.last_error, "network error: Tor bootstrap timed out");
}

}  // namespace
}  // namespace ruded::app
