/*
 * Checks how the status of a sharing is built, edited, written as JSON and sent as events. The
 * first tests call the rules directly: a discovery input is filtered, and the filtered value
 * decides between updating and disabled. The settings test then changes one SharingStatus step by
 * step and reads it back through snapshots. The last test runs the emitting task on a runtime,
 * where a sink records events under a mutex and wakes the test thread, which compares the bodies
 * with the JSON of the current snapshot.
 */
#include "app/state/author_service_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shell/shell_services.hpp"
#include "native/async/runtime.hpp"
#include "native/records/json_record.hpp"

namespace ruded::app {
namespace author_service_session_test {

using contract::AuthorServiceStatus;
using contract::DiscoveryState;
using app::contract::DiscoveryInput;

// The id is 64 times 'a', so the expected JSON can rebuild it with the same expression. Fields
// left unset here appear there as empty strings and an empty list.
contract::PublisherSharingSummary summary_named(std::string onion) {
  contract::PublisherSharingSummary summary;
  summary.publisher_id = std::string(64, 'a');
  summary.onion_address = std::move(onion);
  summary.chapter_count = 1;
  return summary;
}

// The JSON test serialises this same value for its expected text, so it does not depend on the
// defaults of the other payment fields.
app::contract::ServicePaymentInput free_payment() {
  app::contract::ServicePaymentInput payment;
  payment.rail = "free";
  return payment;
}

TEST(SharingDiscoveryRuleTest, KeepsANonBlankIndexExactlyAsReceived) {
  struct Case {
    std::optional<DiscoveryInput> input;
    std::optional<DiscoveryInput> kept;
  };
  // The spaces around the URL and in the second tag must survive: blankness decides whether the
  // input is kept, and nothing is trimmed.
  const DiscoveryInput spaced{" https://index.example/ ", {"Tag", " b"}};
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {DiscoveryInput{"", {"t"}}, std::nullopt},
      {DiscoveryInput{"   ", {}}, std::nullopt},
      {DiscoveryInput{"\u3000\t\n", {"t"}}, std::nullopt},  // Unicode white space only
      {spaced, spaced},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_discovery_input(c.input), c.kept);
    // The state is derived from the filtered input, so "   " gives nullopt and Disabled, while
    // `spaced` gives Updating.
    EXPECT_EQ(discovery_state_for(effective_discovery_input(c.input)),
              c.kept ? DiscoveryState::Updating : DiscoveryState::Disabled);
  }
}

TEST(SharingStatusTest, ANewSharingStartsConnectingAtRevisionOne) {
  // A blank index drops the whole input, its tag included, which is why the JSON below ends with a
  // null discoveryInput.
  const auto status = new_sharing_status(1'700'000'000, summary_named("x.onion"), "Name", free_payment(),
                                         DiscoveryInput{"  ", {"t"}});
  // Comparing the whole text also pins the key order and that absent values are written as null
  // instead of being left out.
  EXPECT_EQ(records::to_json_text(status),
            R"({"state":"connecting","startedAt":1700000000,"lastVerifiedAt":null,"lastError":null,)"
            R"("requestError":null,"transport":"Connecting to Tor","rendezvousRequests":0,"streamRequests":0,)"
            R"("discovery":"disabled","discoveryError":null,"service":{"publisherId":")" +
                std::string(64, 'a') +
                R"(","paymentWalletAddress":"","publisherLink":"","chapterLinks":[],"onionAddress":"x.onion",)"
                R"("chapterCount":1},"displayName":"Name","payment":)" +
                records::to_json_text(free_payment()) + R"(,"revision":1,"discoveryInput":null})");
}

