/*
 * Speaks tor's control protocol over a local stream socket. A command appends its line and a reply
 * slot to Impl's queues; write_loop sends the lines, while read_loop assembles replies with
 * TorReplyReader and passes each to the oldest slot, or to the event queue when its status is 650.
 * The socket belongs to the strand, and the queues and flags shared with callers are guarded by a
 * mutex. A failure in either loop shuts the connection down for all waiting commands. After
 * connect, authenticate_safecookie has to succeed before tor answers ordinary commands such as
 * those of wait_for_bootstrap.
 */
#include "native/network/tor_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <utility>
#include <mutex>

#include "native/async/deadline.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/hkdf.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::network {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Strand = asio::strand<asio::any_io_executor>;
// Completions return their error code as a value instead of throwing, so the loops can clean up
// and the callers can turn it into a Result.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Events we have not read yet; beyond this the reader of events has stopped and the
// connection is ended rather than grown without bound.
constexpr std::size_t kMaxQueuedEvents = 16'384;

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<TorReply>)>;
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TorReply)>;

NativeError closed_error() { return NativeError::network(std::string(kTorControlClosedText)); }

// One command's place in the reply order. The channel holds one reply, so the read loop can
// deposit it without waiting, even before the command has begun to receive. If the command was
// abandoned, its slot still takes its own reply and later replies stay matched.
struct Pending {
  explicit Pending(const asio::any_io_executor& executor) : channel(executor, 1) {}
  ReplyChannel channel;
};

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Reads a quoted string starting at text[i] == '"'; i ends after the closing quote.
std::string read_quoted(std::string_view text, std::size_t& i) {
  // A backslash makes the next character literal except for n, r and t, so an escaped quote does
  // not end the string. With no closing quote, everything up to the end of the text is returned.
  std::string out;
  ++i;
  while (i < text.size() && text[i] != '"') {
    char c = text[i++];
    if (c == '\\' && i < text.size()) {
      const char e = text[i++];
      switch (e) {
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          c = e;
          break;
      }
    }
    out.push_back(c);
  }
  if (i < text.size()) ++i;
  return out;
}

}  // namespace

// Uses the last line only, so a refusal reads like "515 Authentication failed". deliver makes this
// the error text of a failed command.
std::string TorReply::text() const {
  std::string out = std::to_string(status);
  if (!lines.empty()) {
    out += ' ';
    out += lines.back().text;
  }
  return out;
}

std::optional<std::string> TorReply::value(std::string_view key) const {
  // The first pass takes a line that begins with the key and returns all that follows the "=",
  // spaces included: "status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100" yields "NOTICE
  // BOOTSTRAP PROGRESS=100". It has to run first, because the keyword search below would stop at
  // the first space.
  for (const TorReplyLine& line : lines) {
    std::string_view text = line.text;
    if (text.size() > key.size() && text.substr(0, key.size()) == key && text[key.size()] == '=') {
      std::string_view rest = text.substr(key.size() + 1);
      // "key=" with nothing after it, on a line that opened a data block, means the value is that
      // block.
      if (rest.empty() && line.data) return line.data;
      if (rest.starts_with('"')) {
        std::size_t i = 0;
        return read_quoted(rest, i);
      }
      return std::string(rest);
    }
  }
  // Finds keys further along a line, such as METHODS in "AUTH METHODS=COOKIE,SAFECOOKIE".
  for (const TorReplyLine& line : lines) {
    if (auto found = tor_keyword(line.text, key)) return found;
  }
  return std::nullopt;
}

