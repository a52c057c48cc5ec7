// announce_discovery and the sharing's discovery task against a scripted index on loopback,
// over a publisher state made by the publishing routines and a prepared author service.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/sharing/announce_discovery.hpp"
#include "app/sharing/author_service_preparation.hpp"
#include "app/sharing/discovery_task.hpp"
#include "native/async/runtime.hpp"
#include "native/async/task_set.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/discovery_index.hpp"
#include "support/published_state.hpp"
#include "support/running_service.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using contract::DiscoveryState;
using ruded::testing::DiscoveryIndex;
using ruded::testing::IndexReply;

constexpr std::string_view kPassphrase = "correct horse battery";

// The task's sleeps, recorded and shortened to a few milliseconds; `hook` runs at each.
struct Sleeps {
  // Guards both fields: the task sleeps on a runtime thread while the test reads the delays and
  // swaps the hook from its own.
  std::mutex mutex;
  std::vector<std::uint64_t> delays;
  std::function<void(std::uint64_t)> hook;

  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mutex);
    return delays;
  }
  void set_hook(std::function<void(std::uint64_t)> next) {
    std::lock_guard lock(mutex);
    hook = std::move(next);
  }
};

// The shared pointer is taken by value, so the coroutine's frame keeps the record alive while it
// is suspended, even if the fixture lets go first.
async::awaitable<void> short_sleep(std::shared_ptr<Sleeps> sleeps, std::uint64_t seconds) {
  std::function<void(std::uint64_t)> hook;
  {
    std::lock_guard lock(sleeps->mutex);
    sleeps->delays.push_back(seconds);
    // The hook is copied under the lock and run after it is released. A hook that called seen() or
    // set_hook() with the lock held would deadlock on this non-recursive mutex.
    hook = sleeps->hook;
  }
  if (hook) hook(seconds);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Cancelling only asks the tasks to end; the wait is what makes sure none still runs when this
// returns. The shared pointer by value keeps the set alive through that wait.
async::awaitable<void> stop_tasks(std::shared_ptr<async::TaskSet> tasks) {
  tasks->cancel_all();
  co_await tasks->wait_all();
}

// Polls every 10 ms on the calling thread and tests the condition before the deadline, so it is
// tried at least once. The limit is spent in full only on failure; a condition that comes true
// ends the wait at the next poll.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One title for each request received, resends included, in the order of requests(). A body
// without these keys makes at() throw.
std::vector<std::string> titles(const DiscoveryIndex& index) {
  std::vector<std::string> seen;
  for (const auto& request : index.requests()) seen.push_back(request.decoded.at("payload").at("chapter_title"));
  return seen;
}

class DiscoveryTest : public ruded::testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    fs::create_directories(data());
    now_ = ruded::clock::current_unix_seconds().value();
  }
  // The task must have ended before the sandbox is torn down, since it works on data(). A test may
  // have stopped it already; stopping an empty set again finds nothing to do.
  void TearDown() override {
    if (tasks_) run(stop_tasks(tasks_));
    SandboxedTest::TearDown();
  }

  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }
  [[nodiscard]] fs::path data() const { return data_home() / "app.ruded.author"; }

  // With prepare false the chapters are published but no service has been prepared, so summary_
  // stays empty and announcing is refused until the test prepares one itself.
  void publish(std::vector<ruded::testing::PublishedComicSpec> comics, bool prepare = true) {
    auto state = run(ruded::testing::build_published_state(network_, data(), std::string(kPassphrase),
                                                           std::move(comics), false, now_));
    ASSERT_TRUE(state) << state.error();
    state_ = std::move(*state);
    if (!prepare) return;
    auto prepared = run(prepare_author_service(data(), crypto::SecureString(kPassphrase), "Harbour Press",
                                               ruded::testing::free_payment_input()));
    ASSERT_TRUE(prepared) << prepared.error();
    summary_ = prepared->summary;
  }

  std::expected<std::uint64_t, std::string> announce(std::string url, std::vector<std::string> tags = {},
                                                     std::string_view passphrase = kPassphrase) {
    return run(announce_discovery(network_, data(), crypto::SecureString(passphrase), std::move(url), std::move(tags),
                                  fast_options()));
  }

  // Replaces the real sleep with short_sleep. The lambda holds its own share of the record, which
  // a task may go on using after this call has returned.
  DiscoveryOptions fast_options() {
    DiscoveryOptions options;
    options.pacing.sleep = [sleeps = sleeps_](std::chrono::seconds delay) {
      return short_sleep(sleeps, static_cast<std::uint64_t>(delay.count()));
    };
    return options;
  }

  // A running sharing's status and router slot (made unless there is one), with these
  // discovery settings, and the task.
  void start_task(std::optional<app::contract::DiscoveryInput> input) {
    // A session made by the test beforehand is kept, which lets it take hold of the router slot
    // before the task starts.
    if (!session_) session_ = ruded::testing::fake_running_service(runtime_.executor());
    // The settings are in place before the task is spawned, so its first look already finds the
    // index.
    update_sharing_settings(*session_->status, summary_, "Harbour Press", ruded::testing::free_payment_input(),
                            std::move(input));
    tasks_ = std::make_shared<async::TaskSet>(runtime_.executor());
    tasks_->spawn(run_discovery_announcement(data(), std::make_shared<const crypto::SecureString>(kPassphrase),
                                             session_->router_slot, session_->status, fast_options()));
  }
  [[nodiscard]] contract::AuthorServiceStatus status() const { return sharing_status_snapshot(*session_->status); }

  // The number of sleeps of `seconds` so far.
  std::size_t sleeps_of(std::uint64_t seconds) {
    const auto seen = sleeps_->seen();
    return static_cast<std::size_t>(std::ranges::count(seen, seconds));
  }

  // Members are destroyed from the last up, so the task set and the session go before the runtime
  // whose executor they were given.
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  AuthorNetworkState network_;
  ruded::testing::TempDir index_dir_;
  ruded::testing::PublishedState state_;
  contract::PublisherSharingSummary summary_;
  std::shared_ptr<Sleeps> sleeps_ = std::make_shared<Sleeps>();
  std::shared_ptr<AuthorServiceSession> session_;
  std::shared_ptr<async::TaskSet> tasks_;
  std::uint64_t now_ = 0;
};

