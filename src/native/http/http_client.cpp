#include "native/http/http_client.hpp"

#include <curl/curl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "native/text/ascii.hpp"

namespace ruded::http {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Completion = std::move_only_function<void(boost::system::error_code, Result<HttpResponse>)>;

constexpr std::string_view kConfigurationFailure = "HTTP client configuration";
// Configured easy handles a driver keeps for its next requests.
constexpr std::size_t kIdleHandles = 16;

// libcurl's allocations: every block it frees, or leaves behind when it grows one, is wiped
// first, so its copies of a request's header lines (the token among them) and of its request
// buffer leave nothing in released memory.
void* curl_allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
void curl_release(void* block) {
  if (block == nullptr) return;
  crypto::wipe(block, malloc_usable_size(block));
  std::free(block);
}
void* curl_reallocate(void* block, std::size_t size) {
  if (block == nullptr) return curl_allocate(size);
  const std::size_t held = malloc_usable_size(block);
  if (size <= held) return block;
  void* grown = std::malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, held);
  curl_release(block);
  return grown;
}
char* curl_duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(curl_allocate(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void* curl_allocate_zeroed(std::size_t count, std::size_t size) { return std::calloc(count, size); }

const bool kCurlReady = curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_allocate, &curl_release, &curl_reallocate,
                                             &curl_duplicate, &curl_allocate_zeroed) == CURLE_OK;

bool has_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string_view trim_http_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The declared length of one header line, when it is a Content-Length line with a number.
std::optional<std::uint64_t> content_length_of(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !text::equals_ignoring_ascii_case(line.substr(0, colon), "content-length")) {
    return std::nullopt;
  }
  const std::string_view value = trim_http_space(line.substr(colon + 1));
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc{} || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return length;
}

std::string_view url_query(std::string_view url) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = url.substr(question + 1);
  return query.substr(0, query.find('#'));
}

// The request's header lines in one wiping buffer, linked as libcurl's list in place: libcurl
// reads them from here, so the token line is never copied by this code.
class HeaderLines {
 public:
  static constexpr std::size_t kMaxLines = 4;
  void add(std::string_view name, std::string_view value = {}) { lines_[count_++] = {name, value}; }
  // Builds the buffer and the list; call once, after every add().
  curl_slist* build() {
    std::size_t size = 0;
    for (std::size_t i = 0; i < count_; ++i) size += lines_[i].name.size() + lines_[i].value.size() + 1;
    text_.resize(size);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      auto* start = reinterpret_cast<char*>(text_.data() + at);
      std::memcpy(start, lines_[i].name.data(), lines_[i].name.size());
      // An empty value may have no data pointer at all, which memcpy must not be given.
      if (!lines_[i].value.empty()) {
        std::memcpy(start + lines_[i].name.size(), lines_[i].value.data(), lines_[i].value.size());
      }
      at += lines_[i].name.size() + lines_[i].value.size();
      text_[at++] = 0;
      nodes_[i] = curl_slist{start, i + 1 < count_ ? &nodes_[i + 1] : nullptr};
      lines_[i] = {};
    }
    return count_ == 0 ? nullptr : &nodes_[0];
  }

 private:
  struct Line {
    std::string_view name;
    std::string_view value;
  };
  std::array<Line, kMaxLines> lines_{};  // views into the request, until build()
  std::size_t count_ = 0;
  crypto::SecureBuffer text_;
  std::array<curl_slist, kMaxLines> nodes_{};
};

class Driver;

