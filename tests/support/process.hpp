// Child processes for integration tests: one-shot tools (argon2, node, secret-tool) run to
// completion with their output captured, and long-running helpers (a D-Bus bus, a keyring
// daemon) that are stopped with the test process. Call from the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ruded::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or by the timeout
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;              // written to stdin, which is then closed
  std::vector<std::string> env;   // "NAME=value" entries added to (or replacing) this process's environment
  std::chrono::seconds timeout{120};
};

// Runs argv[0] (looked up in PATH) to completion. Throws std::runtime_error if it cannot start.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A helper process that lives until stop() or destruction, and also dies (SIGTERM) when the
// test process does. Its stdin receives `options.input` and is then closed; its stdout is
// kept readable through read_line().
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of stdout without its newline; throws on end of output or timeout.
  [[nodiscard]] std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGTERM, then SIGKILL after a grace period; waits for the process. Idempotent.
  void stop();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};

// This process's environment with `overrides` ("NAME=value") applied.
[[nodiscard]] std::vector<std::string> merged_environment(const std::vector<std::string>& overrides);

}  // namespace ruded::testing
