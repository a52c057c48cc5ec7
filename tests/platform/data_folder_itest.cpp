// Two processes on one data folder, and a publication killed part way, each process running
// the program's own routines after claiming the folder as start-up does
// (tests/platform/data_folder_driver.cpp). The real binary's second launch is in
// tests/e2e/shell.e2e.mjs and tests/platform/shell/start-up-failures.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::platform {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ProcessOptions;
using testing::ProcessResult;

std::string driver() { return testing::binary_dir() + "/tests/ruded_data_folder_driver"; }

// No session bus: a held folder is refused after the short wait, never handed over.
ProcessOptions options() {
  ProcessOptions options;
  options.env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent-bus"};
  return options;
}

// Every entry below `root`: its kind, size, modification time and, for a file, its digest.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                        std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) {
      state += " " + encoding::hex_encode(crypto::sha256(as_bytes(testing::read_file(entry.path()))));
    }
    entries[fs::relative(entry.path(), root).string()] = state;
  }
  return entries;
}

class DataFolderTest : public ::testing::Test {
 protected:
  // One publisher with a published chapter, a backup of it and five staged pages, made once
  // and copied for each case.
  static void SetUpTestSuite() {
    template_ = new testing::TempDir();
    fs::create_directories(template_->path() / "work");
    const ProcessResult made = testing::run_process(
        {driver(), (template_->path() / "data").string(), (template_->path() / "work").string(), "setup"}, options());
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  }
  static void TearDownTestSuite() {
    delete template_;
    template_ = nullptr;
  }

  void fresh() {
    fs::remove_all(dir_.path() / "data");
    fs::remove_all(dir_.path() / "work");
    fs::copy(template_->path(), dir_.path(), fs::copy_options::recursive);
  }
  [[nodiscard]] fs::path data() const { return dir_.path() / "data"; }
  [[nodiscard]] std::vector<std::string> command(const std::string& routine,
                                                 std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{driver(), data().string(), (dir_.path() / "work").string(), routine};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  [[nodiscard]] ProcessResult run(const std::string& routine, std::vector<std::string> extra = {}) const {
    return testing::run_process(command(routine, std::move(extra)), options());
  }

  static testing::TempDir* template_;
  testing::TempDir dir_;
};

testing::TempDir* DataFolderTest::template_ = nullptr;

// While the first holds the folder the second writes nothing and says so; once the first
// has ended the second does its work.
TEST_F(DataFolderTest, TheSecondProcessOnAFolderWritesNothing) {
  struct Pair {
    const char* first;
    const char* second;
    bool new_device = false;  // the publisher is restored onto a device that has none
  };
  const std::vector<Pair> pairs = {
      {"launch", "launch"},     {"publish", "publish"},          {"publish", "prepare-sharing"},
      {"delegate", "delegate"}, {"restore", "save-draft", true},
  };
  for (const Pair& pair : pairs) {
    const std::string name = std::string(pair.first) + " + " + pair.second;
    fresh();
    if (pair.new_device) fs::remove(data() / "author.vault");
    ChildProcess first(command(pair.first, {"--wait"}), options());
    ASSERT_EQ(first.read_line(std::chrono::seconds(30)), "claimed") << name;
    // What the first's page has begun, which a second start-up sweep would take away.
    fs::create_directories(data() / "publisher-imports");
    testing::write_file(data() / "publisher-imports" / (std::string(64, 'a') + ".part"), "first's upload");
    const auto before = snapshot(data());

    const ProcessResult second = run(pair.second);
    EXPECT_EQ(second.exit_code, 3) << name << ": " << second.out << second.err;
    EXPECT_EQ(second.out, "in use\n") << name;
    EXPECT_EQ(snapshot(data()), before) << name;

    ::kill(first.pid(), SIGUSR1);
    const std::string finished = first.read_line(std::chrono::seconds(60));
    EXPECT_TRUE(finished.starts_with("done")) << name << ": " << finished;
    first.stop();
    const ProcessResult again = run(pair.second);
    EXPECT_EQ(again.exit_code, 0) << name << ": " << again.out << again.err;
  }
}

// A publication killed once its third page blob is stored leaves those blobs, which no
// manifest names; the next start removes them, and publishing the same pages again works.
TEST_F(DataFolderTest, ThePagesOfAKilledPublicationGoAtTheNextStart) {
  fresh();
  const ProcessResult killed = run("publish", {"--kill-after-blobs", "3"});
  ASSERT_EQ(killed.exit_code, -1) << killed.out << killed.err;
  EXPECT_EQ(run("orphans").out.substr(0, 2), "3 ");

  ASSERT_EQ(run("launch").exit_code, 0);
  EXPECT_EQ(run("orphans").out, "0 0 0\n");

  const ProcessResult retried = run("publish");
  EXPECT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(run("orphans").out, "0 0 0\n");
}

}  // namespace
}  // namespace ruded::platform