struct Transfer {
  HttpRequest request;
  HeaderLines header_lines;
  curl_slist* headers = nullptr;
  CURL* easy = nullptr;            // while a driver runs it
  std::shared_ptr<Driver> driver;  // the one running it, kept alive meanwhile (on its strand)
  bool cancelled = false;          // a cancellation that came before the transfer was added
  std::size_t sent = 0;
  bool head_seen = false;
  std::optional<std::uint64_t> content_length;
  std::vector<std::pair<std::string, std::string>> kept_headers;  // of the current header block
  std::uint64_t received = 0;
  HttpResponse response;
  std::optional<NativeError> refusal;
  bool follows_redirects = false;
  bool location_seen = false;  // in the current header block
  std::chrono::milliseconds idle_timeout{0};
  Clock::time_point last_byte = Clock::now();
  bool stalled = false;
  Bytes block;  // body_block_bytes: the bytes not yet handed to on_body
  char error_text[CURL_ERROR_SIZE] = {};
  Completion completion;  // empty once called

  explicit Transfer(HttpRequest r) : request(std::move(r)) {
    header_lines.add("Accept:");
    header_lines.add("Expect:");
    if (request.method == HttpMethod::Post) header_lines.add("Content-Type: ", request.content_type);
    if (request.bearer_token) header_lines.add("Authorization: Bearer ", request.bearer_token->view());
    headers = header_lines.build();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] std::size_t body_size() const { return request.body ? request.body->size() : 0; }

  // The final status line and headers are in: the caller's verdict first, then the cap.
  bool accept_head(long status) {
    head_seen = true;
    response.head.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 999));
    response.head.content_length = content_length;
    response.head.headers = std::move(kept_headers);
    if (request.on_head) {
      if (auto verdict = request.on_head(response.head); !verdict) {
        refusal = std::move(verdict.error());
        return false;
      }
    }
    if (request.method == HttpMethod::Head) return true;
    if (content_length && *content_length > request.max_body_bytes) {
      refusal = request.body_too_large;
      return false;
    }
    if (!request.on_body) {
      const std::uint64_t reserved = content_length               ? *content_length
                                     : request.reserve_body_limit ? request.max_body_bytes
                                                                  : 0;
      response.body.reserve(std::min(request.max_body_bytes, reserved));
    }
    return true;
  }

  // libcurl's detailed text only for a request that carries neither a query nor a token: the
  // detail may quote the address in part or re-encoded, which no search for the whole query
  // would catch.
  [[nodiscard]] std::string describe(CURLcode code) const {
    const std::string_view detail = trim_http_space(error_text);
    const bool secret = !url_query(request.url).empty() || (request.bearer_token && !request.bearer_token->empty());
    if (detail.empty() || secret) return curl_easy_strerror(code);
    return std::string(detail);
  }

  Result<void> deliver(ByteView chunk) {
    if (request.on_body) return request.on_body(chunk);
    response.body.insert(response.body.end(), chunk.begin(), chunk.end());
    return {};
  }

  // Failures without a usable response: the caller's kind of error.
  [[nodiscard]] NativeError failed(std::string description, std::optional<CURLcode> code = std::nullopt) const {
    if (!request.staged_failure) return request.failure(std::move(description));
    HttpFailureStage stage = head_seen ? HttpFailureStage::Body : HttpFailureStage::NoResponse;
    if (!head_seen && (!code || never_sent(*code))) stage = HttpFailureStage::Unreached;
    return request.staged_failure(stage, std::move(description));
  }

  // Codes of a failure before a byte of the request could reach the server. A deadline is
  // never one of them: the request may have gone out before it passed.
  static bool never_sent(CURLcode code) {
    switch (code) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CRL_BADFILE:
        return true;
      default:
        return false;
    }
  }

  Result<HttpResponse> outcome(CURLcode code) {
    if (refusal) return fail(std::move(*refusal));
    if (stalled) {
      return fail(failed("no data received for " + std::to_string(idle_timeout.count() / 1000) + " s",
                         CURLE_OPERATION_TIMEDOUT));
    }
    if (code != CURLE_OK) return fail(failed(describe(code), code));
    if (!block.empty()) {
      if (auto kept = deliver(block); !kept) return fail(std::move(kept.error()));
      block.clear();
    }
    if (!head_seen) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (!accept_head(status)) return fail(std::move(*refusal));
    }
    return std::move(response);
  }

  void complete(boost::system::error_code ec, Result<HttpResponse> result) {
    if (!completion) return;
    Completion once = std::move(completion);
    completion = nullptr;
    once(ec, std::move(result));
  }
};