// Takes one line without its line end. More asks for another line, Reply means take() must be
// called before the next feed, and Broken is final: the reader does not resynchronise, and
// read_loop ends the connection.
TorReplyReader::Step TorReplyReader::feed(std::string_view line) {
  bytes_ += line.size();
  // The count runs over the whole reply, status prefixes included, so many short lines meet the
  // same limit as a few long ones.
  if (bytes_ > kMaxTorReplyBytes) return Step::Broken;
  if (in_data_) {
    // in_data_ is set only together with the data of the line it pushes last.
    std::string& data = *reply_.lines.back().data;  // NOLINT(bugprone-unchecked-optional-access)
    if (line == ".") {
      in_data_ = false;
    } else {
      // The sender doubles a leading dot so that data cannot look like the closing "."; "..x"
      // therefore becomes ".x".
      data += line.starts_with("..") ? line.substr(1) : line;
      data += '\n';
      // Counts the added newline too, so that empty data lines also use up the limit.
      ++bytes_;
    }
    return Step::More;
  }
  if (line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
      (line[3] != '-' && line[3] != '+' && line[3] != ' ')) {
    return Step::Broken;  // not the control protocol
  }
  const int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // One status holds for the whole reply, which lets deliver tell events from answers by a single
  // number. A change midway means the stream is out of step.
  if (!reply_.lines.empty() && status != reply_.status) return Step::Broken;
  if (reply_.lines.size() >= kMaxTorReplyLines) return Step::Broken;
  reply_.status = status;
  TorReplyLine parsed{.text = std::string(line.substr(4)), .data = std::nullopt};
  if (line[3] == '+') {
    parsed.data = std::string();
    in_data_ = true;
  }
  reply_.lines.push_back(std::move(parsed));
  // Only a space after the status ends the reply: "250-" announces another line and "250+" a data
  // block first.
  return line[3] == ' ' ? Step::Reply : Step::More;
}

// Leaves the reader empty for the next reply. Were bytes_ not reset, the limit would apply to the
// whole connection instead of to one reply.
TorReply TorReplyReader::take() {
  bytes_ = 0;
  in_data_ = false;
  return std::exchange(reply_, TorReply{});
}

// Walks the line pair by pair and returns the first match. Quoted values are consumed whole, so in
// SUMMARY="a PROGRESS=5" PROGRESS=100 the key PROGRESS gives 100.
std::optional<std::string> tor_keyword(std::string_view line, std::string_view key) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '=') ++i;
    if (i >= line.size() || line[i] != '=') continue;  // a word without a value
    const bool match = line.substr(start, i - start) == key;
    ++i;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      value = read_quoted(line, i);
    } else {
      const std::size_t value_start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      value = std::string(line.substr(value_start, i - value_start));
    }
    if (match) return value;
  }
  return std::nullopt;
}

// Collects the words before the first one containing "=": "CIRC 12 LAUNCHED
// PURPOSE=HS_SERVICE_REND" gives CIRC, 12 and LAUNCHED. The results are views into line, whose
// text must outlive them.
std::vector<std::string_view> tor_positional_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    const std::string_view word = line.substr(start, i - start);
    if (word.empty()) break;
    if (word.find('=') != std::string_view::npos) break;
    words.push_back(word);
  }
  return words;
}

// The connection state shared by TorControl and the two loops. Each loop holds a shared_ptr to it,
// so it outlives the TorControl until the loops have ended.
struct TorControl::Impl : std::enable_shared_from_this<TorControl::Impl> {
  Impl(Strand strand_in, stream_protocol::socket socket_in)
      : strand(std::move(strand_in)), socket(std::move(socket_in)), events(strand, kMaxQueuedEvents) {}

  Strand strand;
  stream_protocol::socket socket;  // used on the strand only
  EventChannel events;

  mutable std::mutex mutex;
  // Oldest first. Tor answers commands in the order it receives them, so the front slot owns the
  // next reply that is not an event.
  std::deque<std::shared_ptr<Pending>> pending;
  // Lines not yet handed to the socket; the AUTHENTICATE line passes through here, hence the
  // secure buffer.
  crypto::SecureBuffer outbox;
  // True from the moment a write_loop is due to start until it gives up, which keeps writes on the
  // socket from overlapping.
  bool writing = false;
  bool is_closed = false;

  // Queues a line and its reply slot in one step, so replies keep the order of sending.
  std::shared_ptr<Pending> submit(const asio::any_io_executor& executor, std::string_view line) {
    auto slot = std::make_shared<Pending>(executor);
    bool start_writer = false;
    {
      std::lock_guard lock(mutex);
      if (is_closed) return nullptr;
      pending.push_back(slot);
      outbox.append(as_bytes(line));
      outbox.append(as_bytes(std::string_view("\r\n")));
      // Only the caller that finds no writer starts one; lines from the others are picked up by
      // the loop already running.
      start_writer = !std::exchange(writing, true);
    }
    // Done after the lock is released, because the loop begins by taking the same mutex.
    if (start_writer) asio::co_spawn(strand, write_loop(shared_from_this()), asio::detached);
    return slot;
  }