TEST(SharingStatusTest, UpdatingTheSettingsRaisesTheRevisionByOneAndAnnouncesAgain) {
  const DiscoveryInput index{"https://index.example", {"t"}};
  SharingStatus status(new_sharing_status(5, summary_named("a.onion"), "A", free_payment(), index));
  // A failure and a non-zero counter are planted first, so the checks below can tell fields that
  // are reset from fields that are left alone.
  status.update([](AuthorServiceStatus& s) {
    s.discovery = DiscoveryState::Failed;
    s.discovery_error = "index refused";
    s.rendezvous_requests = 7;
  });

  // No discovery argument: the index stays, discovery goes back to "updating".
  update_sharing_settings(status, summary_named("b.onion"), "B", free_payment(), std::nullopt);
  auto after = sharing_status_snapshot(status);
  // The direct update() above left the revision at 1; the settings call raised it, 1 + 1 = 2.
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(after.discovery_input, index);
  EXPECT_EQ(after.discovery, DiscoveryState::Updating);
  EXPECT_EQ(after.discovery_error, std::nullopt);
  EXPECT_EQ(after.service.onion_address, "b.onion");
  EXPECT_EQ(after.display_name, "B");
  EXPECT_EQ(after.rendezvous_requests, 7u);  // not a settings field
  EXPECT_EQ(after.started_at, 5u);

  // A blank index turns discovery off.
  update_sharing_settings(status, summary_named("b.onion"), "B", free_payment(), DiscoveryInput{" ", {}});
  after = sharing_status_snapshot(status);
  EXPECT_EQ(after.revision, 3u);
  // A missing argument keeps the stored index, as above, while a blank one removes it; the two
  // must not be treated alike.
  EXPECT_EQ(after.discovery_input, std::nullopt);
  EXPECT_EQ(after.discovery, DiscoveryState::Disabled);
}

TEST(SharingStatusTest, AStoppedSharingIsSentAsNull) { EXPECT_EQ(stopped_sharing_status_json(), "null"); }

class RecordingEvents final : public EventSink {
 public:
  // Runs on a runtime thread while the test thread waits, hence the lock. The event name is a
  // view, so it is copied before it is stored.
  std::expected<void, std::string> emit(std::string_view event, std::string body) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(body));
    changed_.notify_all();
    return std::unexpected("no window");  // a failed delivery must not stop the task
  }
  // Returns a copy of all events so far. After ten seconds it returns even with fewer than
  // `count`, so a caller must check the size before indexing.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST(SharingStatusEventTest, SendsASnapshotAtOnceThenAgainUntilCancelled) {
  async::Runtime runtime;
  auto status =
      std::make_shared<SharingStatus>(new_sharing_status(9, summary_named("c.onion"), "C", free_payment(), {}));
  RecordingEvents events;
  auto tasks = std::make_shared<async::TaskSet>(runtime.executor());
  // The task keeps sending to `events`, which lives on this stack, so it has to end before the
  // test returns. The 20 ms interval keeps the wait for later snapshots short.
  tasks->spawn(emit_author_sharing_status(events, status, std::chrono::milliseconds(20)));

  auto first = events.wait_for(1);
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(first[0].first, "author-sharing-status");
  EXPECT_EQ(first[0].second, records::to_json_text(status->snapshot()));

  status->update([](AuthorServiceStatus& s) { s.stream_requests = 3; });
  // Taken after the change, so the first body, which still has the old request count, cannot match
  // it.
  const auto expected = records::to_json_text(status->snapshot());
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    // Each round waits for one event more than the last: with one first event, round 0 waits for 2
    // and round 1 for 3. A snapshot taken just before the change may still arrive, so a body that
    // differs is not a failure.
    for (const auto& [name, body] : events.wait_for(first.size() + 1 + i)) seen = seen || body == expected;
  }
  EXPECT_TRUE(seen);

  // Cancelling has to come first: the task repeats until then, and wait_all() would have nothing
  // to finish on.
  tasks->cancel_all();
  auto done = boost::asio::co_spawn(runtime.executor(), tasks->wait_all(), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace author_service_session_test
}  // namespace ruded::app