TEST_F(DiscoveryTest, AnnouncesEveryListedChapterInComicOrderAndCountsThem) {
  // Comic ids ascend 0x10, 0x33, 0xb2; the middle comic lists nothing.
  publish({{0xb2, {"Lighthouse", "Harbour"}, 1}, {0x33, {}, 1}, {0x10, {"Departure"}, 1}});
  // One 202, then one 429 asking for a 1-second wait; with the script used up, later requests get
  // the index's default reply.
  DiscoveryIndex index(index_dir_.path(), {IndexReply{202, {}}, IndexReply{429, {{"Retry-After", "1"}}}});

  const auto count = announce("  " + index.url("/") + "  ", {"Slice of Life", "ferry"});
  ASSERT_TRUE(count) << count.error();
  // Three chapters were announced although four requests were sent: the resend isn't counted
  // twice.
  EXPECT_EQ(*count, 3u);
  // The rate-limited second announcement was sent again, and only it.
  EXPECT_EQ(titles(index), (std::vector<std::string>{"Departure", "Lighthouse", "Lighthouse", "Harbour"}));
  // The single wait is the one second named by Retry-After; nothing is waited between
  // announcements that succeed.
  EXPECT_EQ(sleeps_->seen(), (std::vector<std::uint64_t>{1}));
  const auto requests = index.requests();
  for (const auto& request : requests) {
    EXPECT_TRUE(request.canonical);
    const auto& payload = request.decoded.at("payload");
    EXPECT_EQ(payload.at("publisher_name"), "Harbour Press");
    EXPECT_EQ(payload.at("author_onion"), summary_.onion_address);
    EXPECT_EQ(payload.at("tags"), nlohmann::json({"Slice of Life", "ferry"}));
    EXPECT_FALSE(payload.contains("content_language"));  // "en" is left out
    // One issue time is shared by the whole pass, the resend included.
    EXPECT_EQ(payload.at("issued_at"), requests.front().decoded.at("payload").at("issued_at"));
  }
}

