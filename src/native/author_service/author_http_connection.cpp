#include "native/author_service/author_http_connection.hpp"

// GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
// delete, and then reports the pair as mismatched: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "native/author_service/detail/blob_body.hpp"
#include "native/clock/unix_clock.hpp"

namespace ruded::author_service {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;
using Parser = http::request_parser<http::vector_body<std::uint8_t>>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLingerBytes = 1'048'576;
// A head, a whole body and what one read may bring beyond them (pipelined requests).
constexpr std::size_t kReadBufferLimit = kMaxRequestHeadBytes + kAuthorRequestBodyLimit + 65'536;

std::string response_head(unsigned status, std::string_view content_type, std::string_view allow,
                          std::uint64_t content_length, bool closing) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
  head += "\r\ndate: ";
  head += http_date(clock::current_unix_seconds().value_or(0));
  if (!content_type.empty()) {
    head += "\r\ncontent-type: ";
    head += content_type;
  }
  if (!allow.empty()) {
    head += "\r\nallow: ";
    head += allow;
  }
  head += "\r\ncontent-length: ";
  head += std::to_string(content_length);
  if (closing) head += "\r\nconnection: close";
  head += "\r\n\r\n";
  return head;
}

void close_socket(Socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Answers a request that the connection cannot go on after, then ends it in order. What the
// peer still sends (the body of a refused request) is read and dropped, up to a bound, so
// that the peer's send does not fail before it reads the answer.
asio::awaitable<void> refuse_and_close(Socket& socket, unsigned status) {
  const std::string head = response_head(status, {}, {}, 0, true);
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(head), kAsTuple);
  (void)written;
  if (!error) {
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
    std::array<std::uint8_t, 16'384> sink{};
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(sink), kAsTuple);
      if (read_error) break;
      drained += n;
    }
  }
  close_socket(socket);
}

// Writes the response; false when the connection cannot carry another one.
asio::awaitable<bool> write_response(Socket& socket, const AuthorResponse& response, bool head_only, bool closing) {
  const std::uint64_t length = response.content_length();
  const std::string head = response_head(response.status, response.content_type, response.allow, length, closing);
  const auto* bytes = std::get_if<SharedBytes>(&response.body);
  if (!head_only && bytes && *bytes && !(*bytes)->empty()) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(**bytes)};
    auto [error, written] = co_await asio::async_write(socket, parts, kAsTuple);
    (void)written;
    co_return !error;
  }
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(head), kAsTuple);
  (void)written;
  if (error) co_return false;
  const auto* file = std::get_if<std::shared_ptr<const BlobFile>>(&response.body);
  if (!head_only && file && *file) co_return co_await send_blob_body(socket, **file);
  co_return true;
}

Method method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return Method::Get;
    case http::verb::head:
      return Method::Head;
    case http::verb::post:
      return Method::Post;
    default:
      return Method::Other;
  }
}

// The status a failed read is answered with before closing; 0: close without answering
// (the peer left, or the read was cancelled).
unsigned status_of_read_error(const boost::system::error_code& error) {
  if (error == http::error::header_limit) return 431;
  if (error == http::error::body_limit) return 413;
  if (error == http::error::end_of_stream || error == http::error::partial_message) return 0;
  if (error.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

}  // namespace

std::string http_date(std::uint64_t unix_seconds) {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  // Formatted by hand: strftime's names follow the process locale.
  std::array<char, 32> out{};
  std::snprintf(out.data(), out.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(parts.tm_wday) % 7].data(), parts.tm_mday,
                kMonths[static_cast<std::size_t>(parts.tm_mon) % 12].data(), parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return std::string(out.data());
}

asio::awaitable<void> serve_author_connection(Socket& socket, const RequestHandler& handler,
                                              ConnectionControl& control) {
  boost::beast::flat_buffer buffer(kReadBufferLimit);
  while (!control.stopping.load()) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
    parser.body_limit(kAuthorRequestBodyLimit);

    control.awaiting_request = true;
    auto [head_error, head_bytes] = co_await http::async_read_header(socket, buffer, parser, kAsTuple);
    (void)head_bytes;
    control.awaiting_request = false;
    if (head_error) {
      if (const unsigned status = status_of_read_error(head_error); status != 0) {
        co_await refuse_and_close(socket, status);
      }
      break;
    }
    const auto& message = parser.get();
    if (message.version() != 10 && message.version() != 11) {
      co_await refuse_and_close(socket, 505);
      break;
    }
    const bool has_length = message.count(http::field::content_length) != 0;
    const bool has_coding = message.count(http::field::transfer_encoding) != 0;
    // Either framing alone, and a transfer coding only as chunked: anything else lets two
    // parsers on the way disagree on where the body ends.
    if ((has_length && has_coding) || (has_coding && !parser.chunked())) {
      co_await refuse_and_close(socket, 400);
      break;
    }
    if (const auto length = parser.content_length(); length && *length > kAuthorRequestBodyLimit) {
      co_await refuse_and_close(socket, 413);
      break;
    }
    if (!parser.is_done()) {
      if (boost::beast::iequals(message[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(kContinue), kAsTuple);
        (void)written;
        if (error) break;
      }
      auto [body_error, body_bytes] = co_await http::async_read(socket, buffer, parser, kAsTuple);
      (void)body_bytes;
      if (body_error) {
        if (const unsigned status = status_of_read_error(body_error); status != 0) {
          co_await refuse_and_close(socket, status);
        }
        break;
      }
    }

    auto& complete = parser.get();
    AuthorRequest request;
    request.method = method_of(complete.method());
    request.target = std::string(complete.target());
    request.body = std::move(complete.body());
    const bool keep_alive = complete.keep_alive();

    const AuthorResponse response = co_await handler(request);
    const bool closing = !keep_alive || control.stopping.load();
    if (!co_await write_response(socket, response, request.method == Method::Head, closing)) break;
    if (closing) {
      boost::system::error_code ignored;
      socket.shutdown(Socket::shutdown_send, ignored);
      break;
    }
  }
  close_socket(socket);
}

}  // namespace ruded::author_service
