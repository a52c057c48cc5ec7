#include "native/author_service/author_http_server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "native/async/deadline.hpp"
#include "native/async/task_set.hpp"
#include "native/author_service/author_http_connection.hpp"

namespace ruded::author_service {

namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

NativeError directory_error(const std::filesystem::path& path, std::string_view what) {
  return NativeError::storage("author service directory " + path.string() + " " + std::string(what));
}

// Creates `path` 0700 when absent, then requires a real directory of this user that
// nobody else may enter.
Result<void> make_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(directory_error(path, "cannot be created: " + NativeError::from_errno(errno).display()));
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return fail(directory_error(path, "cannot be inspected: " + NativeError::from_errno(errno).display()));
  }
  if (!S_ISDIR(status.st_mode)) return fail(directory_error(path, "is not a directory"));
  if (status.st_uid != ::geteuid()) return fail(directory_error(path, "belongs to another user"));
  if ((status.st_mode & 0077) != 0) return fail(directory_error(path, "is open to other users"));
  return {};
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The uid of the peer process, from the kernel.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace

std::optional<std::filesystem::path> runtime_dir_from_environment() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> prepare_socket_path(const AuthorHttpServerOptions& options) {
  std::filesystem::path directory;
  if (options.runtime_dir && !options.runtime_dir->empty()) {
    if (!is_single_component(options.app_identifier)) {
      return fail(NativeError::storage("application identifier is not a single path component"));
    }
    const std::filesystem::path app_dir = *options.runtime_dir / options.app_identifier;
    if (auto made = make_private_directory(app_dir); !made) return fail(std::move(made.error()));
    directory = app_dir / kSocketDirectoryName;
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruded-author-service-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail(NativeError::storage("author service directory cannot be created: " +
                                       NativeError::from_errno(errno).display()));
    }
    directory = pattern;
  }
  if (auto made = make_private_directory(directory); !made) return fail(std::move(made.error()));
  std::filesystem::path socket = directory / kSocketName;
  if (socket.native().size() > kMaxSocketPathBytes) {
    return fail(NativeError::storage("author service socket path is longer than 107 bytes: " + socket.string()));
  }
  struct stat status {};
  if (::lstat(socket.c_str(), &status) == 0) {
    // A socket left by a service that did not stop; nothing else is ours to remove.
    if (!S_ISSOCK(status.st_mode)) return fail(NativeError::storage(socket.string() + " is not a socket"));
    if (::unlink(socket.c_str()) != 0) {
      return fail(NativeError::storage("stale author service socket cannot be removed: " +
                                       NativeError::from_errno(errno).display()));
    }
  }
  return socket;
}

