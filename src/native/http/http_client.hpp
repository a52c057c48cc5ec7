// The one HTTP client of the core: plain HTTP/1.1 or HTTPS requests over libcurl, each
// client with its own connection pool (one curl multi handle).
//
// The client is configured narrowly and in no other way: redirects are not followed (a
// 3xx is handed back like any other status) unless the options allow a number of them;
// one overall deadline per request, from the start of connecting until the body has been
// read (60 s unless the options say otherwise); only the schemes http and https; a URL
// carrying a user name or password is refused (it would mean Basic authentication); no
// user agent, no Accept and no Expect header. TLS verification and proxies are libcurl's
// defaults; `ca_file` replaces the trust store and is meant for tests only.
//
// A response is read under a byte cap: a declared Content-Length above it, or a running
// total passing it, ends the transfer with `body_too_large` before the excess is kept.
// The body either collects in HttpResponse::body or streams to `on_body` as it arrives
// (the caller can hash it without holding it twice).
//
// No failure text holds the request's URL query or its bearer token: libcurl's detailed
// description is used only when it contains neither, else its generic one.
//
// Threads: a client's transfers run on the runtime of the task that awaits them: one curl
// multi handle per client and runtime, driven from that runtime's own executor (libcurl tells
// which sockets to watch and when to wake it; all its calls go through one strand), so a
// request leaves from the awaiting task's thread without a hand-off, and the members of a
// group leave in one pass. Configured easy handles are kept for the next request, with the
// connections they reached. `on_head` and `on_body` run on that strand while the awaiting
// coroutine is suspended; a client whose callbacks block (file writes) asks for a thread of
// its own (`dedicated_thread`). send() may be called from any thread, concurrently. A
// send() in flight keeps the client's pool alive; cancelling the awaiting task (its Asio
// cancellation slot, e.g. with_deadline) removes the transfer at once and throws
// system_error(operation_aborted) in the awaiting task.
//
// Secrets: the bearer token stays in wiping storage from the request to the header line,
// and every block libcurl frees (its header copies, its request buffer) is wiped first. A
// request carrying a token is sent over HTTP/1.1, whose only copies are libcurl's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::http {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{60'000};

struct HttpClientOptions {
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;  // zero: no overall deadline
  std::optional<std::filesystem::path> ca_file;                // tests only: trust exactly these CAs
  // The settings of the updater's transfers; the defaults leave the client as described above.
  std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's own
  // Ends a transfer once this long has passed without a byte of the response (a watchdog,
  // not libcurl's low-speed rule); the failure reads "no data received for <n> s". Zero: none.
  std::chrono::milliseconds idle_timeout{0};
  std::optional<std::string> user_agent = std::nullopt;
  // Redirects followed, at most this many; a 3xx that is followed never reaches on_head, and
  // the length and status are those of the final response. Zero: none followed.
  unsigned max_redirects = 0;
  bool https_only = false;                               // requests and redirects to https only
  std::optional<std::string> connect_to = std::nullopt;  // tests only: libcurl CONNECT_TO ("host:443:127.0.0.1:8443")
  // The transfers run on a thread of the client's own instead of the awaiting task's runtime:
  // for callbacks that block (the updater writes the package from on_head and on_body).
  bool dedicated_thread = false;
};

enum class HttpMethod : std::uint8_t { Get, Head, Put, Post };

// How far a failed request got, for callers that must know whether the server may have
// seen it (a broadcast that must not be repeated blindly).
enum class HttpFailureStage : std::uint8_t {
  Unreached,   // could not have reached the server: name resolution, connection, TLS handshake
  NoResponse,  // may have been sent; no response head arrived (a deadline is always this or Body)
  Body,        // the head arrived; reading the body failed or ran out of time
};

// The final status and the declared body length, when the response carries one.
struct HttpResponseHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  // The header lines named in HttpRequest::keep_headers, in arrival order: the name as the
  // request spelt it and the value as sent (everything after the colon, the line end cut off).
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  HttpResponseHead head;
  Bytes body;  // empty when on_body took the bytes, or for HEAD
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // absolute http or https URL
  // Sent as "Authorization: Bearer <token>". A token with a control byte (below 0x20, or
  // 0x7F) is refused before anything is sent: it could smuggle in another header. The header
  // line is built in wiping storage and handed to libcurl in place.
  std::optional<crypto::SecureString> bearer_token;
  std::shared_ptr<const Bytes> body;  // PUT and POST: sent as is, never copied; null is empty
  // POST only: the one header the request adds (libcurl's own form type is never sent).
  std::string content_type = "application/octet-stream";
  std::uint64_t max_body_bytes = 0;  // the response body cap; HEAD ignores it
  // A body collected in HttpResponse::body without a declared length gets max_body_bytes
  // reserved at its head, so it never moves while it grows (a declared length is reserved
  // as such in any case): for a small cap whose answers arrive chunked.
  bool reserve_body_limit = false;
  // Response header names (any letter case) whose lines the head reports.
  std::vector<std::string> keep_headers;
  // Turns a failure without a usable response (connection, TLS, deadline, a refused
  // token) into the caller's error kind; receives the description.
  NativeError (*failure)(std::string description) = &NativeError::network;
  // When set, replaces `failure` and is told how far the request got.
  std::function<NativeError(HttpFailureStage, std::string description)> staged_failure;
  // The error for a response body above max_body_bytes.
  NativeError body_too_large = NativeError::network("response body exceeds its limit");
  // Called once with the final status and headers, before any body byte and before the
  // cap is tested; an error ends the transfer and is the result.
  std::function<Result<void>(const HttpResponseHead&)> on_head;
  // Each body chunk in order; an error ends the transfer and is the result. Absent: the
  // body collects in HttpResponse::body.
  std::function<Result<void>(ByteView chunk)> on_body;
  // Non-zero: on_body receives blocks of this many bytes, the last one possibly shorter (it
  // comes once the body has ended without an error). While on_body runs the transfer waits,
  // so a slow consumer slows the sender instead of filling memory.
  std::size_t body_block_bytes = 0;
};

class HttpClient {
 public:
  // Not expected to fail; a libcurl that cannot be set up gives the failure text
  // "HTTP client configuration".
  [[nodiscard]] static Result<HttpClient> create(HttpClientOptions options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One request. The error is request.failure(...), request.body_too_large, or what
  // on_head / on_body returned.
  [[nodiscard]] async::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

  struct Pool;

 private:
  explicit HttpClient(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

}  // namespace ruded::http
