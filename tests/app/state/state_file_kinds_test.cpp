// A FIFO, or a link to a device, in place of a state file or vault of the data folder: every
// reader of that file answers at once (a FIFO without a writer would hold a blocking-pool
// thread, /dev/zero never ends), with an error that names the file where the reader gives
// its own text. A watchdog ends the process when a case does not answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/data_plane/data_plane_restore.hpp"
#include "app/data_plane/prefetch_cache_file.hpp"
#include "app/data_plane/state_files.hpp"
#include "app/updater/updater_files.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "app/vaults/reader_vault_access.hpp"
#include "native/async/runtime.hpp"
#include "native/files/optional_file.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace state_file_kinds_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Aborts the test process when `name` has not finished within `bound`.
class Watchdog {
 public:
  Watchdog(std::string name, std::chrono::milliseconds bound)
      : name_(std::move(name)), thread_([this, bound] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, bound, [this] { return done_; })) {
            std::fprintf(stderr, "%s did not answer within %lld ms\n", name_.c_str(),
                         static_cast<long long>(bound.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

enum class Kind { Fifo, LinkToDevZero };

struct Reader {
  const char* file;
  // The reader's answer: its error text, or empty when it answered without one.
  std::function<std::string(async::Runtime&, const fs::path& data)> read;
  bool names_the_file;  // its error carries the file's path
};

template <class T>
std::string error_of(const T& outcome) {
  return outcome ? std::string() : std::string(outcome.error());
}

TEST(StateFileKindsTest, AFifoOrADeviceInPlaceOfAStateFileIsAnErrorAtOnce) {
  const std::vector<Reader> readers = {
      {"updater.json",
       [](async::Runtime& runtime, const fs::path& data) {
         return error_of(
             ruded::testing::run_sync(runtime, updater::load_update_preferences(files::system_file_ops(), data)));
       },
       true},
      {"data-plane-providers.cbor",
       [](async::Runtime& runtime, const fs::path& data) {
         return error_of(ruded::testing::run_sync(runtime, load_provider_records(data)));
       },
       true},
      {"data-plane-cache.cbor",
       [](async::Runtime&, const fs::path& data) {
         auto read = read_state_file_within_limit(files::system_file_ops(), data / kCacheIndexFileName);
         return read ? std::string() : read.error().display();
       },
       true},
      {"author.vault",
       [](async::Runtime& runtime, const fs::path& data) {
         return error_of(ruded::testing::run_sync(runtime, open_author_vault(data, "a passphrase long enough")));
       },
       false},
      {"reader.vault",
       [](async::Runtime& runtime, const fs::path& data) {
         return error_of(ruded::testing::run_sync(runtime, open_reader_vault(data, "a passphrase long enough")));
       },
       true},
  };
  for (const Reader& reader : readers) {
    for (const Kind kind : {Kind::Fifo, Kind::LinkToDevZero}) {
      const std::string name = std::string(reader.file) + (kind == Kind::Fifo ? " as a FIFO" : " linked to /dev/zero");
      SCOPED_TRACE(name);
      async::Runtime runtime{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
      ruded::testing::TempDir dir;
      const fs::path data = dir.path() / "data";
      fs::create_directories(data);
      const fs::path path = data / reader.file;
      if (kind == Kind::Fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", path);
      }
      std::string error;
      {
        Watchdog watchdog(name, 1000ms);
        error = reader.read(runtime, data);
      }
      EXPECT_FALSE(error.empty());
      if (reader.names_the_file) {
        EXPECT_NE(error.find(path.string() + " is not a regular file"), std::string::npos) << error;
      }
    }
  }
}

// The routine behind them: the limit holds (one byte more is too large, the limit itself is
// read), absence is no error.
TEST(StateFileKindsTest, TheLimitAndAbsence) {
  ruded::testing::TempDir dir;
  const fs::path path = dir.path() / "state";
  auto& ops = files::system_file_ops();
  auto absent = files::read_state_file(ops, path, 10);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ruded::testing::write_file(path, std::string(10, 'x'));
  auto whole = files::read_state_file(ops, path, 10);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), 10u);
  auto over = files::read_state_file(ops, path, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "storage error: " + path.string() + " is larger than 9 bytes");
  auto big = files::read_regular_file(ops, path, 9);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->oversized);
  EXPECT_FALSE(big->bytes);
}

}  // namespace state_file_kinds_test
}  // namespace ruded::app