// Keeps one header line the request asked for; the value loses only its line end.
void keep_header(Transfer& t, std::string_view name, std::string_view value) {
  for (const std::string& wanted : t.request.keep_headers) {
    if (!text::equals_ignoring_ascii_case(name, wanted)) continue;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    t.kept_headers.emplace_back(wanted, std::string(value));
    return;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  const std::string_view line(data, total);
  if (t.head_seen) return total;  // trailers
  t.last_byte = Clock::now();
  if (line.starts_with("HTTP/")) {
    t.content_length.reset();  // a new header block: an earlier 1xx or redirect one is done with
    t.kept_headers.clear();
    t.location_seen = false;
    return total;
  }
  if (trim_http_space(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return total;
    // A redirect libcurl follows: the next header block is the one that counts.
    if (t.follows_redirects && t.location_seen && status >= 300 && status < 400) return total;
    return t.accept_head(status) ? total : 0;
  }
  if (auto length = content_length_of(line)) t.content_length = length;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) keep_header(t, line.substr(0, colon), line.substr(colon + 1));
  if (colon != std::string_view::npos && text::equals_ignoring_ascii_case(line.substr(0, colon), "location")) {
    t.location_seen = true;
  }
  return total;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (!t.head_seen) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!t.accept_head(status)) return 0;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  t.received = total > kMax - t.received ? kMax : t.received + total;
  if (t.received > t.request.max_body_bytes) {
    t.refusal = t.request.body_too_large;
    return 0;
  }
  t.last_byte = Clock::now();
  ByteView chunk(reinterpret_cast<const std::uint8_t*>(data), total);
  const std::size_t block_size = t.request.body_block_bytes;
  if (block_size == 0) {
    if (auto kept = t.deliver(chunk); !kept) {
      t.refusal = std::move(kept.error());
      return 0;
    }
    return total;
  }
  while (!chunk.empty()) {
    const std::size_t n = std::min(chunk.size(), block_size - t.block.size());
    t.block.insert(t.block.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    chunk = chunk.subspan(n);
    if (t.block.size() == block_size) {
      if (auto kept = t.deliver(t.block); !kept) {
        t.refusal = std::move(kept.error());
        return 0;
      }
      t.block.clear();
    }
  }
  return total;
}

std::size_t on_read(char* out, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = std::min(size * count, t.body_size() - t.sent);
  if (n != 0) std::copy_n(t.request.body->data() + t.sent, n, reinterpret_cast<std::uint8_t*>(out));
  t.sent += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.body_size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The options every request of a client shares, set once on each easy handle it keeps.
bool configure_handle(CURL* e, const HttpClientOptions& options, curl_slist* connect_to) {
  bool ok = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek) == CURLE_OK;
  if (ok && options.ca_file) ok = curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  if (ok && options.connect_timeout.count() > 0) {
    ok = curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) == CURLE_OK;
  }
  if (ok && options.user_agent) ok = curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent->c_str()) == CURLE_OK;
  if (ok && options.https_only) ok = curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  if (ok) {
    ok = curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects)) == CURLE_OK;
  }
  if (ok && connect_to != nullptr) ok = curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to) == CURLE_OK;
  return ok;
}

// The options of one request on a kept handle. Every one that differs between requests is
// set again, the method from its HTTPGET reset.
bool configure_request(Transfer& t, const HttpClientOptions& options) {
  CURL* e = t.easy;
  t.follows_redirects = options.max_redirects > 0;
  t.idle_timeout = options.idle_timeout;
  bool ok =
      curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK && curl_easy_setopt(e, CURLOPT_READDATA, &t) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t) == CURLE_OK &&
      // Over HTTP/2 the token would also go through the HPACK encoder's own buffers.
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                       static_cast<long>(t.request.bearer_token ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_NONE)) ==
          CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  switch (t.request.method) {
    case HttpMethod::Get:
      break;
    case HttpMethod::Head:
      ok = ok && curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
      break;
    case HttpMethod::Put:
      ok = ok && curl_easy_setopt(e, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_size())) == CURLE_OK;
      break;
    case HttpMethod::Post:
      // libcurl reads the caller's bytes in place; the request keeps them alive.
      ok =
          ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_size())) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                           t.body_size() == 0 ? "" : reinterpret_cast<const char*>(t.request.body->data())) == CURLE_OK;
      break;
  }
  return ok;
}

