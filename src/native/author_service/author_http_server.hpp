// The author service's HTTP/1.1 server: a Unix stream socket "http.sock" in a private
// directory ($XDG_RUNTIME_DIR/<app id>/author-service/, else a new mkdtemp directory), on
// which the tor daemon delivers readers' onion streams. Every request read whole goes to
// one request handler (the outer author router); its response is written with
// Content-Length, never chunked.
//
// Per connection: keep-alive and pipelining (answered in order), "Connection: close"
// honoured, an HTTP/1.0 request that asks to keep the connection answered with "Connection:
// keep-alive". A head above 16 KiB in all (request line and fields, however the peer splits
// them) is answered 431, a body above 131,072 bytes 413 (before it is read), a transfer
// coding under "chunked" 501, Content-Length with Transfer-Encoding, any other coding, a
// target that is neither a path nor an absolute URL (which is served as its path), or a
// broken body 400, and these close the connection; HTTP/1.2 to 1.9 are read as 1.1;
// "Expect: 100-continue" is answered before the body is read. No field of a head or trailer
// is kept, so a connection holds its read buffer (about 208 KiB at most) and one body. Each
// connection lives at most connection_deadline (60 s), all its requests included, and is
// then closed. Before that, a connection whose first request head is not whole within
// head_timeout (5 s) of its start, or whose next head is not whole within keep_alive_idle
// (5 s) of the previous answer, is closed too: streams that send nothing would otherwise hold
// the onion service's stream permits for the whole minute. An onion stream asks for its
// permit only once its first bytes have come, and its first head is timed from its permit,
// so a stream that sends nothing never holds one and is closed head_timeout after it was
// accepted; at most 256 streams wait without a permit, and past that the oldest that has
// sent nothing is closed for the newcomer.
// When every permit of the run is taken, a stream that has sent its bytes takes the permit
// of a connection that has been waiting for a request for at least give_way_after (2 s; one
// that has never been answered first, then the one waiting longest); only while there is
// none does it wait. Peers of
// another user (SO_PEERCRED) are closed at once. Responses carry a Date header, no Server
// header, and their header names in lower case; a failure carries only Content-Length: 0
// (405 adds Allow). HEAD answers keep the GET's Content-Length.
//
// Threads: open() and stop() may be called from any task; connections run as tasks of
// their own on the given executor. stop() closes the listener, gives the responses in
// flight stop_grace (5 s) to finish, then cancels what is left and removes the socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/author_service/author_router.hpp"
#include "native/author_service/onion_request_stats.hpp"
#include "native/error/native_error.hpp"

namespace ruded::author_service {

inline constexpr std::size_t kMaxRequestHeadBytes = 16'384;
inline constexpr std::size_t kMaxSocketPathBytes = 107;  // sun_path less its terminating NUL
inline constexpr std::string_view kSocketName = "http.sock";
inline constexpr std::string_view kSocketDirectoryName = "author-service";

using RequestHandler = std::function<async::awaitable<AuthorResponse>(const AuthorRequest&)>;

struct AuthorHttpServerOptions {
  // The user's runtime directory ($XDG_RUNTIME_DIR); none or empty: a mkdtemp directory.
  std::optional<std::filesystem::path> runtime_dir;
  std::string app_identifier;  // a single path component
  std::chrono::steady_clock::duration connection_deadline = std::chrono::seconds(60);
  // From the connection's start until its first request head is whole.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(5);
  // From an answer until the next request head on the same connection is whole.
  std::chrono::steady_clock::duration keep_alive_idle = std::chrono::seconds(5);
  // How long a connection waits for a request before a newcomer may take its permit: longer
  // than a request takes to cross a Tor circuit after tor has opened the stream.
  std::chrono::steady_clock::duration give_way_after = std::chrono::seconds(2);
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(5);
  // The onion service's gate: when given, nothing is accepted while it is closed; each
  // connection is counted as "onion stream <n>" of the run open when it is accepted, then,
  // once its first bytes have come, waits for a stream permit of that run. The run's error slot
  // gets the connection's timeout or failure ("<label>: HTTP service failed: <why>").
  std::shared_ptr<OnionStreamGate> onion_gate;
};

// $XDG_RUNTIME_DIR when it is set and not empty.
[[nodiscard]] std::optional<std::filesystem::path> runtime_dir_from_environment();

// The directory that holds the socket, made (0700) and checked: a directory, not a link,
// owned by this user, no access for others; then its stale socket removed. Gives the
// socket's path (at most 107 bytes) or a Storage error naming what is wrong.
[[nodiscard]] Result<std::filesystem::path> prepare_socket_path(const AuthorHttpServerOptions& options);

// The handler of every request of the given outer router.
[[nodiscard]] RequestHandler router_handler(std::shared_ptr<const OuterAuthorRouter> router);

// Raises the soft limit of open descriptors to the hard limit (each connection holds one,
// a blob download two).
void raise_open_file_limit();

class AuthorHttpServer {
 public:
  struct Impl;

  // Prepares the socket path, binds and listens, and starts accepting.
  [[nodiscard]] static Result<std::unique_ptr<AuthorHttpServer>> start(boost::asio::any_io_executor executor,
                                                                       RequestHandler handler,
                                                                       AuthorHttpServerOptions options);
  ~AuthorHttpServer();
  AuthorHttpServer(const AuthorHttpServer&) = delete;
  AuthorHttpServer& operator=(const AuthorHttpServer&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const;
  // Connections open now (accepted, not yet finished; onion streams waiting for a permit too).
  [[nodiscard]] std::size_t connection_count() const;
  // Idempotent; completes when every connection has ended.
  [[nodiscard]] async::awaitable<void> stop();
  // stop() started as a task of its own, for callers that cannot wait (the router slot's
  // stop hook, run under its write lock).
  void stop_soon();

 private:
  explicit AuthorHttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruded::author_service
