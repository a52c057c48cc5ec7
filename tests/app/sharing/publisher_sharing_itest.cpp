// Publisher sharing started and stopped on a published data directory. With a stand-in tor
// that refuses its configuration: the session, its socket, second starts (same settings,
// discovery settings, other settings), stop and its null event, a failed start leaving
// nothing. On a private Tor network on loopback (shared/tools/tor-testnet): the self-check
// reaches the service through its own tor and the status turns "verified"; after the stop no
// tor child, socket or private directory is left.
#include "app/sharing/publisher_sharing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/sharing/app_status.hpp"
#include "app/shell/shell_services.hpp"
#include "native/async/runtime.hpp"
#include "native/clock/unix_clock.hpp"
#include "support/async_run.hpp"
#include "support/published_state.hpp"
#include "support/sandbox.hpp"
#include "support/tor_testnet.hpp"

namespace ruded::app {
namespace publisher_sharing_itest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using contract::DiscoveryState;
using contract::SharingState;
using app::contract::DiscoveryInput;
using app::contract::ServicePaymentInput;

// Used both to build the published state and to start sharing, so the two must stay the same.
constexpr std::string_view kPassphrase = "correct horse battery";

// Keeps each event as one string of name, space and body. The sharing emits while the test thread
// sleeps or polls, so both sides take the mutex, and readers get a copy that later events cannot
// change.
class RecordingEvents final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string body) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event) + " " + body);
    return {};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

ServicePaymentInput free_payment() {
  ServicePaymentInput payment;
  payment.rail = "free";
  return payment;
}

// The children of this process whose program is tor.
int tor_children() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes have no stat file, and a process may end between the
    // listing and the read; both are passed over.
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    // The program name may itself hold a parenthesis, so the last one closes it. In "4711 (tor) S
    // 4700", open is 5 and close is 9: the name is the 3 characters from 6, and the rest from 11
    // gives state S and parent 4700.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    // A zombie has already ended and only waits to be reaped, so it does not count as a running
    // tor.
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "tor" && state != 'Z') ++count;
  }
  return count;
}

// Looks at the direct entries only. The directory must exist, since the iterator throws otherwise.
bool has_private_tor_directory(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("ruded-tor-")) return true;
  }
  return false;
}

// Gives each test its own data directory, runtime directory, network state and event record inside
// the sandbox. Tests call publish() first when they need a publisher, then start(), and look at
// the result through session() and the recorded events.
class PublisherSharingTest : public ruded::testing::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    fs::create_directories(data_);
    fs::create_directories(runtime_dir_);
    // Leaves the runtime directory open to its owner alone.
    fs::permissions(runtime_dir_, fs::perms::owner_all);
  }

  // Builds a publisher with one comic of one chapter, which is where the chapter count of 1 in the
  // start summary comes from.
  void publish() {
    const std::uint64_t now = clock::current_unix_seconds().value();
    std::vector<ruded::testing::PublishedComicSpec> comics{{0xa1, {"Departure"}, 1}};
    auto state = run(ruded::testing::build_published_state(network_, data_, std::string(kPassphrase), std::move(comics),
                                                           false, now));
    ASSERT_TRUE(state) << state.error();
  }

  // The environment points at the fixture's own event record and runtime, so a sharing started
  // with it must end before the fixture goes. Tests change single fields of the returned value
  // before they start.
  SharingEnvironment environment(fs::path tor_program, std::string extra_torrc = "") {
    SharingEnvironment environment;
    environment.executor = runtime_.executor();
    environment.data_directory = data_;
    environment.events = &events_;
    environment.runtime_dir = runtime_dir_;
    environment.tor_program = std::move(tor_program);
    environment.extra_torrc = std::move(extra_torrc);
    // Short pauses let a refused tor be retried several times within a test; the network test sets
    // a longer watch interval.
    environment.launch_timings = {.first_retry = 50ms, .retry_cap = 200ms, .watch = 100ms};
    environment.status_interval = 50ms;
    return environment;
  }

  // A tor that refuses its configuration at once.
  fs::path refusing_tor() {
    const fs::path tor = root() / "tor";
    // The script prints one warning in tor's log format and exits with 1. The text after "[warn] "
    // comes back in the status as the last error, so the two strings must change together.
    ruded::testing::write_file(
        tor, "#!/bin/sh\necho 'Dec 16 00:00:00.000 [warn] Failed to parse/validate config: no'\nexit 1\n");
    // The file needs the execute bit to be launched as a program.
    fs::permissions(tor, fs::perms::owner_all);
    return tor;
  }

  // Returns once the start has finished, not once tor is connected, so tests poll the status for
  // what happens later. Each call makes a new passphrase object, because the start takes ownership
  // of it.
  auto start(SharingEnvironment env, std::string name = "Harbour Press", ServicePaymentInput payment = free_payment(),
             std::optional<DiscoveryInput> discovery = std::nullopt) {
    return run(start_author_service(network_, std::move(env), crypto::SecureString(kPassphrase), std::move(name),
                                    std::move(payment), std::move(discovery)));
  }

  // Copies the pointer out of the locked slot and lets the lock go on return, so a later stop can
  // take it. The result is null when nothing is shared.
  std::shared_ptr<AuthorServiceSession> session() {
    auto slot = run(network_.service_session.lock());
    return *slot;
  }

  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }

  async::Runtime runtime_;
  AuthorNetworkState network_;
  RecordingEvents events_;
  fs::path data_ = data_home() / "app.ruded.author";
  fs::path runtime_dir_ = root() / "run";
};