  static async::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      crypto::SecureBuffer chunk;
      {
        std::lock_guard lock(self->mutex);
        // The empty check and the clearing of writing share one lock. Otherwise a line queued
        // between them would see a writer that is about to leave, and would stay unsent.
        if (self->outbox.empty() || self->is_closed) {
          self->writing = false;
          co_return;
        }
        // Takes all queued lines at once and lets new ones gather in a fresh buffer, so the mutex
        // is not held during the write.
        chunk = std::move(self->outbox);
        self->outbox = crypto::SecureBuffer();
      }
      auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(chunk.data(), chunk.size()), kUse);
      (void)n;
      if (ec) {
        // shutdown locks the mutex itself, so it has to run before the lock below is taken.
        self->shutdown();
        std::lock_guard lock(self->mutex);
        self->writing = false;
        co_return;
      }
    }
  }

  // On the strand: ends the connection, failing every waiting command.
  void shutdown() {
    std::deque<std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lock(mutex);
      // Both loops and close() can arrive here; only the first call does the work, and is_closed
      // is not reset.
      if (is_closed) return;
      is_closed = true;
      // Since submit tests is_closed under this lock, a slot is either in this swap and gets
      // failed below, or is refused with null. None is left waiting.
      waiting.swap(pending);
    }
    for (const auto& slot : waiting) {
      Result<TorReply> failed = fail(closed_error());
      (void)slot->channel.try_send(boost::system::error_code{}, std::move(failed));
    }
    // Stops further events and wakes a next_event that is waiting on an empty queue.
    events.close();
    boost::system::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    // Closing the socket ends the read or write in progress, so the loops finish and drop their
    // references.
    socket.close(ignored);
  }

  // Hands a whole reply to its command, or queues it as an event.
  bool deliver(TorReply reply) {
    // False tells read_loop to end the connection; for an event that happens when the queue is
    // full or already closed.
    if (reply.status == 650) return events.try_send(boost::system::error_code{}, std::move(reply));
    std::shared_ptr<Pending> slot;
    {
      std::lock_guard lock(mutex);
      if (pending.empty()) return false;  // a reply nobody asked for: the stream is out of step
      slot = std::move(pending.front());
      pending.pop_front();
    }
    // A status that ok() rejects becomes a network error carrying tor's own words, so commands see
    // only successful replies as values.
    Result<TorReply> result =
        reply.ok() ? Result<TorReply>(std::move(reply)) : fail(NativeError::network(reply.text()));
    (void)slot->channel.try_send(boost::system::error_code{}, std::move(result));
    return true;
  }

  static async::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    // Kept across rounds because one read may bring in more than one line; only the n bytes
    // through the first newline are consumed each time.
    std::string buffer;
    TorReplyReader reader;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(self->socket, asio::dynamic_buffer(buffer, kMaxTorLineBytes), '\n', kUse);
      // A line that reaches kMaxTorLineBytes without a newline also arrives here as an error and
      // ends the connection.
      if (ec) break;
      // The reader copies what it keeps, which it must, since the erase below invalidates this
      // view of the buffer.
      const TorReplyReader::Step step = reader.feed(trim_line_end(std::string_view(buffer).substr(0, n)));
      buffer.erase(0, n);
      if (step == TorReplyReader::Step::Broken) break;
      if (step == TorReplyReader::Step::Reply && !self->deliver(reader.take())) break;
    }
    self->shutdown();
  }
};

