// Our own asynchronous client of tor's control protocol (control-spec.txt), over the
// control socket of a tor child we started (tor_process.hpp).
//
// Commands are pipelined: command() sends its line at once, and replies are matched to
// commands first in, first out, so several tasks may have commands in flight. A reply is
// its "NNN-" / "NNN+" (with a dot-ended data block) lines and its final "NNN " line; a
// reply whose status is not 2xx is a Network error carrying tor's own text ("552
// Unrecognized key ..."). Asynchronous "650" events arrive between replies and are queued
// for next_event(), in order.
//
// When the connection ends (tor closed it, tor died, close()) every command in flight and
// every later one fails with "tor control connection closed", and next_event() fails the
// same way once the queued events are read.
//
// secret_command() is for lines that carry a secret (ADD_ONION with a key, AUTHENTICATE):
// the line lives only in wiping buffers up to the socket and is never logged or kept.
//
// Any thread may call; the socket's reads and writes run on a strand of their own.
// Cancelling a caller abandons its wait only: the reply still arrives and is discarded, so
// later replies stay matched to their commands.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/error/native_error.hpp"

namespace ruded::network {

inline constexpr std::string_view kTorControlClosedText = "tor control connection closed";

struct TorReplyLine {
  std::string text;                 // what follows "NNN-", "NNN+" or "NNN "
  std::optional<std::string> data;  // a "NNN+" line's data block, dots unstuffed, lines ended by "\n"
};

struct TorReply {
  int status = 0;
  std::vector<TorReplyLine> lines;  // never empty once parsed

  [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
  // The final line as tor wrote it: "552 Unrecognized key \"x\"".
  [[nodiscard]] std::string text() const;
  // The value of KEY=VALUE on the first line that has it (as "250-KEY=VALUE" or a keyword
  // of a line), unquoted: ServiceID, SERVERHASH, status/bootstrap-phase.
  [[nodiscard]] std::optional<std::string> value(std::string_view key) const;
};

// Bounds of what the connection holds for one reply or event: a line of at most
// kMaxTorLineBytes, a reply of at most kMaxTorReplyLines lines and kMaxTorReplyBytes bytes in
// all (its lines' texts and data blocks). Tor's replies to what we ask are a few lines; a
// connection that sends more is ended rather than followed.
inline constexpr std::size_t kMaxTorLineBytes = 1 << 20;
inline constexpr std::size_t kMaxTorReplyLines = 1'024;
inline constexpr std::size_t kMaxTorReplyBytes = 1 << 20;

// Assembles replies and events from the lines of a control connection, one line at a time.
// Pure; the connection's reader feeds it every line it reads.
class TorReplyReader {
 public:
  enum class Step : std::uint8_t {
    More,    // the reply goes on
    Reply,   // a reply or event is whole: take() it
    Broken,  // not the control protocol, or past a bound: the connection must end
  };
  // One line as read, without its line end.
  [[nodiscard]] Step feed(std::string_view line);
  // The reply the last feed() completed; the reader starts the next one.
  [[nodiscard]] TorReply take();

 private:
  TorReply reply_;
  bool in_data_ = false;
  std::size_t bytes_ = 0;
};

// The value of KEY=VALUE among the space-separated keywords of one reply or event line;
// a quoted value ("...", with backslash escapes) is unquoted.
[[nodiscard]] std::optional<std::string> tor_keyword(std::string_view line, std::string_view key);
// The space-separated words of a line before any KEY=VALUE keyword ("CIRC 12 BUILT path").
[[nodiscard]] std::vector<std::string_view> tor_positional_words(std::string_view line);

class TorControl {
 public:
  struct Impl;

  [[nodiscard]] static async::awaitable<Result<std::shared_ptr<TorControl>>> connect(
      boost::asio::any_io_executor executor, std::filesystem::path socket_path);
  ~TorControl();
  TorControl(const TorControl&) = delete;
  TorControl& operator=(const TorControl&) = delete;

  // line has no line end; a non-2xx reply is a Network error with its text().
  [[nodiscard]] async::awaitable<Result<TorReply>> command(std::string line);
  [[nodiscard]] async::awaitable<Result<TorReply>> secret_command(crypto::SecureString line);
  // The next 650 event (its lines, status 650).
  [[nodiscard]] async::awaitable<Result<TorReply>> next_event();
  void close();
  [[nodiscard]] bool closed() const;

 private:
  explicit TorControl(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// SAFECOOKIE authentication (PROTOCOLINFO, AUTHCHALLENGE, AUTHENTICATE) with the cookie
// file we configured; tor must prove it knows the cookie before we send our proof.
[[nodiscard]] async::awaitable<Result<void>> authenticate_safecookie(TorControl& control,
                                                                     const std::filesystem::path& cookie_file);

// Polls "GETINFO status/bootstrap-phase" every poll interval until PROGRESS=100; a
// Network error with timeout_text when that takes longer than timeout, or with tor's text
// when a command fails.
[[nodiscard]] async::awaitable<Result<void>> wait_for_bootstrap(
    TorControl& control, std::string_view timeout_text,
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(180),
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(500));

}  // namespace ruded::network