TEST_F(PublisherSharingTest, StartRunsOneSessionAndStopEndsItWithOneNullEvent) {
  publish();
  const fs::path tor = refusing_tor();
  auto summary = start(environment(tor));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->chapter_count, 1u);
  // Holding this pointer keeps the session object readable after the stop has emptied the slot.
  const auto running = session();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->onion_host, summary->onion_address);
  ASSERT_TRUE(running->server);
  const fs::path socket = running->server->socket_path();
  EXPECT_TRUE(fs::is_socket(socket)) << socket;
  // The socket lies two levels down, as in run/app.ruded.author/author-service/http.sock.
  EXPECT_EQ(socket.parent_path().parent_path(), runtime_dir_ / "app.ruded.author");

  // The refused tor shows in the status; the events carry the status. The reachability
  // check's own tor is refused too and may write the same error first, before the launch's
  // failure sets the transport: the wait is for the launch's.
  contract::AuthorServiceStatus status;
  // Waits at most about 5 seconds, 500 rounds of 10 ms; the checks after the loop fail if the
  // launch error never came.
  for (int i = 0; i < 500; ++i) {
    status = sharing_status_snapshot(*running->status);
    if (status.last_error && status.transport != "Connecting to Tor") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status.last_error, "network error: Failed to parse/validate config: no");
  EXPECT_EQ(status.transport, "Tor connection failed; retrying in background");
  EXPECT_EQ(status.revision, 1u);
  EXPECT_EQ(status.discovery, DiscoveryState::Disabled);
  EXPECT_EQ(status.display_name, "Harbour Press");
  const auto events = events_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().starts_with("author-sharing-status {\"state\":")) << events.front();

  auto app = run(app_status(network_, data_));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->author_onion, summary->onion_address);
  ASSERT_TRUE(app->sharing);

  // True means a session was running and has been ended. The socket and tor's private directory
  // are checked right after, so the cleanup must be done when the call returns.
  EXPECT_TRUE(run(stop_author_service(network_, events_)));
  EXPECT_FALSE(session());
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(has_private_tor_directory(runtime_dir_));
  const auto after_stop = events_.events();
  EXPECT_EQ(after_stop.back(), "author-sharing-status null");
  // This is four status intervals of 50 ms, enough for a status loop that outlived the stop to
  // show itself.
  std::this_thread::sleep_for(200ms);  // no status event of the stopped sharing follows
  EXPECT_EQ(events_.events().size(), after_stop.size());
  app = run(app_status(network_, data_));
  ASSERT_TRUE(app) << app.error();
  EXPECT_FALSE(app->sharing);
  EXPECT_FALSE(app->author_onion);

  // Nothing running: false, and the null event all the same.
  EXPECT_FALSE(run(stop_author_service(network_, events_)));
  // The count grows by exactly one, so even a stop with nothing to end sends its single event.
  EXPECT_EQ(events_.events().size(), after_stop.size() + 1);
  EXPECT_EQ(events_.events().back(), "author-sharing-status null");
}

