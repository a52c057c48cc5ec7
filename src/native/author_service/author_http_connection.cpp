#include "native/author_service/author_http_connection.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "native/author_service/detail/blob_body.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/text/ascii.hpp"

namespace ruded::author_service {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLingerBytes = 1'048'576;
// A head, a whole body and what one read may bring beyond them (pipelined requests).
constexpr std::size_t kReadBufferLimit = kMaxRequestHeadBytes + kAuthorRequestBodyLimit + 65'536;

// What a response says of the connection: nothing (HTTP/1.1 keeps it), that it closes, or,
// to an HTTP/1.0 peer that asked to keep it, that it stays open.
enum class ConnectionField : std::uint8_t { None, Close, KeepAlive };

std::string response_head(unsigned status, std::string_view content_type, std::string_view allow,
                          std::uint64_t content_length, ConnectionField connection) {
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
  if (connection == ConnectionField::Close) head += "\r\nconnection: close";
  if (connection == ConnectionField::KeepAlive) head += "\r\nconnection: keep-alive";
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
  const std::string head = response_head(status, {}, {}, 0, ConnectionField::Close);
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

// Why a connection ended before its peer was done with it: the text an onion stream records.
using Failure = std::optional<std::string>;

Failure connection_error(const boost::system::error_code& error) { return "connection error: " + error.message(); }

// Writes the response; a failure when the connection cannot carry another one.
asio::awaitable<Failure> write_response(Socket& socket, const AuthorResponse& response, bool head_only,
                                        ConnectionField connection) {
  const std::uint64_t length = response.content_length();
  const std::string head = response_head(response.status, response.content_type, response.allow, length, connection);
  const auto* file = std::get_if<std::shared_ptr<const BlobFile>>(&response.body);
  if (!head_only && file && *file) co_return co_await send_blob_response(socket, head, **file);
  const auto* bytes = std::get_if<SharedBytes>(&response.body);
  if (!head_only && bytes && *bytes && !(*bytes)->empty()) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(**bytes)};
    auto [error, written] = co_await asio::async_write(socket, parts, kAsTuple);
    (void)written;
    if (error) co_return connection_error(error);
    co_return std::nullopt;
  }
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(head), kAsTuple);
  (void)written;
  if (error) co_return connection_error(error);
  co_return std::nullopt;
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

