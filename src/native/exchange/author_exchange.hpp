// The reader side of the author service: fetches the publisher catalogue an author's onion
// service serves at /v1/catalog, over a Tor stream, with one hand-formatted HTTP/1.1 request
// read to the end of the stream, and accepts it only after canonical decoding and the
// catalogue rules (check_publisher_catalog) at the caller's time.
//
// A fetch makes up to three attempts, retry_delay() apart (none after the last); a transport
// or parser failure is retried, and when all fail the last attempt's error is the result. A
// body that does not decode, or a catalogue that breaks a rule, is reported at once.
//
// One exchange over Tor (TorAuthorTransport): the onion address checked again, connect (60 s,
// "Tor connection timed out"), write (10 s, "Tor request write timed out"), flush (10 s, "Tor
// request flush timed out"), then reads of up to 65,536 bytes until the stream ends or the
// limit is reached, each read bounded by 30 s ("Tor response stalled"). A read error before
// the first byte is the error; after it, the response ends there. The stream is closed when
// the exchange ends.
//
// Errors are NativeError::Network with the texts here, the onion address check's
// InvalidProtocolObject, the catalogue decoder's errors and those of check_publisher_catalog.
// Coroutines on the caller's executor; a fetch takes no lock and its attempts never overlap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/network/tor_client.hpp"
#include "native/records/catalog.hpp"

namespace ruded::exchange {

// Largest response read: a 4 MiB catalogue and 64 KiB for the status line and headers.
inline constexpr std::uint64_t kAuthorResponseLimit = 4'259'840;
inline constexpr int kAuthorExchangeAttempts = 3;
inline constexpr std::size_t kAuthorReadChunk = 65'536;
inline constexpr std::string_view kCatalogPath = "/v1/catalog";

// How the client reaches one author.
class AuthorTransport {
 public:
  virtual ~AuthorTransport() = default;
  // The text of the Host header.
  [[nodiscard]] virtual std::string host() const = 0;
  // The pause between two attempts.
  [[nodiscard]] virtual std::chrono::milliseconds retry_delay() const = 0;
  // The raw response (status line, headers and body as received) to the request bytes,
  // reading at most about `limit` bytes (the limit is tested before each read).
  [[nodiscard]] virtual async::awaitable<Result<Bytes>> exchange(Bytes request, std::uint64_t limit) = 0;

 protected:
  AuthorTransport() = default;
  AuthorTransport(const AuthorTransport&) = delete;
  AuthorTransport& operator=(const AuthorTransport&) = delete;
};

// The time-outs of one exchange over Tor and the pause between attempts.
struct TorExchangeTimings {
  std::chrono::milliseconds connect{60'000};
  std::chrono::milliseconds write{10'000};
  std::chrono::milliseconds flush{10'000};
  std::chrono::milliseconds read{30'000};  // each single read, from its start
  std::chrono::milliseconds retry_delay{5'000};
};

// The address of one author service as the reader-side client uses it: the onion host, the
// Host header text (the host alone on port 80, else "host:port"), an isolated handle of the
// Tor client and the onion port.
class TorAuthorTransport final : public AuthorTransport {
 public:
  TorAuthorTransport(std::string onion_host, std::shared_ptr<network::TorClient> tor_client, std::uint16_t port,
                     TorExchangeTimings timings = {});

  [[nodiscard]] std::string host() const override { return host_header_; }
  [[nodiscard]] std::chrono::milliseconds retry_delay() const override { return timings_.retry_delay; }
  [[nodiscard]] async::awaitable<Result<Bytes>> exchange(Bytes request, std::uint64_t limit) override;

  [[nodiscard]] const std::string& onion_host() const { return onion_host_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const TorExchangeTimings& timings() const { return timings_; }

 private:
  std::string onion_host_;
  std::string host_header_;
  std::shared_ptr<network::TorClient> tor_client_;
  std::uint16_t port_;
  TorExchangeTimings timings_;
};

// The name the sharing side knows it by.
using AuthorOnionClient = TorAuthorTransport;

// Checks host and port with validate_onion_authority (its error unchanged) and builds the
// transport over an isolated handle of `tor`.
[[nodiscard]] Result<std::unique_ptr<TorAuthorTransport>> new_author_onion_client(network::TorClient& tor,
                                                                                  std::string onion_host,
                                                                                  std::uint16_t port,
                                                                                  TorExchangeTimings timings = {});

// The catalogue the author serves, decoded and valid at `now` (Unix seconds).
[[nodiscard]] async::awaitable<Result<records::PublisherCatalog>> fetch_author_catalog(
    std::unique_ptr<AuthorTransport> transport, std::uint64_t now);

// The request fetch_author_catalog sends: "GET /v1/catalog HTTP/1.1", Host, "Content-Type:
// application/cbor", "Content-Length: 0", "Connection: close", each ended by CR LF, then an
// empty line.
[[nodiscard]] std::string format_catalog_request(std::string_view host);

// The body of a raw response: a 2xx status, no chunked transfer coding, and exactly the
// declared Content-Length after the first CR LF CR LF. Failures (network errors): "Author
// response has no HTTP headers", "Author response headers are not UTF-8", "Author response
// has an invalid status", "Author exchange returned HTTP <status>", "chunked Author
// responses are unsupported", "Author response has no Content-Length", "Author response
// body is incomplete". Pure.
[[nodiscard]] Result<Bytes> parse_author_http_response(ByteView response);

// The first usable Content-Length of the header text: a line whose first colon has exactly
// "content-length" (any case) before it and an unsigned decimal after it (white space
// around it trimmed, one leading "+" allowed). Pure.
[[nodiscard]] std::optional<std::uint64_t> find_content_length(std::string_view headers);

}  // namespace ruded::exchange