// One socket libcurl asked to have watched.
struct Watch {
  asio::posix::stream_descriptor descriptor;
  std::uint64_t id = 0;
  int wanted = CURL_POLL_NONE;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;         // a wait for readability is pending
  bool writing = false;
  bool wrote = false;  // waited for writability once: the registration asks for it from then on

  Watch(const asio::any_io_executor& executor, curl_socket_t fd, std::uint64_t watch_id)
      : descriptor(executor, fd), id(watch_id) {}
  // libcurl owns the socket: it is never closed here.
  ~Watch() {
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    (void)descriptor.release();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
};

// Knows the drivers that run on one execution context, so that they let go of everything
// bound to it (sockets, timers, the strand, the transfers' completions) while it shuts down.
class DriverRegistry : public asio::execution_context::service {
 public:
  using key_type = DriverRegistry;
  static inline asio::execution_context::id id;  // NOLINT(readability-identifier-naming)

  explicit DriverRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Driver>& driver) {
    std::lock_guard lock(mutex_);
    std::erase_if(drivers_, [](const std::weak_ptr<Driver>& d) { return d.expired(); });
    drivers_.push_back(driver);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<Driver>> drivers_;
};

// One curl multi handle on one execution context. Every call into libcurl and every change of
// the members below happens on `strand_`, except construction, context_ending() (when the
// context shuts down and runs nothing any more) and destruction.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(HttpClientOptions options, const asio::any_io_executor& executor)
      : options_(std::move(options)),
        context_(&asio::query(executor, asio::execution::context)),
        executor_(executor),
        strand_(asio::make_strand(executor)),
        timer_(std::in_place, executor),
        watchdog_(std::in_place, executor) {
    // The services these use exist before the registry, so the registry's shutdown, which
    // comes first, still finds them running.
    asio::posix::stream_descriptor probe(executor);
  }
  ~Driver() {
    quiet_multi();
    watches_.clear();
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(connect_to_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // libcurl calls back no more (what it still closes, it closes without a watch).
  void quiet_multi() {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
  }

  // The multi handle; false when libcurl cannot set one up.
  bool init() {
    if (options_.connect_to) {
      connect_to_ = curl_slist_append(nullptr, options_.connect_to->c_str());
      if (connect_to_ == nullptr) return false;
    }
    multi_ = curl_multi_init();
    return multi_ != nullptr && curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket) == CURLM_OK &&
           curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
           curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer) == CURLM_OK &&
           curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) == CURLM_OK;
  }

  [[nodiscard]] bool serves(const asio::execution_context* context) const {
    return context == context_ && !ended_.load(std::memory_order_acquire);
  }

  // Any thread. The transfer leaves once the strand runs.
  void start(std::shared_ptr<Transfer> transfer) {
    if (!strand_) return;  // the context is gone: so is the awaiting task
    transfer->driver = shared_from_this();
    bool first = false;
    {
      std::lock_guard lock(queue_mutex_);
      first = queued_.empty();
      queued_.push_back(std::move(transfer));
    }
    // From inside one of this driver's handlers (a task resumed there by its finished request
    // sends the next one): that handler adds it before it returns, on this thread, with no
    // pass through the runtime's queue. Otherwise deferred: the awaiting task suspends right
    // after, and its thread runs the strand next instead of waking another. Requests queued
    // meanwhile (a group's members) leave with it.
    if (strand_->running_in_this_thread()) return;
    if (first) asio::defer(*strand_, [self = shared_from_this()] { self->handle([&] { self->add_queued(); }); });
  }

  // Any thread.
  void cancel(std::shared_ptr<Transfer> transfer) {
    if (ended_.load(std::memory_order_acquire) || !strand_) return;
    asio::post(*strand_, [self = shared_from_this(), transfer = std::move(transfer)] {
      self->handle([&] {
        if (transfer->easy == nullptr) {
          transfer->cancelled = true;  // not added yet (or already finished)
          return;
        }
        self->finish(transfer->easy, std::nullopt, asio::error::operation_aborted);
      });
    });
  }

  // The context shuts down: what is bound to it goes now; the transfers' completions are
  // dropped unrun (their tasks end with the context).
  void context_ending() {
    ended_.store(true, std::memory_order_release);
    quiet_multi();
    std::vector<std::shared_ptr<Transfer>> ended;
    for (auto& [easy, transfer] : running_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      transfer->easy = nullptr;
      ended.push_back(std::move(transfer));
    }
    running_.clear();
    {
      std::lock_guard lock(queue_mutex_);
      for (auto& transfer : queued_) ended.push_back(std::move(transfer));
      queued_.clear();
    }
    watches_.clear();
    timer_.reset();
    watchdog_.reset();
    strand_.reset();
    executor_.reset();
    for (auto& transfer : ended) {
      transfer->driver.reset();
      transfer->completion = nullptr;
    }
  }

 private:
  // Called by libcurl inside the calls this driver makes, so on the strand.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void* socketp) {
    static_cast<Driver*>(user)->watch(fd, what, static_cast<Watch*>(socketp));
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Driver*>(user)->want_timeout(timeout_ms);
    return 0;
  }
  // The connections' sockets open and close through these, so that a connection kept for
  // the next request keeps its watch (no registration per request), and the watch goes
  // before its socket closes (a number that comes back is another socket).
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Driver*>(user)->connections_.insert(fd);
    return fd;
  }
  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* driver = static_cast<Driver*>(user);
    driver->connections_.erase(fd);
    driver->watches_.erase(fd);
    return ::close(fd);
  }

  // Runs one handler of the strand, then what the tasks it resumed asked for meanwhile.
  template <class Body>
  void handle(Body&& body) {
    in_handler_ = true;
    std::forward<Body>(body)();
    settle();
    in_handler_ = false;
  }

  // The requests queued and libcurl's "at once" asked for while a handler ran, taken before
  // it returns. A bounded number of rounds: a task whose answers all come at once would
  // otherwise hold this thread; what is left goes to a handler of its own.
  void settle() {
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
      bool adds = false;
      {
        std::lock_guard lock(queue_mutex_);
        adds = !queued_.empty();
      }
      if (adds) {
        add_queued();
      } else if (kick_due_) {
        kick_due_ = false;
        on_deadline();
      } else {
        return;
      }
    }
    if (!strand_) return;
    asio::defer(*strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && !self->ended_) self->handle([&] { self->add_queued(); });
    });
  }

  // Every request queued so far, then one step of libcurl that sends them all.
  void add_queued() {
    std::vector<std::shared_ptr<Transfer>> adds;
    {
      std::lock_guard lock(queue_mutex_);
      adds.swap(queued_);
    }
    adding_ = true;
    for (auto& t : adds) add(std::move(t));
    adding_ = false;
    if (kick_due_) {
      kick_due_ = false;
      on_deadline();
    }
  }

  void add(std::shared_ptr<Transfer> t) {
    if (t->cancelled) {
      t->driver.reset();
      t->complete(asio::error::operation_aborted, fail(NativeError::network("request cancelled")));
      return;
    }
    CURL* easy = take_handle();
    t->easy = easy;
    if (easy == nullptr || !configure_request(*t, options_) || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      t->easy = nullptr;
      t->driver.reset();
      t->complete({}, fail(t->failed(std::string(kConfigurationFailure))));
      return;
    }
    if (t->idle_timeout.count() > 0) arm_watchdog();
    running_.emplace(easy, std::move(t));
  }

  CURL* take_handle() {
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
    CURL* easy = curl_easy_init();
    const bool ok = easy != nullptr && configure_handle(easy, options_, connect_to_) &&
                    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Driver::on_open_socket) == CURLE_OK &&
                    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
                    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_close_socket) == CURLE_OK &&
                    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    if (!ok && easy != nullptr) {
      curl_easy_cleanup(easy);
      return nullptr;
    }
    return easy;
  }

  // The handle keeps no pointer into the finished transfer that it could follow.
  void recycle(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  // libcurl wants to be called in `timeout_ms` (0: at once, -1: no longer). A timer already
  // set for earlier stays: when it fires it sets itself for the later time.
  void want_timeout(long timeout_ms) {
    if (timeout_ms < 0) {
      wanted_.reset();
      return;
    }
    if (timeout_ms == 0) {
      wanted_ = Clock::now();
      if (adding_ || in_handler_) {
        kick_due_ = true;  // stepped once the requests are in, or once the handler is done
      } else if (!kick_posted_) {
        kick_posted_ = true;
        asio::defer(*strand_, [weak = weak_from_this()] {
          if (auto self = weak.lock(); self && !self->ended_) {
            self->kick_posted_ = false;
            self->handle([&] { self->on_deadline(); });
          }
        });
      }
      return;
    }
    wanted_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!timer_armed_ || *wanted_ < armed_for_) arm_timer(*wanted_);
  }

  void arm_timer(Clock::time_point when) {
    timer_armed_ = true;
    armed_for_ = when;
    const std::uint64_t generation = ++timer_generation_;
    timer_->expires_at(when);
    timer_->async_wait(asio::bind_executor(*strand_, [weak = weak_from_this(), generation](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || self->ended_ || generation != self->timer_generation_) return;
      self->timer_armed_ = false;
      self->handle([&] { self->on_deadline(); });
    }));
  }

  // The timer or a kick: libcurl's timeouts are due when it asked for now or earlier.
  void on_deadline() {
    if (!wanted_) return;
    if (*wanted_ > Clock::now()) {
      if (!timer_armed_ || *wanted_ < armed_for_) arm_timer(*wanted_);
      return;
    }
    wanted_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  void watch(curl_socket_t fd, int what, Watch* known) {
    const auto found = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      curl_multi_assign(multi_, fd, nullptr);
      if (found == watches_.end()) return;
      if (connections_.contains(fd)) {
        found->second->wanted = CURL_POLL_NONE;  // kept with its connection
      } else {
        watches_.erase(found);
      }
      return;
    }
    Watch* w = known;
    if (w == nullptr && found != watches_.end() && connections_.contains(fd)) w = found->second.get();
    // A registration that asks for writability reports it on every new wait: a connection
    // that only reads from now on gets a registration of its own.
    if (w != nullptr && (what & CURL_POLL_OUT) == 0 && w->wrote && !w->writing) {
      watches_.erase(fd);
      w = nullptr;
    }
    if (w == nullptr) {
      // A watch left under this number belongs to a socket closed unannounced: it goes first,
      // or its deregistration would take the new socket's registration with it.
      watches_.erase(fd);
      auto made = std::make_unique<Watch>(*strand_, fd, ++next_watch_id_);
      w = made.get();
      watches_.insert_or_assign(fd, std::move(made));
    }
    if (w != known) curl_multi_assign(multi_, fd, w);
    w->wanted = what;
    if ((what & CURL_POLL_IN) != 0 && !w->reading) wait(*w, fd, true);
    if ((what & CURL_POLL_OUT) != 0 && !w->writing) wait(*w, fd, false);
  }

  void wait(Watch& w, curl_socket_t fd, bool read) {
    (read ? w.reading : w.writing) = true;
    if (!read) w.wrote = true;
    w.descriptor.async_wait(
        read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(*strand_, [weak = weak_from_this(), fd, id = w.id, read](boost::system::error_code ec) {
          auto self = weak.lock();
          if (!self || self->ended_) return;
          self->handle([&] { self->ready(fd, id, read, ec); });
        }));
  }

  Watch* find(curl_socket_t fd, std::uint64_t id) {
    const auto found = watches_.find(fd);
    return found == watches_.end() || found->second->id != id ? nullptr : found->second.get();
  }

  void ready(curl_socket_t fd, std::uint64_t id, bool read, boost::system::error_code ec) {
    Watch* w = find(fd, id);
    if (w == nullptr) return;
    (read ? w->reading : w->writing) = false;
    const int direction = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((w->wanted & direction) == 0) return;
    if (ec && ec != asio::error::operation_aborted) {
      act(fd, CURL_CSELECT_ERR);
    } else if (!ec) {
      act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    }
    // The socket may have gone, or been given to another transfer, meanwhile.
    w = find(fd, id);
    if (w != nullptr && (w->wanted & direction) != 0 && !(read ? w->reading : w->writing)) wait(*w, fd, read);
  }

  // One step of libcurl on a socket (or on its timeouts), then the transfers it finished.
  void act(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result, {});
    }
  }

  void finish(CURL* easy, std::optional<CURLcode> code, boost::system::error_code ec) {
    const auto found = running_.find(easy);
    if (found == running_.end()) return;
    std::shared_ptr<Transfer> t = std::move(found->second);
    running_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    Result<HttpResponse> result = code ? t->outcome(*code) : fail(NativeError::network("request cancelled"));
    t->easy = nullptr;
    recycle(easy);
    // The awaiting task may resume right here and drop its client; the handler that called
    // this holds the driver until it returns.
    t->driver.reset();
    t->complete(ec, std::move(result));
  }

  // The idle watchdog: once a second while a transfer that has one runs.
  void arm_watchdog() {
    if (watchdog_armed_) return;
    watchdog_armed_ = true;
    watchdog_->expires_after(std::chrono::seconds(1));
    watchdog_->async_wait(asio::bind_executor(*strand_, [weak = weak_from_this()](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      self->watchdog_armed_ = false;
      self->handle([&] { self->check_idle(); });
    }));
  }

  void check_idle() {
    const auto now = Clock::now();
    std::vector<CURL*> stalled;
    for (auto& [easy, t] : running_) {
      if (t->idle_timeout.count() > 0 && now - t->last_byte >= t->idle_timeout) {
        t->stalled = true;
        stalled.push_back(easy);
      }
    }
    for (CURL* easy : stalled) finish(easy, CURLE_OPERATION_TIMEDOUT, {});
    if (std::ranges::any_of(running_, [](const auto& entry) { return entry.second->idle_timeout.count() > 0; })) {
      arm_watchdog();
    }
  }

  const HttpClientOptions options_;
  const asio::execution_context* context_;
  std::optional<asio::any_io_executor> executor_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::steady_timer> timer_;
  std::optional<asio::steady_timer> watchdog_;
  std::atomic<bool> ended_{false};
  CURLM* multi_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::optional<Clock::time_point> wanted_;  // when libcurl wants its timeouts run
  bool timer_armed_ = false;
  Clock::time_point armed_for_{};
  std::uint64_t timer_generation_ = 0;
  bool kick_posted_ = false;
  bool adding_ = false;      // in add_queued()
  bool kick_due_ = false;    // libcurl asked to be stepped inside a handler or add_queued()
  bool in_handler_ = false;  // in handle(): on the strand, in this driver's own handler
  std::mutex queue_mutex_;
  std::vector<std::shared_ptr<Transfer>> queued_;  // guarded by queue_mutex_: started, not yet added
  bool watchdog_armed_ = false;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::unordered_set<curl_socket_t> connections_;  // opened and closed through the callbacks
  std::uint64_t next_watch_id_ = 0;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::vector<CURL*> idle_;
};

