// The self-check's bring-up failures with a stand-in tor that refuses its configuration:
// each writes tor's text into lastError alone and the next attempt follows after the
// retry wait; no check result is written and nothing of a failed tor is left.
#include "native/exchange/onion_reachability.hpp"

#include <gtest/gtest.h>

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

namespace ruded::exchange {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps results and errors in one list in order of arrival, with different prefixes. The check
// reports from the runtime's threads while the test thread polls, hence the mutex.
class RecordingSink final : public ReachabilitySink {
 public:
  void record_verification_result(std::optional<std::string> failure, std::uint32_t failures) override {
    add("result " + failure.value_or("ok") + " " + std::to_string(failures));
  }
  void record_verification_error(std::string text) override { add("error " + text); }
  // Returns a copy made under the lock, so the caller can walk it while further entries arrive.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(OnionReachabilityTest, BringUpFailuresWriteOnlyTheErrorAndRetry) {
  async::Runtime runtime;
  testing::TempDir dir;
  const fs::path tor = dir.path() / "tor";
  // Prints one warning in tor's log format and exits with failure. The expected text below lacks
  // the date and the level, so those must be stripped.
  testing::write_file(tor, "#!/bin/sh\necho 'Dec 16 00:00:00.000 [warn] Could not bind to 127.0.0.1:9050'\nexit 1\n");
  fs::permissions(tor, fs::perms::owner_all);
  ReachabilityOptions options;
  options.data_directory = dir.path() / "data";
  options.onion_host = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcd.onion";
  options.runtime_dir = dir.path();
  options.tor_program = tor;
  options.retry = 20ms;
  auto sink = std::make_shared<RecordingSink>();
  async::TaskSet tasks(runtime.executor());
  tasks.spawn(verify_onion_reachability(options, sink));
  // Waits at most 1000 * 10 ms, about 10 seconds. Three entries mean that at least two retries
  // followed the first failure.
  for (int i = 0; i < 1000 && sink->entries().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  // The check keeps retrying until cancelled. It must have ended before the directories are
  // inspected and removed.
  tasks.cancel_all();
  testing::run_sync(runtime, tasks.wait_all());
  const auto entries = sink->entries();
  ASSERT_GE(entries.size(), 3u);
  // A single "result" entry would fail this comparison too.
  for (const std::string& entry : entries) {
    EXPECT_EQ(entry, "error network error: Could not bind to 127.0.0.1:9050");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "tor-verify-state"));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ruded-tor-")) << entry.path();
  }
}

}  // namespace
}  // namespace ruded::exchange
