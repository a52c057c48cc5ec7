// The Tor stream interface: what the reader-side catalogue client and later the sharing
// subsystem need of a running Tor client, and nothing of how it runs. A TorClient hands
// out isolated handles; streams opened through different handles never share a circuit,
// so unrelated fetches cannot be linked by an exit or a rendezvous point. A handle opens
// byte streams to host:port (an onion host or any name Tor resolves).
//
// LoopbackTorClient is the stand-in for tests: it opens plain TCP connections to
// 127.0.0.1 at the requested port, whatever the host, and has no circuits to isolate.
//
// Coroutines on the caller's executor. Errors are NativeError::Network carrying the
// client's own text. Cancelling the awaiting task aborts the operation in progress
// (system_error(operation_aborted)); a stream is closed when its object dies.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::network {

class TorStream {
 public:
  virtual ~TorStream() = default;
  // Writes all of bytes or fails.
  [[nodiscard]] virtual async::awaitable<Result<void>> write_all(ByteView bytes) = 0;
  // Pushes out what the stream has buffered.
  [[nodiscard]] virtual async::awaitable<Result<void>> flush() = 0;
  // Reads at least one byte into out, or 0 at the end of the stream.
  [[nodiscard]] virtual async::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;

 protected:
  TorStream() = default;
  TorStream(const TorStream&) = delete;
  TorStream& operator=(const TorStream&) = delete;
};

class TorClient {
 public:
  virtual ~TorClient() = default;
  // A handle whose streams share no circuit with those of any other handle.
  [[nodiscard]] virtual std::shared_ptr<TorClient> isolated() = 0;
  [[nodiscard]] virtual async::awaitable<Result<std::unique_ptr<TorStream>>> connect(std::string host,
                                                                                     std::uint16_t port) = 0;

 protected:
  TorClient() = default;
  TorClient(const TorClient&) = delete;
  TorClient& operator=(const TorClient&) = delete;
};

class LoopbackTorClient final : public TorClient {
 public:
  explicit LoopbackTorClient(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  [[nodiscard]] std::shared_ptr<TorClient> isolated() override;
  [[nodiscard]] async::awaitable<Result<std::unique_ptr<TorStream>>> connect(std::string host,
                                                                             std::uint16_t port) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace ruded::network