// The pointer from session() and the status revision tell the outcomes apart: a repeated start
// keeps both, new discovery settings keep the pointer and raise the revision, and a refused start
// leaves both as they were.
TEST_F(PublisherSharingTest, ASecondStartKeepsTheServiceAndOnlyDiscoverySettingsChangeIt) {
  publish();
  const fs::path tor = refusing_tor();
  auto first = start(environment(tor));
  ASSERT_TRUE(first) << first.error();
  const auto running = session();
  ASSERT_TRUE(running);

  // Same settings, the name padded, no discovery settings: the running summary, nothing new.
  auto again = start(environment(tor), "  Harbour Press\t");
  ASSERT_TRUE(again) << again.error();
  // The padded name is trimmed before it is compared, so the settings count as equal.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(sharing_status_snapshot(*running->status).revision, 1u);
  EXPECT_EQ(session(), running);

  // With discovery settings: prepared again, same onion, revision 2, discovery updating.
  const DiscoveryInput index{"https://index.example/", {"mystery"}};
  auto refreshed = start(environment(tor), "Harbour Press", free_payment(), index);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->onion_address, first->onion_address);
  // The same pointer shows that the running session was updated in place, not stopped and
  // replaced.
  EXPECT_EQ(session(), running);
  auto status = sharing_status_snapshot(*running->status);
  EXPECT_EQ(status.revision, 2u);
  EXPECT_EQ(status.discovery, DiscoveryState::Updating);
  EXPECT_EQ(status.discovery_input, index);
  // The status must carry the newly prepared summary, not the one from the first start.
  EXPECT_EQ(status.service, *refreshed);

  // Other settings are refused and change nothing.
  ServicePaymentInput test_rail = free_payment();
  test_rail.rail = "test";
  struct Refused {
    std::string name;
    ServicePaymentInput payment;
  };
  // Each entry differs from the running settings in one point: the name only in its letter case,
  // or the payment only in its rail. The discovery settings are the running ones, so they cannot
  // be the cause of the refusal.
  for (const Refused& refused : {Refused{"harbour press", free_payment()}, Refused{"Harbour Press", test_rail}}) {
    auto result = start(environment(tor), refused.name, refused.payment, index);
    ASSERT_FALSE(result) << refused.name;
    EXPECT_EQ(result.error(), kStopSharingBeforeChangingSettings);
  }
  EXPECT_EQ(sharing_status_snapshot(*running->status).revision, 2u);
  EXPECT_EQ(session(), running);
  EXPECT_TRUE(run(stop_author_service(network_, events_)));
}

// Puts a task of its own in place of the discovery task, records what the session hands to it, and
// then checks that the stop ends a task that would otherwise wait for an hour.
TEST_F(PublisherSharingTest, TheDiscoveryTaskGetsTheSessionsStatusSlotAndPassphraseAndEndsWithTheStop) {
  publish();
  // Shared by the test and the task, which run on different threads, so its fields are read and
  // written under the mutex. The task's function holds its own reference to it.
  struct Seen {
    std::mutex mutex;
    std::optional<DiscoveryTaskInputs> inputs;
    std::string passphrase;
    bool ended = false;
  };
  auto seen = std::make_shared<Seen>();
  SharingEnvironment env = environment(refusing_tor());
  env.discovery = [seen](DiscoveryTaskInputs inputs) -> async::awaitable<void> {
    {
      std::lock_guard lock(seen->mutex);
      // Copies the text out while the task runs, so the later comparison does not need the
      // passphrase object.
      seen->passphrase = std::string(inputs.passphrase->view());
      seen->inputs = inputs;
    }
    // The destructor runs however the coroutine is left, also when the wait is cancelled by an
    // exception, and so records the end in each case. It is set up after the inner lock is
    // released, as it takes the same mutex.
    struct OnExit {
      std::shared_ptr<Seen> seen;
      ~OnExit() {
        std::lock_guard lock(seen->mutex);
        seen->ended = true;
      }
    } on_exit{seen};
    // An hour is far longer than the test, so only the stop can end this wait.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  ASSERT_TRUE(start(std::move(env)));
  const auto running = session();
  ASSERT_TRUE(running);
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(seen->mutex);
    if (seen->inputs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(seen->mutex);
    ASSERT_TRUE(seen->inputs);
    EXPECT_EQ(seen->inputs->data_directory, data_);
    EXPECT_EQ(seen->passphrase, kPassphrase);
    EXPECT_EQ(seen->inputs->status, running->status);
    // Equal states mean that the task and the session use one and the same slot; a router put in
    // by one is seen by the other.
    EXPECT_EQ(seen->inputs->router_slot.state(), running->router_slot.state());
    // Drops the test's copy of the inputs, and the references in it, before the session is
    // stopped.
    seen->inputs.reset();
  }
  EXPECT_TRUE(run(stop_author_service(network_, events_)));
  std::lock_guard lock(seen->mutex);
  // Read without any waiting, so the stop must not return before the task has ended.
  EXPECT_TRUE(seen->ended);
}

TEST_F(PublisherSharingTest, AtExitTheSharingEndsWithoutAnEvent) {
  publish();
  ASSERT_TRUE(start(environment(refusing_tor())));
  // The path is read first, because session() gives null once the sharing has ended.
  const fs::path socket = session()->server->socket_path();
  run(end_sharing_at_exit(network_));
  EXPECT_FALSE(session());
  EXPECT_FALSE(fs::exists(socket));
  const auto events = events_.events();
  ASSERT_FALSE(events.empty());
  // The last event is still an ordinary status; the null event belongs to the explicit stop.
  EXPECT_NE(events.back(), "author-sharing-status null");
  run(end_sharing_at_exit(network_));  // nothing running: nothing to do
}

// A system without Debian's tor: the start says so before it prepares anything, so no
// publisher manifest is signed and no socket opened for a sharing that cannot run.
TEST_F(PublisherSharingTest, WithoutTorTheStartSaysTorIsNotInstalledAndStartsNothing) {
  publish();
  // Directory iteration has no fixed order, so the paths are sorted to make two listings
  // comparable. Only paths are compared, not contents.
  const auto files_in_data = [this] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(data_)) files.push_back(entry.path());
    std::ranges::sort(files);
    return files;
  };
  const auto before = files_in_data();
  // Neither the program nor its directory exists. The publisher is valid, so the missing tor is
  // the one reason for the refusal.
  auto result = start(environment(root() / "no-tor" / "tor"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Sharing cannot start because tor is not installed. Install the tor package (sudo apt install tor) and "
            "try again.");
  EXPECT_FALSE(session());
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(files_in_data(), before);
  // Not even the runtime subdirectory is made, so the check for tor comes before that step too.
  EXPECT_FALSE(fs::exists(runtime_dir_ / "app.ruded.author"));
}

