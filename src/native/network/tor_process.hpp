// One child tor (Debian's /usr/bin/tor) that we start, own and end.
//
// start() makes a fresh 0700 directory (mkdtemp under $XDG_RUNTIME_DIR, else /tmp) holding
// an empty defaults file, the torrc, the control socket, its cookie and, for a client, the
// SOCKS socket; runs `tor --defaults-torrc <empty> -f <torrc>` with its log piped to us
// (the last lines are kept for error texts); connects to the control socket, authenticates
// with SAFECOOKIE and takes ownership (TAKEOWNERSHIP; __OwningControllerProcess is our pid
// from the first moment), so tor also ends when our control connection or our process goes.
//
// Nothing reaches tor over TCP: its only listeners are Unix sockets in that directory.
// State and cache directories are the caller's (kept between runs).
//
// stop() is the abort sequence: close the control connection, SIGTERM, SIGKILL after
// kill_grace (10 s), reap, remove the directory. The destructor runs the same sequence,
// blocking, when stop() has not finished (a cancelled task); tor ends within milliseconds
// of SIGTERM, so that wait is short.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"
#include "native/network/tor_control.hpp"

namespace ruded::network {

inline constexpr std::string_view kTorProgram = "/usr/bin/tor";

struct TorProcessOptions {
  std::filesystem::path program{std::string(kTorProgram)};
  std::filesystem::path state_dir;  // tor's DataDirectory
  std::filesystem::path cache_dir;  // tor's CacheDirectory
  // $XDG_RUNTIME_DIR; none or empty: /tmp.
  std::optional<std::filesystem::path> runtime_dir;
  // A SOCKS listener (a Unix socket, ExtendedErrors) for a client; else SocksPort 0.
  bool socks = false;
  // Lines added to the torrc as they stand (test builds: the file RUDED_TEST_TORRC names).
  std::string extra_torrc;
  std::chrono::steady_clock::duration start_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration kill_grace = std::chrono::seconds(10);
};

class TorProcess {
 public:
  struct Impl;

  // A Network error with tor's own text when tor refuses its configuration or exits early.
  [[nodiscard]] static async::awaitable<Result<std::unique_ptr<TorProcess>>> start(
      boost::asio::any_io_executor executor, TorProcessOptions options);
  ~TorProcess();
  TorProcess(const TorProcess&) = delete;
  TorProcess& operator=(const TorProcess&) = delete;

  [[nodiscard]] TorControl& control();
  [[nodiscard]] std::shared_ptr<TorControl> shared_control();
  [[nodiscard]] const std::filesystem::path& directory() const;
  // The SOCKS socket (options.socks only).
  [[nodiscard]] std::filesystem::path socks_socket() const;
  [[nodiscard]] int pid() const;
  // The last lines of tor's log, newest last.
  [[nodiscard]] std::string log_tail() const;
  // tor's last warning or error line ("[warn] ..."), else its last line, else "tor exited".
  [[nodiscard]] std::string problem_text() const;
  // Whether the child has exited (not yet reaped counts as exited).
  [[nodiscard]] bool exited() const;
  // The abort sequence; idempotent.
  [[nodiscard]] async::awaitable<void> stop();

 private:
  explicit TorProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `program` is there to be run (an executable file): Debian's tor is a dependency of
// the package, but a user can remove it.
[[nodiscard]] bool tor_program_present(const std::filesystem::path& program);

// A torrc value: the path quoted, or nullopt when it holds a character tor's parser or a
// line end could misread (control characters).
[[nodiscard]] std::optional<std::string> torrc_quoted(const std::filesystem::path& path);

}  // namespace ruded::network
