// FIFOs for the tests of code that must never wait on one: a FIFO placed where a regular file
// is expected, and a bounded run of a step that would hang on it if it opened it blocking.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace ruded::testing {

inline void make_fifo(const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// The step's result, or nullopt when it has not returned within `limit`: then the FIFO is
// opened for writing and closed again, so a reader stuck opening it gets its end of file and
// the step can finish before the test goes on.
template <class Step>
auto within(std::chrono::milliseconds limit, const std::filesystem::path& fifo, Step step)
    -> std::optional<decltype(step())> {
  auto running = std::async(std::launch::async, std::move(step));
  if (running.wait_for(limit) == std::future_status::ready) return running.get();
  for (int attempt = 0; attempt < 100 && running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
       ++attempt) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    running.wait_for(std::chrono::milliseconds(50));
  }
  (void)running.get();
  return std::nullopt;
}

}  // namespace ruded::testing