// publish() is left out on purpose: the data directory exists but is empty. The tor program is
// present, so the start gets past that check and fails on the missing publisher.
TEST_F(PublisherSharingTest, AFailedStartLeavesNoSessionSocketOrEvent) {
  // No publisher at all.
  auto result = start(environment(refusing_tor()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCreatePublisherBeforeSharing);
  EXPECT_FALSE(session());
  EXPECT_TRUE(events_.events().empty());
  EXPECT_FALSE(fs::exists(runtime_dir_ / "app.ruded.author" / "author-service" / "http.sock"));
}

// ---- on a private Tor network --------------------------------------------------------------

ruded::testing::SuiteTorNetwork suite_network;

// One network serves the whole suite, since it is started and stopped once rather than for each
// test.
class PublisherSharingNetworkTest : public PublisherSharingTest {
 protected:
  static void SetUpTestSuite() { suite_network.start(); }
  static void TearDownTestSuite() { suite_network.stop(); }
  void SetUp() override {
    // No network at all skips the test, while a network that failed to start fails it with its
    // error text. Both leave before the base set-up runs.
    if (!suite_network.get()) GTEST_SKIP() << "tor-testnet is not available";
    ASSERT_EQ(suite_network.get()->error(), "");
    PublisherSharingTest::SetUp();
  }
};

TEST_F(PublisherSharingNetworkTest, TheSelfCheckReachesTheServiceAndStopLeavesNoChild) {
  publish();
  // The extra torrc line makes the launched tor processes join the private network.
  SharingEnvironment env = environment("", suite_network.get()->include_line());
  env.launch_timings.watch = 1s;
  env.bootstrap_timeout = 120s;
  env.reachability_recheck = 5s;  // the first checks may come before the descriptor is out
  auto summary = start(std::move(env));
  ASSERT_TRUE(summary) << summary.error();
  const auto running = session();
  ASSERT_TRUE(running);

  contract::AuthorServiceStatus status;
  // Allows 3000 rounds of 100 ms, 5 minutes in all. That covers the bootstrap limit of 120 seconds
  // and leaves room for many rechecks, one every 5 seconds.
  for (int i = 0; i < 3000; ++i) {
    status = sharing_status_snapshot(*running->status);
    if (status.state == SharingState::Verified) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status.state, SharingState::Verified)
      << status.transport << " / " << status.last_error.value_or("no error");
  ASSERT_TRUE(status.last_verified_at);
  EXPECT_GE(*status.last_verified_at, status.started_at);
  EXPECT_FALSE(status.last_error);
  EXPECT_EQ(tor_children(), 2);  // the service's and the self-check's

  EXPECT_TRUE(run(stop_author_service(network_, events_)));
  // Counted right after the stop returns, so both children must have ended by then.
  EXPECT_EQ(tor_children(), 0);
  EXPECT_FALSE(fs::exists(running->server->socket_path()));
  EXPECT_FALSE(has_private_tor_directory(runtime_dir_));
  // No onion key byte on disk: tor was given the key with DiscardPK.
  EXPECT_FALSE(fs::exists(data_ / "tor-state" / "keystore"));
  EXPECT_EQ(events_.events().back(), "author-sharing-status null");
}

}  // namespace publisher_sharing_itest
}  // namespace ruded::app