async::awaitable<Result<std::shared_ptr<TorControl>>> TorControl::connect(asio::any_io_executor executor,
                                                                          std::filesystem::path socket_path) {
  Strand strand = asio::make_strand(executor);
  stream_protocol::socket socket(strand);
  const stream_protocol::endpoint endpoint(socket_path.string());
  auto [ec] = co_await socket.async_connect(endpoint, kUse);
  // Cancellation is rethrown so that it unwinds the awaiting task instead of looking like a
  // refused connection.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(NativeError::network("tor control socket: " + ec.message()));
  auto impl = std::make_shared<Impl>(strand, std::move(socket));
  // Reading starts at once and goes on for the life of the connection; without it no command would
  // get its reply.
  asio::co_spawn(strand, Impl::read_loop(impl), asio::detached);
  co_return std::shared_ptr<TorControl>(new TorControl(std::move(impl)));
}

// Only std::bad_alloc can leave asio::post, and ending the process then is what we want.
TorControl::~TorControl() { close(); }  // NOLINT(bugprone-exception-escape)

void TorControl::close() {
  // Posted because the socket may be touched on the strand only. The captured pointer keeps the
  // state alive after the TorControl is gone, and closed() can still be false just after this
  // returns.
  asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

bool TorControl::closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->is_closed;
}

namespace {

async::awaitable<Result<TorReply>> await_reply(const std::shared_ptr<Pending>& slot) {
  // A null slot is submit's sign that the connection had already closed and nothing was queued.
  if (!slot) co_return fail(closed_error());
  auto [ec, result] = co_await slot->channel.async_receive(kUse);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(closed_error());
  co_return std::move(result);
}

}  // namespace

// The line comes without its line end, which submit adds. It must be a single line: a second one
// inside it would draw a reply that has no slot and shift later replies to the wrong commands.
async::awaitable<Result<TorReply>> TorControl::command(std::string line) {
  auto executor = co_await asio::this_coro::executor;
  auto slot = impl_->submit(executor, line);
  co_return co_await await_reply(slot);
}

async::awaitable<Result<TorReply>> TorControl::secret_command(crypto::SecureString line) {
  auto executor = co_await asio::this_coro::executor;
  auto slot = impl_->submit(executor, line.view());
  // submit has copied the line into the outbox, so this copy is cleared before the wait for the
  // reply and not after it.
  line.clear();
  co_return co_await await_reply(slot);
}

// Hands out events in order of arrival. It has to be called steadily while events are enabled,
// since a full queue ends the connection.
async::awaitable<Result<TorReply>> TorControl::next_event() {
  auto [ec, event] = co_await impl_->events.async_receive(kUse);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(closed_error());
  co_return std::move(event);
}

