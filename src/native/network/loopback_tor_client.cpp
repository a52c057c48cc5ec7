#include "native/network/tor_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ruded::network {

namespace {

using boost::asio::ip::tcp;
constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);

NativeError from(const boost::system::error_code& ec) { return NativeError::network(ec.message()); }

class TcpStream final : public TorStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  async::awaitable<Result<void>> write_all(ByteView bytes) override {
    auto [ec, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), kUse);
    // Cancellation must unwind the calling coroutines; returned as a Result it would look like a
    // network failure that a caller may retry.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(from(ec));
    co_return Result<void>{};
  }

  // TCP sends as it is written: nothing is held back.
  async::awaitable<Result<void>> flush() override { co_return Result<void>{}; }

  async::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(out.data(), out.size()), kUse);
    // End of stream is a success of 0 bytes. Pass a non-empty span, since a read into an empty one
    // also gives 0.
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(from(ec));
    // May be fewer bytes than `out` holds, so callers loop until they have what they need.
    co_return n;
  }

 private:
  tcp::socket socket_;
};

}  // namespace

std::shared_ptr<TorClient> LoopbackTorClient::isolated() { return std::make_shared<LoopbackTorClient>(executor_); }

async::awaitable<Result<std::unique_ptr<TorStream>>> LoopbackTorClient::connect(std::string host, std::uint16_t port) {
  (void)host;  // every host is this machine
  tcp::socket socket(executor_);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), kUse);
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(from(ec));
  co_return std::unique_ptr<TorStream>(std::make_unique<TcpStream>(std::move(socket)));
}

}  // namespace ruded::network