TEST_F(DiscoveryTest, AnnouncesOnlyWhatTheLatestComicManifestLists) {
  // Preparation is put off until the second comic manifest is on disk, so the service is prepared
  // from that one.
  publish({{0xa1, {"Departure", "Harbour"}, 1}}, /*prepare=*/false);
  auto vault = run(open_author_vault(data(), kPassphrase));
  ASSERT_TRUE(vault) << vault.error();
  auto first = manifests::read_comic_manifest_dir(data());
  ASSERT_TRUE(first && first->size() == 1u);
  author::ComicManifestInput next;
  next.comic_id = state_.chapters[0].comic_id;
  next.title = "Night Ferry";
  next.content_language = "ja";
  next.publisher_is_author = false;
  next.author_name = "Mika Sato";
  // The new list drops "Departure", whose manifest file remains, so an announcement of it could
  // come only from the old comic manifest.
  next.chapter_manifests = {state_.chapters[1].manifest_hash};
  next.sequence = 2;
  // The hash of the signed first manifest, with sequence 2, makes this the next link of the chain
  // rather than a second beginning.
  next.previous = records::object_hash(first->front()).value();
  next.issued_at = now_;
  auto signed_next = author::sign_comic_manifest(*vault, next);
  ASSERT_TRUE(signed_next) << signed_next.error().display();
  ruded::testing::store_signed_object(data() / manifests::kComicManifestDir, *signed_next);
  auto prepared = run(prepare_author_service(data(), crypto::SecureString(kPassphrase), "Harbour Press",
                                             ruded::testing::free_payment_input()));
  ASSERT_TRUE(prepared) << prepared.error();

  DiscoveryIndex index(index_dir_.path());
  const auto count = announce(index.url("/"));
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  const auto requests = index.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& payload = requests[0].decoded.at("payload");
  EXPECT_EQ(payload.at("chapter_title"), "Harbour");
  EXPECT_EQ(payload.at("comic_title"), "Night Ferry");
  EXPECT_EQ(payload.at("content_language"), "ja");
  EXPECT_EQ(payload.at("author_name"), "Mika Sato");
  EXPECT_FALSE(payload.contains("tags"));  // an empty list is left out
}