RequestHandler router_handler(std::shared_ptr<const OuterAuthorRouter> router) {
  return [router = std::move(router)](const AuthorRequest& request) { return router->handle(request); };
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- the server -----------------------------------------------------------------------------

struct Connection {
  explicit Connection(Protocol::socket s) : socket(std::move(s)) {}
  Protocol::socket socket;
  // An onion stream's run, permit and label; empty for other connections.
  std::shared_ptr<OnionRequestStats> onion;
  async::AsyncSemaphore::Permit onion_permit;
  std::string label;
  ConnectionControl control;
  std::optional<asio::any_io_executor> executor;  // the task's strand; set with the entry, under the mutex
  std::optional<asio::steady_timer> head_watch;   // on that strand
  // An onion stream accepted and not yet holding a permit; `heard` once its first bytes (or
  // its end) have come, from when it asks for a permit.
  std::atomic<bool> waiting_for_permit{false};
  std::atomic<bool> heard{false};
};

struct AuthorHttpServer::Impl {
  Impl(const asio::any_io_executor& e, RequestHandler h, AuthorHttpServerOptions o, Protocol::acceptor a)
      : executor(e),
        handler(std::move(h)),
        options(std::move(o)),
        acceptor(std::move(a)),
        accept_tasks(e),
        connection_tasks(e) {}

  asio::any_io_executor executor;
  RequestHandler handler;
  AuthorHttpServerOptions options;
  std::filesystem::path socket_path;
  Protocol::acceptor acceptor;  // used only by the accept task
  async::TaskSet accept_tasks;
  async::TaskSet connection_tasks;
  std::atomic<bool> stopping{false};
  std::mutex connections_mutex;
  std::list<std::shared_ptr<Connection>> connections;
  std::size_t waiting_for_permit = 0;  // onion streams accepted without a permit; under the mutex
};

namespace {

using Clock = std::chrono::steady_clock;

// How often a newcomer that found every permit taken looks again for a connection to give way.
constexpr auto kGiveWayRetry = std::chrono::milliseconds(100);
// How often the listener, with kOnionStreamsWaiting streams waiting, looks again for room.
constexpr auto kRoomRetry = std::chrono::milliseconds(5);

Clock::time_point waiting_since(const ConnectionControl& control) {
  return Clock::time_point(Clock::duration(control.awaiting_since.load()));
}

// Closes a connection that waits for a request. On the connection's strand.
void close_while_idle(Connection& connection, IdleClose why) {
  connection.control.closed_while_idle.store(why);
  boost::system::error_code ignored;
  connection.socket.shutdown(Protocol::socket::shutdown_both, ignored);
}

// Wakes at the moment the head being waited for is due and closes the connection if it is
// still not whole; while a request is being served, looks again a bound later (the next wait
// cannot end sooner). Ends when the timer is cancelled. On the connection's strand.
void watch_head(std::shared_ptr<Connection> connection, Clock::duration first, Clock::duration idle) {
  std::optional<asio::steady_timer>& watch = connection->head_watch;
  if (!watch) return;
  asio::steady_timer& timer = *watch;
  const ConnectionControl& control = connection->control;
  const Clock::time_point now = Clock::now();
  if (control.awaiting_request.load()) {
    const Clock::time_point due = waiting_since(control) + (control.answered.load() == 0 ? first : idle);
    if (now >= due) {
      close_while_idle(*connection, IdleClose::HeadTimeout);
      return;
    }
    timer.expires_at(due);
  } else {
    timer.expires_at(now + std::min(first, idle));
  }
  timer.async_wait([connection = std::move(connection), first, idle](const boost::system::error_code& error) mutable {
    if (!error) watch_head(std::move(connection), first, idle);
  });
}

// The connection of `run` that should give its permit to a newcomer: one waiting for a
// request for at least `after`, never answered before answered, then the one waiting longest.
// A younger one may be a reader whose request is still crossing the Tor circuit.
std::shared_ptr<Connection> connection_to_give_way(AuthorHttpServer::Impl& impl,
                                                   const std::shared_ptr<OnionRequestStats>& run,
                                                   Clock::duration after) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(impl.connections_mutex);
  std::shared_ptr<Connection> chosen;
  bool chosen_unanswered = false;
  Clock::time_point chosen_since{};
  for (const auto& connection : impl.connections) {
    const ConnectionControl& control = connection->control;
    if (connection->onion != run || connection->waiting_for_permit.load() || !control.awaiting_request.load() ||
        control.giving_way.load()) {
      continue;
    }
    const bool unanswered = control.answered.load() == 0;
    const Clock::time_point since = waiting_since(control);
    if (now - since < after) continue;
    if (!chosen || (unanswered && !chosen_unanswered) || (unanswered == chosen_unanswered && since < chosen_since)) {
      chosen = connection;
      chosen_unanswered = unanswered;
      chosen_since = since;
    }
  }
  return chosen;
}

// On its strand, closes the connection if it still waits for a request; one that has begun
// serving one in the meantime keeps its permit (and a stream without one whose bytes have
// come keeps its place: it no longer counts as waiting for a request).
void give_way(std::shared_ptr<Connection> connection) {
  const std::optional<asio::any_io_executor>& strand = connection->executor;
  if (!strand) return;  // set with the entry this connection was chosen from
  connection->control.giving_way.store(true);
  const asio::any_io_executor executor = *strand;
  asio::post(executor, [connection = std::move(connection)] {
    if (connection->control.awaiting_request.load()) {
      close_while_idle(*connection, IdleClose::GaveWay);
    } else {
      connection->control.giving_way.store(false);
    }
  });
}

// A stream permit of `run`: a free one, else the one of a connection that has only waited
// for a request for a while, else the first to come back while every connection is busy with a request.
asio::awaitable<std::expected<async::AsyncSemaphore::Permit, async::SemaphoreError>> take_stream_permit(
    std::shared_ptr<AuthorHttpServer::Impl> impl, std::shared_ptr<OnionRequestStats> run) {
  for (;;) {
    // The listener is gone: what still waits for a permit ends, as it would in the backlog.
    if (impl->stopping.load()) co_return std::unexpected(async::SemaphoreError::Closed);
    auto free = run->stream_permits.try_acquire();
    if (free || free.error() == async::SemaphoreError::Closed) co_return free;
    if (auto idle = connection_to_give_way(*impl, run, impl->options.give_way_after)) give_way(std::move(idle));
    auto waited = co_await async::with_deadline(run->stream_permits.acquire(), kGiveWayRetry);
    if (waited) co_return std::move(*waited);
  }
}

// Ends the connection's count among the onion streams without a permit; once only.
void stop_waiting_for_permit(AuthorHttpServer::Impl& impl, Connection& connection) {
  std::lock_guard lock(impl.connections_mutex);
  if (connection.waiting_for_permit.exchange(false)) --impl.waiting_for_permit;
}

// An onion stream's permit, asked for only once its first bytes (or its end) have come, so
// that streams which send nothing never hold one: a freed permit goes to a stream that can
// use it. Until then the first-head bound runs from the stream's acceptance; once its bytes
// have come it no longer waits for a request, and its head is timed from its permit, as if
// it had waited in the backlog. Nothing when the stream was closed first (head bound, given
// way, stop), or the run is over. On the connection's strand.
asio::awaitable<bool> take_permit_when_heard(std::shared_ptr<AuthorHttpServer::Impl> impl,
                                             std::shared_ptr<Connection> connection) {
  auto [error] = co_await connection->socket.async_wait(Protocol::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  bool taken = false;
  ConnectionControl& control = connection->control;
  if (!error && control.closed_while_idle.load() == IdleClose::None && !control.stopping.load()) {
    connection->heard.store(true);
    control.awaiting_request.store(false);
    control.awaiting_since.store(0);
    auto permit = co_await take_stream_permit(impl, connection->onion);
    if (permit) {
      connection->onion_permit = std::move(*permit);
      taken = true;
    }
  }
  stop_waiting_for_permit(*impl, *connection);
  co_return taken;
}

// The connection served, an onion stream once it holds its permit; as serve_author_connection.
asio::awaitable<std::optional<std::string>> serve_connection(std::shared_ptr<AuthorHttpServer::Impl> impl,
                                                             std::shared_ptr<Connection> connection) {
  if (connection->onion && !co_await take_permit_when_heard(impl, connection)) {
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    co_return std::nullopt;
  }
  co_return co_await serve_author_connection(connection->socket, impl->handler, connection->control);
}

// Room for one more onion stream without a permit: when kOnionStreamsWaiting wait, the oldest
// that has sent nothing is closed for the newcomer; while every one has sent its bytes, the
// listener waits. False when the server stops first.
asio::awaitable<bool> make_room_to_wait(std::shared_ptr<AuthorHttpServer::Impl> impl) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  while (!impl->stopping.load()) {
    std::shared_ptr<Connection> oldest;
    {
      std::lock_guard lock(impl->connections_mutex);
      if (impl->waiting_for_permit < kOnionStreamsWaiting) {
        ++impl->waiting_for_permit;
        co_return true;
      }
      Clock::time_point oldest_since{};
      for (const auto& connection : impl->connections) {
        if (!connection->waiting_for_permit.load() || connection->heard.load() ||
            connection->control.giving_way.load()) {
          continue;
        }
        const Clock::time_point since = waiting_since(connection->control);
        if (!oldest || since < oldest_since) {
          oldest = connection;
          oldest_since = since;
        }
      }
    }
    if (oldest) give_way(std::move(oldest));
    asio::steady_timer pause(executor, kRoomRetry);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// The text an onion stream closed while it waited records; none for a reader that was
// answered and then left the connection idle, which is how keep-alive ends.
std::optional<std::string> idle_close_failure(const Connection& connection, const std::optional<std::string>& ended,
                                              const AuthorHttpServerOptions& options) {
  const IdleClose why = connection.control.closed_while_idle.load();
  if (why == IdleClose::None) return ended;
  if (!ended && connection.control.answered.load() > 0) return std::nullopt;
  if (why == IdleClose::GaveWay) return "closed while waiting for a request, to serve a newer stream";
  const auto bound = connection.control.answered.load() == 0 ? options.head_timeout : options.keep_alive_idle;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  return "no complete request head within " + std::to_string(millis) + " ms";
}

asio::awaitable<void> run_connection(std::shared_ptr<AuthorHttpServer::Impl> impl,
                                     std::shared_ptr<Connection> connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::list<std::shared_ptr<Connection>>::iterator entry;
  {
    std::lock_guard lock(impl->connections_mutex);
    connection->executor = executor;
    entry = impl->connections.insert(impl->connections.end(), connection);
  }
  if (impl->stopping.load()) connection->control.stopping.store(true);
  try {
    auto serving = serve_connection(impl, connection);
    const auto began = std::chrono::steady_clock::now();
    // Beast's reads miss a cancellation that arrives while one of their inner reads is
    // completing and go on reading, so a peer trickling bytes would outlive the deadline:
    // ending the socket at the deadline ends whatever reads or writes on it.
    asio::steady_timer cutoff(executor, impl->options.connection_deadline);
    cutoff.async_wait([connection](const boost::system::error_code& error) {
      if (error) return;
      boost::system::error_code ignored;
      connection->socket.shutdown(Protocol::socket::shutdown_both, ignored);
    });
    asio::steady_timer& head_watch = connection->head_watch.emplace(executor);
    watch_head(connection, impl->options.head_timeout, impl->options.keep_alive_idle);
    auto ended = co_await async::with_deadline(std::move(serving), impl->options.connection_deadline);
    head_watch.cancel();
    // A connection cancelled by the deadline may still end as if normally: the clock tells.
    const bool finished = ended && std::chrono::steady_clock::now() - began < impl->options.connection_deadline;
    if (finished) *ended = idle_close_failure(*connection, *ended, impl->options);
    if (connection->onion && !finished) {
      connection->onion->errors.record(connection->label + ": HTTP connection timed out");
    } else if (connection->onion && *ended) {
      connection->onion->errors.record(connection->label + ": HTTP service failed: " + **ended);
    } else if (connection->onion && connection->control.closed_while_idle.load() == IdleClose::None) {
      // The reader is done: end our side in order, so tor ends the stream cleanly.
      boost::system::error_code ignored;
      connection->socket.shutdown(Protocol::socket::shutdown_send, ignored);
    }
  } catch (const boost::system::system_error& error) {
    // Cancelled (the server stops, or the router slot stopped the service): nothing failed.
    if (connection->onion && error.code() != asio::error::operation_aborted) {
      connection->onion->errors.record(connection->label + ": HTTP service failed: " + error.code().message());
    }
  } catch (const std::exception& error) {
    if (connection->onion) connection->onion->errors.record(connection->label + ": HTTP service failed: " + error.what());
  } catch (...) {
    if (connection->onion) connection->onion->errors.record(connection->label + ": HTTP service failed");
  }
  if (std::optional<asio::steady_timer>& watch = connection->head_watch; watch) watch->cancel();
  boost::system::error_code ignored;
  connection->socket.close(ignored);
  std::lock_guard lock(impl->connections_mutex);
  // Also when the wait for a permit was cancelled (the deadline, a stop).
  if (connection->waiting_for_permit.exchange(false)) --impl->waiting_for_permit;
  impl->connections.erase(entry);
}

asio::awaitable<void> accept_loop(std::shared_ptr<AuthorHttpServer::Impl> impl) {
  auto executor = co_await asio::this_coro::executor;
  const uid_t own_uid = ::geteuid();
  while (!impl->stopping.load()) {
    // Nothing is accepted while the onion service's gate is closed.
    if (impl->options.onion_gate) (void)co_await impl->options.onion_gate->wait_open();
    auto [error, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || impl->stopping.load()) break;
    if (error) {
      // Out of descriptors or memory: wait for connections to end instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    const auto uid = peer_uid(socket.native_handle());
    if (!uid || *uid != own_uid) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (impl->options.onion_gate) {
      // The stream belongs to the run open now, which need not be the one the wait above
      // saw: tor may have been rebuilt while the accept waited. With none open, its tor is gone.
      std::shared_ptr<OnionRequestStats> onion = impl->options.onion_gate->current();
      if (!onion) continue;
      // Counted as it is taken, before its permit: a stream waiting for one is a request all
      // the same. While there is no room for it to wait, no further stream is taken; those
      // wait in the listen backlog, holding no descriptor of ours.
      connection->label = "onion stream " + std::to_string(onion->stream_requests.fetch_add(1) + 1);
      // Until its first bytes come it waits for a request from now: closed head_timeout after
      // this, or sooner to make room for a newcomer.
      connection->control.awaiting_since.store(Clock::now().time_since_epoch().count());
      connection->control.awaiting_request.store(true);
      connection->waiting_for_permit.store(true);
      if (!co_await make_room_to_wait(impl)) break;
      connection->onion = std::move(onion);
    }
    impl->connection_tasks.spawn(run_connection(impl, std::move(connection)));
  }
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
}

asio::awaitable<void> stop_server(std::shared_ptr<AuthorHttpServer::Impl> impl) {
  const bool first = !impl->stopping.exchange(true);
  if (first) {
    impl->accept_tasks.cancel_all();
    std::vector<std::pair<std::shared_ptr<Connection>, asio::any_io_executor>> open;
    {
      std::lock_guard lock(impl->connections_mutex);
      for (const auto& connection : impl->connections) open.emplace_back(connection, *connection->executor);
    }
    // Connections waiting for a request end now; the others after their response.
    for (const auto& [connection, executor] : open) {
      connection->control.stopping.store(true);
      asio::post(executor, [connection] {
        if (connection->control.awaiting_request) {
          boost::system::error_code ignored;
          connection->socket.cancel(ignored);
        }
      });
    }
  }
  co_await impl->accept_tasks.wait_all();
  if (!co_await async::with_deadline(impl->connection_tasks.wait_all(), impl->options.stop_grace)) {
    impl->connection_tasks.cancel_all();
    co_await impl->connection_tasks.wait_all();
  }
  if (first) ::unlink(impl->socket_path.c_str());
}

}  // namespace

Result<std::unique_ptr<AuthorHttpServer>> AuthorHttpServer::start(asio::any_io_executor executor,
                                                                  RequestHandler handler,
                                                                  AuthorHttpServerOptions options) {
  raise_open_file_limit();
  auto socket_path = prepare_socket_path(options);
  if (!socket_path) return fail(std::move(socket_path.error()));
  Protocol::acceptor acceptor(executor);
  boost::system::error_code error;
  const Protocol::endpoint endpoint(socket_path->string());
  if (!acceptor.open(endpoint.protocol(), error)) acceptor.bind(endpoint, error);
  if (!error) {
    // The directory keeps others out already; the socket says the same.
    ::chmod(socket_path->c_str(), 0600);
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return fail(NativeError::storage("author service socket cannot listen: " + error.message()));
  }
  auto impl = std::make_shared<Impl>(executor, std::move(handler), std::move(options), std::move(acceptor));
  impl->socket_path = std::move(*socket_path);
  impl->accept_tasks.spawn(accept_loop(impl));
  return std::unique_ptr<AuthorHttpServer>(new AuthorHttpServer(std::move(impl)));
}

AuthorHttpServer::~AuthorHttpServer() {
  // A server that was not stopped still releases its socket name.
  if (!impl_->stopping.exchange(true)) {
    impl_->accept_tasks.cancel_all();
    impl_->connection_tasks.cancel_all();
    ::unlink(impl_->socket_path.c_str());
  }
}

const std::filesystem::path& AuthorHttpServer::socket_path() const { return impl_->socket_path; }

std::size_t AuthorHttpServer::connection_count() const {
  std::lock_guard lock(impl_->connections_mutex);
  return impl_->connections.size();
}

asio::awaitable<void> AuthorHttpServer::stop() { co_await stop_server(impl_); }

void AuthorHttpServer::stop_soon() { asio::co_spawn(impl_->executor, stop_server(impl_), asio::detached); }

}  // namespace ruded::author_service
