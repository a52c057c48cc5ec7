#include "native/http/http_client.hpp"

// GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
// delete, and then reports the pair as mismatched: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native/crypto/secure_buffer.hpp"

namespace ruded::http {

namespace {

using Completion = std::move_only_function<void(boost::system::error_code, Result<HttpResponse>)>;

constexpr std::string_view kConfigurationFailure = "HTTP client configuration";

bool has_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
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
  if (colon == std::string_view::npos || !equals_ignoring_case(line.substr(0, colon), "content-length")) {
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

struct Transfer {
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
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
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  curl_off_t last_received = 0;
  bool stalled = false;
  Bytes block;  // body_block_bytes: the bytes not yet handed to on_body
  char error_text[CURL_ERROR_SIZE] = {};
  Completion completion;  // empty once called

  explicit Transfer(HttpRequest r) : request(std::move(r)) {}
  // The token's copies in the request and the header list are wiped with the transfer.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    for (curl_slist* header = headers; header != nullptr; header = header->next) {
      crypto::wipe(header->data, std::strlen(header->data));
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    if (request.bearer_token) crypto::wipe_string(*request.bearer_token);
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
    if (!request.on_body) response.body.reserve(std::min(request.max_body_bytes, content_length.value_or(0)));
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
    if (!equals_ignoring_case(name, wanted)) continue;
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
  t.last_byte = std::chrono::steady_clock::now();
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
  if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), "location")) {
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
  t.last_byte = std::chrono::steady_clock::now();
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

// The watchdog: libcurl calls this about once a second while a transfer waits.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received != t.last_received) {
    t.last_received = received;
    t.last_byte = now;
  }
  if (now - t.last_byte >= t.idle_timeout) {
    t.stalled = true;
    return 1;
  }
  return 0;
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

// Every option of the client; false when libcurl refuses one.
bool configure(Transfer& t, const HttpClientOptions& options) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return false;
  for (const char* header : {"Accept:", "Expect:"}) {
    curl_slist* next = curl_slist_append(t.headers, header);
    if (next == nullptr) return false;
    t.headers = next;
  }
  if (t.request.method == HttpMethod::Post) {
    const std::string line = "Content-Type: " + t.request.content_type;
    curl_slist* next = curl_slist_append(t.headers, line.c_str());
    if (next == nullptr) return false;
    t.headers = next;
  }
  if (t.request.bearer_token) {
    std::string line = "Authorization: Bearer " + *t.request.bearer_token;
    curl_slist* next = curl_slist_append(t.headers, line.c_str());
    crypto::wipe_string(line);
    if (next == nullptr) return false;
    t.headers = next;
  }
  CURL* e = t.easy;
  bool ok = curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PRIVATE, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (ok && options.ca_file) ok = curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  if (ok && options.connect_timeout.count() > 0) {
    ok = curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) == CURLE_OK;
  }
  if (ok && options.user_agent) ok = curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent->c_str()) == CURLE_OK;
  if (ok && options.https_only) {
    ok = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  }
  if (ok && options.max_redirects > 0) {
    t.follows_redirects = true;
    ok = curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects)) == CURLE_OK;
  }
  if (ok && options.idle_timeout.count() > 0) {
    t.idle_timeout = options.idle_timeout;
    ok = curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  }
  if (ok && options.connect_to) {
    curl_slist* list = curl_slist_append(t.connect_to, options.connect_to->c_str());
    ok = list != nullptr;
    if (ok) t.connect_to = list;
    ok = ok && curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to) == CURLE_OK;
  }
  switch (t.request.method) {
    case HttpMethod::Get:
      break;
    case HttpMethod::Head:
      ok = ok && curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
      break;
    case HttpMethod::Put:
      ok = ok && curl_easy_setopt(e, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_size())) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_READDATA, &t) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_SEEKDATA, &t) == CURLE_OK;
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

const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

}  // namespace

struct HttpClient::Pool {
  HttpClientOptions options;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<std::shared_ptr<Transfer>> to_add;     // guarded by mutex
  std::vector<std::shared_ptr<Transfer>> to_cancel;  // guarded by mutex
  bool stopping = false;                             // guarded by mutex
  std::thread worker;

  explicit Pool(HttpClientOptions o) : options(std::move(o)) {}
  ~Pool() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    if (worker.joinable()) worker.join();
    curl_multi_cleanup(multi);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::shared_ptr<Transfer> transfer, bool cancel) {
    {
      std::lock_guard lock(mutex);
      (cancel ? to_cancel : to_add).push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  // The worker: the only thread that touches the multi handle and the running transfers.
  void run() {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
    const auto finish = [&](CURL* easy, boost::system::error_code ec, std::optional<CURLcode> code) {
      const auto found = running.find(easy);
      if (found == running.end()) return;
      std::shared_ptr<Transfer> t = std::move(found->second);
      running.erase(found);
      curl_multi_remove_handle(multi, easy);
      t->complete(ec, code ? t->outcome(*code) : fail(NativeError::network("request cancelled")));
    };
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds;
      std::vector<std::shared_ptr<Transfer>> cancels;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        adds.swap(to_add);
        cancels.swap(to_cancel);
        stop = stopping;
      }
      for (auto& t : adds) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          t->complete({}, fail(t->failed(std::string(kConfigurationFailure))));
          continue;
        }
        running.emplace(t->easy, std::move(t));
      }
      for (auto& t : cancels) finish(t->easy, boost::asio::error::operation_aborted, std::nullopt);
      if (stop) {
        while (!running.empty()) finish(running.begin()->first, boost::asio::error::operation_aborted, std::nullopt);
        return;
      }
      int active = 0;
      curl_multi_perform(multi, &active);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, {}, message->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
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
  pool->multi = curl_multi_init();
  if (pool->multi == nullptr) return failed();
  try {
    pool->worker = std::thread([raw = pool.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return failed();
  }
  return HttpClient(std::move(pool));
}

async::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  if (request.bearer_token && has_control_byte(*request.bearer_token)) {
    crypto::wipe_string(*request.bearer_token);
    co_return fail(Transfer(std::move(request)).failed("bearer token contains a control character"));
  }
  auto transfer = std::make_shared<Transfer>(std::move(request));
  if (!configure(*transfer, pool_->options)) {
    co_return fail(transfer->failed(std::string(kConfigurationFailure)));
  }
  // The frame keeps the pool alive while the transfer runs.
  std::shared_ptr<Pool> pool = pool_;
  auto initiate = [&pool, &transfer](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    if (slot.is_connected()) {
      slot.assign([weak_pool = std::weak_ptr<Pool>(pool),
                   weak = std::weak_ptr<Transfer>(transfer)](boost::asio::cancellation_type) {
        auto p = weak_pool.lock();
        auto t = weak.lock();
        if (p && t) p->submit(std::move(t), true);
      });
    }
    transfer->completion = [handler = std::move(handler), work = std::move(work), slot](
                               boost::system::error_code ec, Result<HttpResponse> result) mutable {
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), slot, ec, result = std::move(result)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec, std::move(result));
      });
    };
    pool->submit(transfer, false);
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, Result<HttpResponse>)>(
      initiate, boost::asio::use_awaitable);
}

}  // namespace ruded::http
