// The TorClient of a tor child that has a SOCKS listener (tor_process.hpp, options.socks):
// SOCKS5 (RFC 1928) over tor's Unix SOCKS socket, the host name handed to tor unresolved,
// with username/password authentication (RFC 1929) used only for isolation. Each handle
// carries a random username; tor (IsolateSOCKSAuth, on by default) never lets streams of
// different usernames share a circuit, so isolated() gives a new username.
//
// Errors: Network "tor SOCKS: " and the reply's meaning; with ExtendedErrors the onion
// service failures (0xF0..0xF7) have texts of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "native/network/tor_client.hpp"

namespace ruded::network {

class TorSocksClient final : public TorClient {
 public:
  // keep_alive is held by every handle (the tor child behind the socket, say).
  TorSocksClient(boost::asio::any_io_executor executor, std::filesystem::path socks_socket,
                 std::shared_ptr<void> keep_alive = nullptr);

  [[nodiscard]] std::shared_ptr<TorClient> isolated() override;
  [[nodiscard]] async::awaitable<Result<std::unique_ptr<TorStream>>> connect(std::string host,
                                                                             std::uint16_t port) override;

 private:
  boost::asio::any_io_executor executor_;
  std::filesystem::path socket_;
  std::shared_ptr<void> keep_alive_;
  std::string username_;
};

// The meaning of a SOCKS5 reply code, tor's extended codes included.
[[nodiscard]] std::string socks_reply_text(std::uint8_t code);

}  // namespace ruded::network