namespace {

// The two labels are the HMAC keys fixed by tor's protocol. They differ so that the server's hash
// cannot be sent back as the controller's proof.
constexpr std::string_view kServerToController = "Tor safe cookie authentication server-to-controller hash";
constexpr std::string_view kControllerToServer = "Tor safe cookie authentication controller-to-server hash";
constexpr std::size_t kCookieBytes = 32;

Result<crypto::SecureBuffer> read_cookie(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(NativeError::network("tor control cookie: " + NativeError::from_errno(errno).display()));
  // One byte more than a cookie, so an overlong file shows up as 33 bytes read and fails the
  // length test instead of being cut to 32.
  crypto::SecureBuffer cookie(kCookieBytes + 1);
  std::size_t got = 0;
  while (got < cookie.size()) {
    const ssize_t n = ::read(fd, cookie.data() + got, cookie.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors both leave the loop; a cookie cut short by either is caught by
    // the length test.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kCookieBytes) return fail(NativeError::network("tor control cookie has the wrong length"));
  cookie.resize(kCookieBytes);
  return cookie;
}

Result<crypto::SecretKey32> cookie_hmac(std::string_view label, const crypto::SecureBuffer& message) {
  // HKDF's extract step is HMAC-SHA256 with the salt as key, so passing the label as salt gives
  // the HMAC the protocol asks for.
  return crypto::hkdf_sha256_extract(as_bytes(label), message.view());
}

}  // namespace

// Proves knowledge of the cookie in both directions without sending it: ask for the methods, read
// the cookie, exchange nonces, check tor's hash, then send our own. The steps depend on each other
// and must keep this order.
async::awaitable<Result<void>> authenticate_safecookie(TorControl& control, const std::filesystem::path& cookie_file) {
  auto info = co_await control.command("PROTOCOLINFO 1");
  if (!info) co_return fail(info.error());
  const std::string methods = info->value("METHODS").value_or("");
  // The added commas make this a match on a whole list entry: "COOKIE,SAFECOOKIE" is searched as
  // ",COOKIE,SAFECOOKIE,", and "COOKIE" alone does not match.
  if (("," + methods + ",").find(",SAFECOOKIE,") == std::string::npos) {
    co_return fail(NativeError::network("tor offers no SAFECOOKIE authentication"));
  }
  auto read = [&cookie_file] { return read_cookie(cookie_file); };
  auto cookie = co_await async::run_blocking(std::move(read));
  if (!cookie) co_return fail(cookie.error());

  // A fresh nonce for each attempt ties tor's hash to this exchange, so a hash recorded earlier
  // would not match.
  std::array<std::uint8_t, 32> client_nonce{};
  if (auto filled = crypto::random_bytes(client_nonce); !filled) co_return fail(filled.error());
  auto challenge = co_await control.command("AUTHCHALLENGE SAFECOOKIE " + encoding::hex_encode(client_nonce));
  if (!challenge) co_return fail(challenge.error());
  const auto server_hash = encoding::hex_decode(challenge->value("SERVERHASH").value_or(""));
  const auto server_nonce = encoding::hex_decode(challenge->value("SERVERNONCE").value_or(""));
  // Missing keys were replaced by empty text above, so they are refused here along with bad hex
  // and wrong lengths.
  if (!server_hash || !server_nonce || server_hash->size() != 32 || server_nonce->empty()) {
    co_return fail(NativeError::network("tor sent a malformed AUTHCHALLENGE reply"));
  }
  // Both hashes cover cookie, client nonce and server nonce in exactly this order; changing it
  // makes the two sides disagree.
  crypto::SecureBuffer message(cookie->view());
  message.append(client_nonce);
  message.append(*server_nonce);
  auto expected = cookie_hmac(kServerToController, message);
  auto proof = cookie_hmac(kControllerToServer, message);
  if (!expected || !proof) co_return fail(NativeError::cryptographic_operation_failed());
  // Tor's hash is checked before our proof leaves, so a peer that does not know the cookie gets no
  // proof from us.
  if (!crypto::constant_time_equal(expected->view(), *server_hash)) {
    co_return fail(NativeError::network("tor could not prove it knows the control cookie"));
  }
  crypto::SecureString line("AUTHENTICATE " + encoding::hex_encode(proof->view()));
  auto authenticated = co_await control.secret_command(std::move(line));
  if (!authenticated) co_return fail(authenticated.error());
  co_return Result<void>{};
}

namespace {

// Asks, then pauses for poll, until PROGRESS is exactly 100. A failed command ends it with that
// error; it has no time limit itself and relies on the caller's deadline to cancel it.
async::awaitable<Result<void>> poll_bootstrap(TorControl& control, std::chrono::steady_clock::duration poll) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    auto reply = co_await control.command("GETINFO status/bootstrap-phase");
    if (!reply) co_return fail(reply.error());
    const auto phase = reply->value("status/bootstrap-phase");
    if (phase && tor_keyword(*phase, "PROGRESS") == "100") co_return Result<void>{};
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

async::awaitable<Result<void>> wait_for_bootstrap(TorControl& control, std::string_view timeout_text,
                                                  std::chrono::steady_clock::duration timeout,
                                                  std::chrono::steady_clock::duration poll) {
  // Taken before the wait begins, so the comparison below measures the same span that
  // with_deadline was given.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto done = co_await async::with_deadline(poll_bootstrap(control, poll), timeout);
  // A poll cut off by the deadline can end with the cancelled command's own error (the
  // connection is closed under it): past the deadline, the time-out is the answer.
  if (!done || (!*done && std::chrono::steady_clock::now() >= deadline)) {
    co_return fail(NativeError::network(std::string(timeout_text)));
  }
  // Either success or a failure from before the deadline, such as a closed connection, which keeps
  // its own text.
  co_return std::move(*done);
}

}  // namespace ruded::network
