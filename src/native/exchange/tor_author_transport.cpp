/*
 * Carries one request to an author's onion service and returns the raw answer.
 * new_author_onion_client checks the address and builds the transport; each exchange then opens
 * its own stream, writes, flushes and reads until the stream ends or breaks, or the limit is
 * reached. Each await has its own deadline, so a slow but steady answer can take far longer than
 * timings_.read in total.
 */
#include "native/exchange/author_exchange.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "native/async/deadline.hpp"
#include "native/network/onion_authority.hpp"
#include "native/network/onion_endpoint.hpp"

namespace ruded::exchange {

namespace {

NativeError timed_out(std::string_view text) { return NativeError::network(std::string(text)); }

}  // namespace

// host_header_ reads the member onion_host_, as the parameter has been moved from by then;
// onion_host_ must therefore stay declared before host_header_ in the class.
TorAuthorTransport::TorAuthorTransport(std::string onion_host, std::shared_ptr<network::TorClient> tor_client,
                                       std::uint16_t port, TorExchangeTimings timings)
    : onion_host_(std::move(onion_host)),
      host_header_(network::onion_authority_text(onion_host_, port)),
      tor_client_(std::move(tor_client)),
      port_(port),
      timings_(timings) {}

Result<std::unique_ptr<TorAuthorTransport>> new_author_onion_client(network::TorClient& tor, std::string onion_host,
                                                                    std::uint16_t port, TorExchangeTimings timings) {
  if (auto valid = network::validate_onion_authority(onion_host, port); !valid) return fail(std::move(valid.error()));
  return std::make_unique<TorAuthorTransport>(std::move(onion_host), tor.isolated(), port, timings);
}

async::awaitable<Result<Bytes>> TorAuthorTransport::exchange(Bytes request, std::uint64_t limit) {
  // The constructor does not validate, so the address is checked again here before anything is
  // sent.
  if (auto valid = network::validate_onion_authority(onion_host_, port_); !valid)
    co_return fail(std::move(valid.error()));

  auto connected = co_await async::with_deadline(tor_client_->connect(onion_host_, port_), timings_.connect);
  // Two layers: an empty outer result means the deadline passed, an inner error is the network's
  // own and is returned unchanged.
  if (!connected) co_return fail(timed_out("Tor connection timed out"));
  if (!*connected) co_return fail(std::move(connected->error()));
  const std::unique_ptr<network::TorStream> stream = std::move(**connected);

  auto written = co_await async::with_deadline(stream->write_all(request), timings_.write);
  if (!written) co_return fail(timed_out("Tor request write timed out"));
  if (!*written) co_return fail(std::move(written->error()));
  auto flushed = co_await async::with_deadline(stream->flush(), timings_.flush);
  if (!flushed) co_return fail(timed_out("Tor request flush timed out"));
  if (!*flushed) co_return fail(std::move(flushed->error()));

  Bytes response;
  // Reserves one chunk at most, so a large limit costs no memory until data arrives.
  response.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kAuthorReadChunk)));
  Bytes chunk(kAuthorReadChunk);
  // The limit is tested between reads and each chunk is appended whole, so the answer can exceed
  // limit by up to kAuthorReadChunk - 1 bytes.
  while (response.size() < limit) {
    auto read = co_await async::with_deadline(stream->read_some(std::span<std::uint8_t>(chunk)), timings_.read);
    // A stall discards what has already arrived, unlike a broken stream below.
    if (!read) co_return fail(timed_out("Tor response stalled"));
    if (!*read) {
      // A stream that breaks once the answer has begun ends the answer there.
      if (response.empty()) co_return fail(std::move(read->error()));
      break;
    }
    const std::size_t n = **read;
    // Zero bytes marks the end of the stream; an answer that is still empty is returned as a
    // success.
    if (n == 0) break;
    response.insert(response.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_return response;
}

}  // namespace ruded::exchange
