// Fixture for tests of file code: a runtime to run coroutines on, a fresh directory, and
// small helpers to look at what is on disk.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/async/runtime.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

class FileTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_sync(runtime_, std::move(task));
  }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // The names in a directory, sorted.
  [[nodiscard]] static std::vector<std::string> names_in(const std::filesystem::path& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  [[nodiscard]] static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }

  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};

 private:
  TempDir dir_;
};

}  // namespace ruded::testing