TEST_F(DiscoveryTest, RefusesBeforeSendingAnything) {
  publish({{0xa1, {"Departure", "Harbour"}, 1}}, /*prepare=*/false);
  DiscoveryIndex index(index_dir_.path());
  const std::string url = index.url("/");
  auto refused = announce(url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Start the Author service before announcing to discovery.");

  auto prepared = run(prepare_author_service(data(), crypto::SecureString(kPassphrase), "Harbour Press",
                                             ruded::testing::free_payment_input()));
  ASSERT_TRUE(prepared) << prepared.error();
  struct Case {
    std::string url;
    std::string passphrase;
    std::string error;
  };
  const Case cases[] = {
      {url, "short", "Use a passphrase of at least 12 characters."},
      {url, "wrong horse battery", "The publisher passphrase is incorrect."},
      {"   ", std::string(kPassphrase), "The discovery index URL is invalid."},
      {"http://", std::string(kPassphrase), "The discovery index URL is invalid."},
      {"http://10.0.0.1/", std::string(kPassphrase),
       "network error: discovery index must use HTTPS, except on loopback"},
      {"https://index.example/?a=1", std::string(kPassphrase), "network error: invalid discovery index URL"},
  };
  for (const Case& c : cases) {
    auto outcome = announce(c.url, {}, c.passphrase);
    ASSERT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error(), c.error) << c.url;
  }

  // The build comes before the address: a missing chapter is told first.
  fs::remove(data() / "manifests" / (encoding::hex_encode(state_.chapters[1].manifest_hash) + ".cbor"));
  refused = announce("   ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A discovery comic references a missing chapter.");
  fs::remove_all(data() / "comic-manifests");
  refused = announce(url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Publish at least one chapter before announcing to discovery.");
  EXPECT_TRUE(index.requests().empty());
}

TEST_F(DiscoveryTest, TheTaskListsAtOnceAndAnnouncesAgainOnlyWhenTheSettingsChange) {
  publish({{0xa1, {"Departure", "Harbour"}, 1}});
  DiscoveryIndex index(index_dir_.path());
  start_task(app::contract::DiscoveryInput{index.url("/"), {"ferry"}});

  ASSERT_TRUE(eventually([&] { return status().discovery == DiscoveryState::Listed; }));
  EXPECT_EQ(status().discovery_error, std::nullopt);
  EXPECT_EQ(index.requests().size(), 2u);
  // Several more checks, every 5 s, and no new pass.
  ASSERT_TRUE(eventually([&] { return sleeps_of(5) >= 5; }));
  EXPECT_EQ(index.requests().size(), 2u);

  // nullopt keeps the index set before, yet storing the settings counts as a change: the state
  // goes back to Updating and a second pass brings the requests from 2 to 4.
  update_sharing_settings(*session_->status, summary_, "Harbour Press", ruded::testing::free_payment_input(),
                          std::nullopt);
  EXPECT_EQ(status().discovery, DiscoveryState::Updating);
  ASSERT_TRUE(eventually([&] { return status().discovery == DiscoveryState::Listed; }));
  EXPECT_EQ(index.requests().size(), 4u);

  // Settings without an index: no pass, nothing written, a check every 5 s.
  update_sharing_settings(*session_->status, summary_, "Harbour Press", ruded::testing::free_payment_input(),
                          app::contract::DiscoveryInput{"  ", {}});
  // Earlier sleeps are still in the record, so five new ones are counted from here.
  const std::size_t checks = sleeps_of(5);
  ASSERT_TRUE(eventually([&] { return sleeps_of(5) >= checks + 5; }));
  EXPECT_EQ(status().discovery, DiscoveryState::Disabled);
  EXPECT_EQ(index.requests().size(), 4u);

  run(stop_tasks(tasks_));
  EXPECT_EQ(tasks_->size(), 0u);
}

TEST_F(DiscoveryTest, TheTaskBacksOffWhileTheIndexFailsAndRecoversToItsShortPause) {
  publish({{0xa1, {"Departure"}, 1}});
  // The empty script makes every request take the 500 until the default is changed below. With a
  // single chapter, a failed pass is one request followed by one pause.
  DiscoveryIndex index(index_dir_.path(), {}, IndexReply{500, {}});
  start_task(app::contract::DiscoveryInput{index.url("/"), {}});

  ASSERT_TRUE(eventually([&] { return index.requests().size() >= 5; }));
  index.set_default(IndexReply{202, {}});
  ASSERT_TRUE(eventually([&] { return status().discovery == DiscoveryState::Listed; }));
  const auto delays = sleeps_->seen();
  ASSERT_GE(delays.size(), 6u);
  // The pause starts at 10 seconds and doubles: 10, 20, 40. The next would be 80 but is held at
  // 60, and stays there.
  EXPECT_EQ(std::vector<std::uint64_t>(delays.begin(), delays.begin() + 5),
            (std::vector<std::uint64_t>{10, 20, 40, 60, 60}));
  // After a success the pause drops to 5 seconds, the ordinary check, instead of staying at the
  // last back-off.
  ASSERT_TRUE(eventually([&] { return sleeps_->seen().back() == 5; }));
  EXPECT_EQ(status().discovery_error, std::nullopt);
}

TEST_F(DiscoveryTest, TheTaskRecordsTheFailureText) {
  publish({{0xa1, {"Departure"}, 1}});
  DiscoveryIndex index(index_dir_.path(), {}, IndexReply{500, {}});
  start_task(app::contract::DiscoveryInput{index.url("/"), {}});
  ASSERT_TRUE(eventually([&] { return status().discovery == DiscoveryState::Failed; }));
  // The text holds the full address, so it is built from index.url() and not written out with a
  // port.
  EXPECT_EQ(status().discovery_error, "network error: HTTP status server error (500 Internal Server Error) for url (" +
                                          index.url("/v1/announcements") + ")");
}

TEST_F(DiscoveryTest, AResultForSettingsChangedDuringThePassIsNotWritten) {
  publish({{0xa1, {"Departure"}, 1}});
  DiscoveryIndex index(index_dir_.path(), {IndexReply{429, {{"Retry-After", "7"}}}});
  // During the first pass's rate-limit wait the settings change; the check after that pass
  // must still see "updating".
  auto states = std::make_shared<std::vector<DiscoveryState>>();
  // session_ is still null here; start_task makes it. The hook therefore keeps the address of the
  // member and follows it when it runs.
  std::shared_ptr<AuthorServiceSession>* session = &session_;
  contract::PublisherSharingSummary summary = summary_;
  // Seven seconds is the Retry-After given above, which picks out the wait inside the first pass.
  // The hook changes the settings there; the next sleep of another length follows that pass, and
  // the state is noted once, before a new pass can set Listed.
  sleeps_->set_hook([session, summary, states](std::uint64_t seconds) {
    if (seconds == 7) {
      update_sharing_settings(*(*session)->status, summary, "Harbour Press", ruded::testing::free_payment_input(),
                              std::nullopt);
    } else if (states->empty()) {
      states->push_back(sharing_status_snapshot(*(*session)->status).discovery);
    }
  });
  start_task(app::contract::DiscoveryInput{index.url("/"), {}});
  ASSERT_TRUE(eventually([&] { return status().discovery == DiscoveryState::Listed; }));
  sleeps_->set_hook(nullptr);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->front(), DiscoveryState::Updating);
  EXPECT_EQ(index.requests().size(), 3u);  // the rate-limited attempt, its retry, the new pass
}