void DriverRegistry::shutdown() {
  std::vector<std::shared_ptr<Driver>> drivers;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : drivers_) {
      if (auto driver = weak.lock()) drivers.push_back(std::move(driver));
    }
    drivers_.clear();
  }
  for (auto& driver : drivers) driver->context_ending();
}

}  // namespace

struct HttpClient::Pool {
  HttpClientOptions options;
  std::mutex mutex;
  std::shared_ptr<Driver> driver;  // guarded by mutex: the one of the runtime last used
  // dedicated_thread: the context and thread the client's transfers run on.
  std::unique_ptr<asio::io_context> own;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> own_work;
  std::thread own_thread;

  explicit Pool(HttpClientOptions o) : options(std::move(o)) {}
  ~Pool() {
    driver.reset();
    if (!own) return;
    own_work.reset();
    own->stop();
    if (own_thread.joinable()) {
      if (own_thread.get_id() == std::this_thread::get_id()) {
        own_thread.detach();
      } else {
        own_thread.join();
      }
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The driver for a task on `executor`: the one of its execution context, made on first use.
  std::shared_ptr<Driver> driver_for(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    if (own) return driver;
    const asio::execution_context* context = &asio::query(executor, asio::execution::context);
    if (driver && driver->serves(context)) return driver;
    auto made = make_driver(executor);
    if (made) driver = made;
    return made;
  }

  std::shared_ptr<Driver> make_driver(const asio::any_io_executor& executor) {
    auto made = std::make_shared<Driver>(options, executor);
    if (!made->init()) return nullptr;
    asio::use_service<DriverRegistry>(asio::query(executor, asio::execution::context)).add(made);
    return made;
  }
};

HttpClient::HttpClient(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  const auto failed = [] { return fail(NativeError::network(std::string(kConfigurationFailure))); };
  if (!kCurlReady) return failed();
  auto pool = std::make_shared<Pool>(std::move(options));
  if (pool->options.dedicated_thread) {
    pool->own = std::make_unique<asio::io_context>(1);
    pool->own_work.emplace(pool->own->get_executor());
    pool->driver = pool->make_driver(pool->own->get_executor());
    if (!pool->driver) return failed();
    try {
      pool->own_thread = std::thread([context = pool->own.get()] { context->run(); });
    } catch (const std::system_error&) {
      return failed();
    }
  }
  return HttpClient(std::move(pool));
}

async::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  if (request.bearer_token && has_control_byte(request.bearer_token->view())) {
    co_return fail(Transfer(std::move(request)).failed("bearer token contains a control character"));
  }
  auto transfer = std::make_shared<Transfer>(std::move(request));
  // The frame keeps the pool alive while the transfer runs.
  std::shared_ptr<Pool> pool = pool_;
  std::shared_ptr<Driver> driver = pool->driver_for(co_await asio::this_coro::executor);
  if (!driver) co_return fail(transfer->failed(std::string(kConfigurationFailure)));
  auto initiate = [&driver, &transfer](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    if (slot.is_connected()) {
      slot.assign([weak_driver = std::weak_ptr<Driver>(driver),
                   weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
        auto d = weak_driver.lock();
        auto t = weak.lock();
        if (d && t) d->cancel(std::move(t));
      });
    }
    // Called in the driver's handler that finished the transfer. The task resumes right
    // there when its executor is free on this thread (its next request is then added by the
    // same handler, Driver::start), else it is posted to it.
    transfer->completion = [handler = std::move(handler), work = std::move(work), slot](
                               boost::system::error_code ec, Result<HttpResponse> result) mutable {
      auto executor = work.get_executor();
      asio::dispatch(executor, [handler = std::move(handler), work = std::move(work), slot, ec,
                                result = std::move(result)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec, std::move(result));
      });
    };
    driver->start(transfer);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, Result<HttpResponse>)>(initiate,
                                                                                                 asio::use_awaitable);
}

}  // namespace ruded::http
