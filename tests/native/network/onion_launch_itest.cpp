// The onion service task with stand-ins for the tor program: a tor that refuses its
// configuration makes every start fail with tor's text and the waits between starts
// double up to the cap; cancelling the task during a start ends the child it started.
#include "native/network/onion_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/async/task_set.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::network {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps what the launcher reports as plain text in the order of the calls. The task calls it from
// the runtime while the test thread polls entries(), so the mutex guards the list.
class RecordingSink final : public OnionStatusSink {
 public:
  struct Entry {
    std::string what;
    Clock::time_point at;
  };
  void record_service_status(std::string description, std::uint64_t, std::uint64_t,
                             std::optional<std::string>) override {
    add("status " + description);
  }
  void record_service_broken(std::string description) override { add("broken " + description); }
  void record_launch_failure(std::string error_text) override { add("failure " + error_text); }
  void mark_reconnecting() override { add("reconnecting"); }
  // Returns a copy made under the lock, so the test can go on reading it while the task adds more.
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // The time is read under the lock as well, so the times never run backwards along the list and
  // the gaps between entries can be compared.
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(what), Clock::now()});
  }
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The execute permission is needed for the launcher to start the script as a program; a newly
// written file would not normally have it.
fs::path write_script(const fs::path& path, const std::string& body) {
  testing::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

crypto::SecretKey32 seed() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  return crypto::SecretKey32(bytes);
}

TEST(OnionLaunchTest, FailedStartsRecordTorsTextAndWaitLongerEachTime) {
  async::Runtime runtime;
  testing::TempDir dir;
  AuthorOnionServiceOptions options;
  options.data_directory = dir.path() / "data";
  options.service_socket = dir.path() / "http.sock";
  options.runtime_dir = dir.path();
  options.tor_program = write_script(
      dir.path() / "tor", "echo 'Dec 16 00:00:00.000 [warn] Failed to parse/validate config: nope'\nexit 1\n");
  auto sink = std::make_shared<RecordingSink>();
  auto gate = std::make_shared<author_service::OnionStreamGate>();
  async::TaskSet tasks(runtime.executor());
  // The wait starts at 40 ms and doubles to 80 and 160, where the cap holds it.
  tasks.spawn(launch_onion_service(seed(), options, gate, sink,
                                   OnionLaunchTimings{.first_retry = 40ms, .retry_cap = 160ms, .watch = 10ms}));
  std::vector<RecordingSink::Entry> entries;
  // Polls for at most about 10 s. Twelve entries are six failed starts with two entries for each.
  for (int i = 0; i < 1000; ++i) {
    entries = sink->entries();
    if (entries.size() >= 12) break;
    std::this_thread::sleep_for(10ms);
  }
  // The task is ended before the first ASSERT, which would leave the test at once, and before the
  // directory is searched for leftovers.
  tasks.cancel_all();
  testing::run_sync(runtime, tasks.wait_all());
  ASSERT_GE(entries.size(), 12u);
  std::vector<Clock::time_point> failures;
  // Even places hold the failure and odd places the reconnecting mark. The expected text has lost
  // the date and the "[warn]" tag that the script printed.
  for (std::size_t i = 0; i < 12; i += 2) {
    EXPECT_EQ(entries[i].what, "failure network error: Failed to parse/validate config: nope");
    EXPECT_EQ(entries[i + 1].what, "reconnecting");
    failures.push_back(entries[i].at);
  }
  // Waits of at least 40, 80, 160, 160, 160 ms between the starts.
  const std::vector<Clock::duration> least{40ms, 80ms, 160ms, 160ms, 160ms};
  // Six failures give five gaps. Only lower bounds are checked, since starting the script and a
  // busy machine can lengthen a gap but not shorten it.
  for (std::size_t i = 0; i + 1 < failures.size(); ++i) EXPECT_GE(failures[i + 1] - failures[i], least[i]) << i;
  // No directory of a failed start is left.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ruded-tor-")) << entry.path();
  }
}

TEST(OnionLaunchTest, CancellingDuringAStartEndsTheChild) {
  async::Runtime runtime;
  testing::TempDir dir;
  // The script writes its shell's pid here and then execs sleep. An exec keeps the pid, so the
  // number still names the child after the switch.
  const fs::path pid_file = dir.path() / "pid";
  AuthorOnionServiceOptions options;
  options.data_directory = dir.path() / "data";
  options.service_socket = dir.path() / "http.sock";
  options.runtime_dir = dir.path();
  // A tor that never opens its control socket.
  options.tor_program = write_script(dir.path() / "tor", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  auto sink = std::make_shared<RecordingSink>();
  async::TaskSet tasks(runtime.executor());
  tasks.spawn(launch_onion_service(seed(), options, nullptr, sink));
  for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid_file));
  // The shell creates the file before echo fills it, so existence alone does not mean the pid is
  // there; stoi would throw on empty text.
  std::this_thread::sleep_for(50ms);
  const int pid = std::stoi(testing::read_file(pid_file));
  tasks.cancel_all();
  testing::run_sync(runtime, tasks.wait_all());
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that was not
  // waited for would still be found, so ESRCH shows that it was reaped too.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  // A cancelled start is not a failed one: it leaves neither a failure nor a reconnecting mark.
  EXPECT_TRUE(sink->entries().empty());
}

}  // namespace
}  // namespace ruded::network