// One request as read: Beast's parser, keeping of the head only what the connection acts on
// (no field is stored, so a head or a chunked body's trailer costs no memory beyond the read
// buffer, however many fields it has), and the body within kAuthorRequestBodyLimit.
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader() { body_limit(kAuthorRequestBodyLimit); }

  http::verb verb = http::verb::unknown;
  std::string method_text;
  std::string target;
  int version = 0;
  bool expects_continue = false;
  bool has_transfer_coding = false;
  std::string transfer_codings;  // every Transfer-Encoding field's list, joined
  Bytes body;

 private:
  void on_request_impl(http::verb method, boost::beast::string_view method_str, boost::beast::string_view target_in,
                       int version_in, boost::beast::error_code&) override {
    verb = method;
    method_text = std::string(method_str);
    target = std::string(target_in);
    version = version_in;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& error) override {
    error = http::error::bad_version;
  }
  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (is_header_done()) return;  // a trailer: nothing of it is used
    if (name == http::field::expect) {
      expects_continue = text::equals_ignoring_ascii_case(value, "100-continue");
    } else if (name == http::field::transfer_encoding) {
      has_transfer_coding = true;
      if (!transfer_codings.empty()) transfer_codings += ',';
      transfer_codings.append(value.data(), value.size());
    }
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
    if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kAuthorRequestBodyLimit)));
  }
  std::size_t on_body_impl(boost::beast::string_view part, boost::beast::error_code&) override {
    body.insert(body.end(), part.begin(), part.end());
    return part.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view part, boost::beast::error_code&) override {
    body.insert(body.end(), part.begin(), part.end());
    return part.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// A request line "... HTTP/1.<minor>" with a minor version above 1 is read as HTTP/1.1: a
// recipient of a later minor version of the major version it speaks answers as that one
// (Beast's parser knows only 1.0 and 1.1). Changes the buffered bytes in place, once the
// request line is whole.
bool normalise_minor_version(boost::beast::flat_buffer& buffer) {
  auto bytes = buffer.data();
  char* text = static_cast<char*>(bytes.data());
  const std::string_view view(text, bytes.size());
  const std::size_t end = view.find("\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view line = view.substr(0, end);
  if (line.size() > 9 && line[line.size() - 9] == ' ' && line.substr(line.size() - 8, 7) == "HTTP/1." &&
      line.back() >= '2' && line.back() <= '9') {
    text[end - 1] = '1';
  }
  return true;
}

// Reads one request head, counting every byte of it (request line and fields, as received)
// against kMaxRequestHeadBytes however the peer splits it: Beast's own limit applies to the
// bytes of one read only, and fields already parsed would never add up.
asio::awaitable<boost::system::error_code> read_head(Socket& socket, boost::beast::flat_buffer& buffer,
                                                     RequestReader& reader) {
  std::size_t head_bytes = 0;
  bool line_checked = false;
  for (;;) {
    if (buffer.size() > 0) {
      if (!line_checked) line_checked = normalise_minor_version(buffer);
      reader.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes - head_bytes));
      boost::system::error_code error;
      const std::size_t used = reader.put(buffer.data(), error);
      buffer.consume(used);
      head_bytes += used;
      if (!error && reader.is_header_done()) co_return error;
      if (error && error != http::error::need_more) co_return error;
      if (head_bytes >= kMaxRequestHeadBytes) co_return http::error::header_limit;
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return http::error::header_limit;
    auto [error, n] =
        co_await socket.async_read_some(buffer.prepare(std::min<std::size_t>(room, 65'536)), kAsTuple);
    buffer.commit(n);
    if (error == asio::error::eof) {
      co_return reader.got_some() || buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    }
    if (error) co_return error;
  }
}

// The status a failed read is answered with before closing, and the failure it records;
// status 0: close without answering. The peer leaving between requests is no failure.
std::pair<unsigned, Failure> refusal_of_read_error(const boost::system::error_code& error) {
  if (error == http::error::end_of_stream) return {0, std::nullopt};
  if (error == http::error::header_limit) {
    return {431, "request head exceeds " + std::to_string(kMaxRequestHeadBytes) + " bytes"};
  }
  if (error == http::error::body_limit) {
    return {413, "request body exceeds " + std::to_string(kAuthorRequestBodyLimit) + " bytes"};
  }
  if (error == http::error::partial_message) return {0, "connection closed before the request was complete"};
  if (error.category() == http::make_error_code(http::error::bad_method).category()) {
    return {400, "invalid HTTP request: " + error.message()};
  }
  if (error == asio::error::operation_aborted) return {0, std::nullopt};
  return {0, connection_error(error)};
}

// The elements of a field's list: split at commas, optional white space trimmed, empty
// elements dropped.
std::vector<std::string_view> list_elements(std::string_view list) {
  std::vector<std::string_view> elements;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (!element.empty()) elements.push_back(element);
  }
  return elements;
}

// The framing of a request body: Content-Length, or the chunked coding alone. 0: acceptable.
unsigned framing_refusal(const RequestReader& reader, Failure& failure) {
  if (!reader.has_transfer_coding) return 0;
  if (reader.version < 11) {
    // An HTTP/1.0 message with a transfer coding has faulty framing.
    failure = "invalid HTTP request: transfer coding in an HTTP/1.0 request";
    return 400;
  }
  const std::vector<std::string_view> codings = list_elements(reader.transfer_codings);
  const auto chunked = [](std::string_view coding) { return text::equals_ignoring_ascii_case(coding, "chunked"); };
  if (codings.empty() || !chunked(codings.back()) || std::ranges::count_if(codings, chunked) != 1) {
    // The body's end cannot be found: chunked must come last, and once.
    failure = "invalid HTTP request: bad Transfer-Encoding";
    return 400;
  }
  if (codings.size() > 1) {
    // A coding we do not implement under the chunked one.
    failure = "unsupported transfer coding";
    return 501;
  }
  return 0;
}

// The request target as the router takes it, a path and possibly a query: origin-form as
// received, absolute-form ("http://host/v1/catalog") reduced to its path and query (a server
// accepts it), asterisk-form only for OPTIONS; nothing else.
std::optional<std::string> origin_form(http::verb verb, std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  if (target == "*" && verb == http::verb::options) return std::string(target);
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!text::equals_ignoring_ascii_case(scheme, "http") && !text::equals_ignoring_ascii_case(scheme, "https"))
    return std::nullopt;
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?");
  if (authority_end == 0) return std::nullopt;  // no host
  if (authority_end == std::string_view::npos) return std::string("/");
  std::string path(rest.substr(authority_end));
  if (path.starts_with('?')) path.insert(path.begin(), '/');
  return path;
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

asio::awaitable<std::optional<std::string>> serve_author_connection(Socket& socket, const RequestHandler& handler,
                                                                    ConnectionControl& control) {
  boost::beast::flat_buffer buffer(kReadBufferLimit);
  Failure failure;
  while (!control.stopping.load()) {
    RequestReader reader;

    control.awaiting_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    control.awaiting_request.store(true);
    const boost::system::error_code head_error = co_await read_head(socket, buffer, reader);
    control.awaiting_request.store(false);
    if (head_error) {
      const auto [status, why] = refusal_of_read_error(head_error);
      failure = why;
      if (status != 0) co_await refuse_and_close(socket, status);
      break;
    }
    unsigned refusal = framing_refusal(reader, failure);
    if (refusal == 0) {
      if (const auto length = reader.content_length(); length && *length > kAuthorRequestBodyLimit) {
        refusal = 413;
        failure = "request body exceeds " + std::to_string(kAuthorRequestBodyLimit) + " bytes";
      }
    }
    std::optional<std::string> target = origin_form(reader.verb, reader.target);
    if (refusal == 0 && !target) {
      refusal = 400;
      failure = "invalid HTTP request: request target is not a path";
    }
    if (refusal != 0) {
      co_await refuse_and_close(socket, refusal);
      break;
    }
    if (!reader.is_done()) {
      if (reader.expects_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(kContinue), kAsTuple);
        (void)written;
        if (error) {
          failure = connection_error(error);
          break;
        }
      }
      auto [body_error, body_bytes] = co_await http::async_read(socket, buffer, reader, kAsTuple);
      (void)body_bytes;
      if (body_error) {
        const auto [status, why] = refusal_of_read_error(
            body_error == http::error::end_of_stream ? http::error::partial_message : body_error);
        failure = why;
        if (status != 0) co_await refuse_and_close(socket, status);
        break;
      }
    }

    AuthorRequest request;
    request.method = method_of(reader.verb);
    request.target = std::move(*target);
    request.body = std::move(reader.body);
    const bool keep_alive = reader.keep_alive();

    const AuthorResponse response = co_await handler(request);
    const bool closing = !keep_alive || control.stopping.load();
    ConnectionField connection = ConnectionField::None;
    if (closing) connection = ConnectionField::Close;
    if (!closing && reader.version == 10) connection = ConnectionField::KeepAlive;
    failure = co_await write_response(socket, response, request.method == Method::Head, connection);
    if (failure) break;
    control.answered.fetch_add(1);
    if (closing) {
      boost::system::error_code ignored;
      socket.shutdown(Socket::shutdown_send, ignored);
      break;
    }
  }
  close_socket(socket);
  co_return failure;
}

}  // namespace ruded::author_service