TEST_F(DiscoveryTest, StoppingTheTaskDropsARequestInFlightAndWritesNothing) {
  publish({{0xa1, {"Departure"}, 1}});
  DiscoveryIndex index(index_dir_.path(), {}, IndexReply{202, {}, 60});
  start_task(app::contract::DiscoveryInput{index.url("/"), {}});
  // Waiting for the request to arrive makes sure that the stop falls in the middle of a pass.
  ASSERT_TRUE(eventually([&] { return index.requests().size() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  run(stop_tasks(tasks_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A cancelled pass is neither a success nor a failure, so the state from the settings update
  // stands.
  EXPECT_EQ(status().discovery, DiscoveryState::Updating);
  EXPECT_EQ(status().discovery_error, std::nullopt);
}

TEST_F(DiscoveryTest, APassWaitsWhileTheRouterIsBeingReplaced) {
  publish({{0xa1, {"Departure"}, 1}});
  DiscoveryIndex index(index_dir_.path());
  // Made before start_task, which keeps it, so that the slot is already held for replacement when
  // the task takes its first look.
  session_ = ruded::testing::fake_running_service(runtime_.executor());
  auto replacing = run(session_->router_slot.replace());
  start_task(app::contract::DiscoveryInput{index.url("/"), {}});
  // That nothing is sent can't be polled for, so this waits a real 3 seconds, far longer than the
  // 5 ms sleeps the task makes.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(index.requests().empty());
  replacing.release();
  ASSERT_TRUE(eventually([&] { return index.requests().size() == 1; }));
}

}  // namespace
}  // namespace ruded::app
