// The data plane's Mainline DHT: our DhtClient, one per run, and its address record kept
// published while the run lasts (the QUIC sockets' global addresses and the external IPv4
// that nodes report).
//
// The program's bootstrap routers are fixed at build time (RUDED_DHT_BOOTSTRAP); test builds
// name none, so a run there reaches no one beyond the machine.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "app/data_plane/running_data_plane.hpp"
#include "native/data_plane/dht/dht_client.hpp"

namespace ruded::app {

class DhtClientFactory final : public MainlineDhtFactory {
 public:
  DhtClientFactory(boost::asio::any_io_executor executor, data_plane::dht::DhtClientOptions options)
      : executor_(std::move(executor)), options_(std::move(options)) {}

  [[nodiscard]] std::expected<std::shared_ptr<data_plane::MainlineDhtClient>, std::string> create() override;
  void start_run_tasks(async::TaskSet& tasks, const std::shared_ptr<data_plane::MainlineDhtClient>& client,
                       std::shared_ptr<const crypto::Ed25519SigningKey> signer,
                       std::shared_ptr<data_plane::QuicEndpoint> endpoint) override;

 private:
  boost::asio::any_io_executor executor_;
  data_plane::dht::DhtClientOptions options_;
};

// The program's settings: the build's bootstrap routers, both families on system ports.
[[nodiscard]] data_plane::dht::DhtClientOptions program_dht_options();

}  // namespace ruded::app
