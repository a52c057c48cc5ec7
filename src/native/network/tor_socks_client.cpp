/*
 * Opens streams through tor's SOCKS5 listener on a Unix socket, with one socket connection per
 * stream. connect() goes through greeting, username and request, reading each answer before the
 * next step, and then moves the socket into a SocksStream that carries the caller's bytes as they
 * are. A client draws a random username once and sends it on every connect(); tor by default keeps
 * streams with different SOCKS credentials on separate circuits, which is what isolated() builds
 * on. Cancellation leaves as an exception, while other failures come back as results.
 */
#include "native/network/tor_socks_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <vector>

#include "native/crypto/random.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::network {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

NativeError socks_error(std::string_view text) { return NativeError::network("tor SOCKS: " + std::string(text)); }

// Must come before the plain error check, or a cancelled operation would be returned as a network
// failure and the caller's task would run on. Other codes, success included, pass through.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// 16 bytes become 32 hex digits, which fits the one-byte length sent in front of the username.
std::string random_username() {
  std::array<std::uint8_t, 16> bytes{};
  // A failed random source leaves zeros: a shared circuit, never a failed fetch.
  (void)crypto::random_bytes(bytes);
  return encoding::hex_encode(bytes);
}

class SocksStream final : public TorStream {
 public:
  explicit SocksStream(stream_protocol::socket socket) : socket_(std::move(socket)) {}

  async::awaitable<Result<void>> write_all(ByteView bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kUse);
    (void)n;
    rethrow_if_aborted(ec);
    if (ec) co_return fail(NativeError::network(ec.message()));
    co_return Result<void>{};
  }

  // tor sends what it is given as cells fill; nothing is held back on our side.
  async::awaitable<Result<void>> flush() override { co_return Result<void>{}; }

  // The end of the stream is reported as 0 bytes, not as an error. out must not be empty, since
  // such a read also gives 0 and would look like the end.
  async::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kUse);
    if (ec == asio::error::eof) co_return std::size_t{0};
    rethrow_if_aborted(ec);
    if (ec) co_return fail(NativeError::network(ec.message()));
    co_return n;
  }

 private:
  stream_protocol::socket socket_;
};

}  // namespace

// Names the standard SOCKS5 codes (01 to 08) and tor's own (F0 to F7), which tor sends when the
// listener has the ExtendedErrors flag. Another code is shown in decimal: 0x09 gives "reply code
// 9".
std::string socks_reply_text(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    case 0xF0:
      return "onion service descriptor can not be found";
    case 0xF1:
      return "onion service descriptor is invalid";
    case 0xF2:
      return "onion service introduction failed";
    case 0xF3:
      return "onion service rendezvous failed";
    case 0xF4:
      return "onion service missing client authorization";
    case 0xF5:
      return "onion service wrong client authorization";
    case 0xF6:
      return "onion service address is invalid";
    case 0xF7:
      return "onion service introduction timed out";
    default:
      return "reply code " + std::to_string(code);
  }
}

TorSocksClient::TorSocksClient(asio::any_io_executor executor, std::filesystem::path socks_socket,
                               std::shared_ptr<void> keep_alive)
    : executor_(std::move(executor)),
      socket_(std::move(socks_socket)),
      keep_alive_(std::move(keep_alive)),
      username_(random_username()) {}

// The constructor draws the new username; the socket path and the keep-alive owner are shared. A
// stream from connect() holds only its socket, not that owner.
std::shared_ptr<TorClient> TorSocksClient::isolated() {
  return std::make_shared<TorSocksClient>(executor_, socket_, keep_alive_);
}

async::awaitable<Result<std::unique_ptr<TorStream>>> TorSocksClient::connect(std::string host, std::uint16_t port) {
  // The request carries the length in one byte, so 256 would be sent as 0. The name goes to tor
  // unresolved, so no local lookup takes place.
  if (host.empty() || host.size() > 255) co_return fail(socks_error("host name must be 1 to 255 bytes"));
  stream_protocol::socket socket(executor_);
  const stream_protocol::endpoint endpoint(socket_.string());
  auto [connect_ec] = co_await socket.async_connect(endpoint, kUse);
  rethrow_if_aborted(connect_ec);
  if (connect_ec) co_return fail(socks_error(connect_ec.message()));

  // One step at a time: tor drops its answer to the greeting when the next step arrives
  // with it.
  std::vector<std::uint8_t> greeting{0x05, 0x01, 0x02};
  std::vector<std::uint8_t> auth{0x01, static_cast<std::uint8_t>(username_.size())};
  auth.insert(auth.end(), username_.begin(), username_.end());
  // The password is the single character 0 for all clients; only the username tells them apart.
  auth.push_back(0x01);
  auth.push_back('0');
  std::vector<std::uint8_t> request{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  // The port goes high byte first: 443 is 0x01BB and is sent as 01, BB.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xff));
  auto send = [&socket](const std::vector<std::uint8_t>& bytes) -> async::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kUse);
    (void)n;
    rethrow_if_aborted(ec);
    co_return ec;
  };

  std::array<std::uint8_t, 4> head{};
  auto read_exactly = [&socket](std::span<std::uint8_t> into) -> async::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(into.data(), into.size()), kUse);
    (void)n;
    rethrow_if_aborted(ec);
    co_return ec;
  };
  if (auto ec = co_await send(greeting); ec) co_return fail(socks_error(ec.message()));
  if (auto ec = co_await read_exactly(std::span(head).first(2)); ec) co_return fail(socks_error(ec.message()));
  if (head[0] != 0x05 || head[1] != 0x02) co_return fail(socks_error("username authentication refused"));
  if (auto ec = co_await send(auth); ec) co_return fail(socks_error(ec.message()));
  if (auto ec = co_await read_exactly(std::span(head).first(2)); ec) co_return fail(socks_error(ec.message()));
  if (head[1] != 0x00) co_return fail(socks_error("username authentication failed"));
  if (auto ec = co_await send(request); ec) co_return fail(socks_error(ec.message()));
  if (auto ec = co_await read_exactly(head); ec) co_return fail(socks_error(ec.message()));
  if (head[0] != 0x05) co_return fail(socks_error("malformed reply"));
  if (head[1] != 0x00) co_return fail(socks_error(socks_reply_text(head[1])));
  // The reply ends with an address whose size depends on its type, and it must be read to the last
  // byte, or the rest would reach the caller as the first bytes of the stream. An IPv4 address
  // with its port takes 4 + 2 = 6 bytes, an IPv6 one 18, and a name of 11 bytes takes 13 after its
  // length byte.
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      std::array<std::uint8_t, 1> length{};
      if (auto ec = co_await read_exactly(length); ec) co_return fail(socks_error(ec.message()));
      rest = length[0] + 2u;
      break;
    }
    default:
      co_return fail(socks_error("malformed reply"));
  }
  std::vector<std::uint8_t> bound(rest);
  if (auto ec = co_await read_exactly(bound); ec) co_return fail(socks_error(ec.message()));
  co_return std::unique_ptr<TorStream>(std::make_unique<SocksStream>(std::move(socket)));
}

}  // namespace ruded::network
