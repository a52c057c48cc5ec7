/*
 * Fetches an author's catalogue over a given transport and turns the raw HTTP bytes into a checked
 * record. fetch_author_catalog formats the request once, sends it on each attempt, and hands every
 * reply to parse_author_http_response, which cuts out the body. The first body that parses ends
 * the attempts; it is then decoded and checked against the catalogue rules. The parsing helpers
 * return views into the response, so the response must outlive them.
 */
#include "native/exchange/author_exchange.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "native/exchange/catalog_rules.hpp"
#include "native/records/canonical.hpp"
#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"

namespace ruded::exchange {

namespace {

NativeError network(std::string_view text) { return NativeError::network(std::string(text)); }

using text::equals_ignoring_ascii_case;
using text::starts_with_ignoring_ascii_case;

// An unsigned decimal with at most one leading "+", nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here. "+5" reads as 5, while "++5" fails
  // the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // all_of is true for an empty range, so emptiness needs its own test.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for T ends here: "65536" is refused for a 16-bit T.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of the header text, split at LF with one CR before each LF dropped.
std::vector<std::string_view> header_lines(std::string_view headers) {
  // The result has at least one element, even for empty text, so callers may use front(). The last
  // line has no LF after it and keeps a CR if it has one.
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t lf = headers.find('\n');
    std::string_view line = headers.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) return lines;
    headers.remove_prefix(lf + 1);
  }
}

// The second piece of the status line, split at runs of Unicode white space.
std::optional<std::string_view> second_piece(std::string_view line) {
  // For "HTTP/1.1 200 OK" the first space closes "HTTP/1.1", the second closes "200", and the loop
  // stops before "OK" is read.
  std::vector<std::string_view> pieces;
  std::size_t offset = 0;
  std::size_t start = std::string_view::npos;
  while (offset < line.size() && pieces.size() < 2) {
    const std::size_t here = offset;
    const auto scalar = text::decode_scalar(line, offset);
    if (!scalar) return std::nullopt;  // not reached: the header text is valid UTF-8
    if (text::is_white_space(*scalar)) {
      if (start != std::string_view::npos) pieces.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  // A piece that runs to the end of the line has no white space to close it, as in "HTTP/1.1 200"
  // with no reason text.
  if (pieces.size() < 2 && start != std::string_view::npos) pieces.push_back(line.substr(start, offset - start));
  if (pieces.size() < 2) return std::nullopt;
  return pieces[1];
}

}  // namespace

std::optional<std::uint64_t> find_content_length(std::string_view headers) {
  constexpr std::string_view kName = "content-length";
  for (const std::string_view line : header_lines(headers)) {
    const std::size_t colon = line.find(':');
    // The colon must stand at offset 14, the length of the name. A line without a colon gives npos
    // and is skipped by the same test.
    if (colon != kName.size() || !equals_ignoring_ascii_case(line.substr(0, colon), kName)) continue;
    // A value that does not parse does not end the search; a later Content-Length line may still
    // supply one.
    if (auto value = parse_unsigned<std::uint64_t>(text::trim_white_space(line.substr(colon + 1)))) return value;
  }
  return std::nullopt;
}

Result<Bytes> parse_author_http_response(ByteView response) {
  const std::string_view raw = as_text(response);
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(network("Author response has no HTTP headers"));
  const std::string_view headers = raw.substr(0, end);
  if (!text::is_valid_utf8(headers)) return fail(network("Author response headers are not UTF-8"));

  const std::vector<std::string_view> lines = header_lines(headers);
  const auto piece = second_piece(lines.front());
  // Sixteen bits bound the number: "70000" is reported as an invalid status, not as an HTTP error.
  const auto status = piece ? parse_unsigned<std::uint16_t>(*piece) : std::nullopt;
  if (!status) return fail(network("Author response has an invalid status"));
  if (*status < 200 || *status > 299)
    return fail(NativeError::network("Author exchange returned HTTP " + std::to_string(*status)));

  for (const std::string_view line : lines) {
    if (starts_with_ignoring_ascii_case(line, "transfer-encoding: chunked")) {
      return fail(network("chunked Author responses are unsupported"));
    }
  }
  const auto length = find_content_length(headers);
  if (!length) return fail(network("Author response has no Content-Length"));
  const std::string_view body = raw.substr(end + 4);
  // The sizes must be equal, so a body longer than declared is refused as well as a shorter one.
  if (body.size() != *length) return fail(network("Author response body is incomplete"));
  return Bytes(body.begin(), body.end());
}

std::string format_catalog_request(std::string_view host) {
  // The body is empty, and still described.
  constexpr std::string_view kBody;
  std::string request = "GET ";
  request.append(kCatalogPath).append(" HTTP/1.1\r\nHost: ").append(host);
  request.append("\r\nContent-Type: application/cbor\r\nContent-Length: ").append(std::to_string(kBody.size()));
  // The transport reads until the stream ends, so the server is asked to close it after the
  // response.
  request.append("\r\nConnection: close\r\n\r\n").append(kBody);
  return request;
}

// The coroutine owns the transport, which therefore lives across all attempts and pauses.
async::awaitable<Result<records::PublisherCatalog>> fetch_author_catalog(std::unique_ptr<AuthorTransport> transport,
                                                                         std::uint64_t now) {
  const std::string text = format_catalog_request(transport->host());
  const Bytes request(text.begin(), text.end());
  NativeError last = network("Author exchange failed");
  std::optional<Bytes> body;
  for (int attempt = 1; attempt <= kAuthorExchangeAttempts; ++attempt) {
    // exchange() takes its bytes by value, so each attempt gets a fresh copy and the request stays
    // whole for the next.
    auto raw = co_await transport->exchange(request, kAuthorResponseLimit);
    if (raw) {
      auto parsed = parse_author_http_response(*raw);
      if (parsed) {
        body = std::move(*parsed);
        break;
      }
      // Only the latest failure is kept; an earlier attempt's error is overwritten.
      last = std::move(parsed.error());
    } else {
      last = std::move(raw.error());
    }
    if (attempt < kAuthorExchangeAttempts) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, transport->retry_delay());
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }
  if (!body) co_return fail(std::move(last));

  // Decoding stands outside the loop, so a complete response with bad contents is not fetched
  // again.
  auto catalog = records::from_canonical_cbor<records::PublisherCatalog>(*body);
  if (!catalog) co_return fail(std::move(catalog.error()));
  if (auto valid = check_publisher_catalog(*catalog, now); !valid) co_return fail(std::move(valid.error()));
  co_return std::move(*catalog);
}

}  // namespace ruded::exchange
