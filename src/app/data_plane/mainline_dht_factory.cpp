/*
 * Creates the DHT client for a run and starts the task that keeps its address record published.
 * The client leaves create as the general interface type, so start_run_tasks has to cast it back
 * before it can use it.
 */
#include "app/data_plane/mainline_dht_factory.hpp"

#ifndef RUDED_DHT_PUBLIC_BOOTSTRAP
#error "RUDED_DHT_PUBLIC_BOOTSTRAP is set by src/CMakeLists.txt"
#endif

namespace ruded::app {

std::expected<std::shared_ptr<data_plane::MainlineDhtClient>, std::string> DhtClientFactory::create() {
  auto client = data_plane::dht::DhtClient::create(executor_, options_);
  if (!client) return std::unexpected(client.error().display());
  return std::shared_ptr<data_plane::MainlineDhtClient>(std::move(*client));
}

void DhtClientFactory::start_run_tasks(async::TaskSet& tasks,
                                       const std::shared_ptr<data_plane::MainlineDhtClient>& client,
                                       std::shared_ptr<const crypto::Ed25519SigningKey> signer,
                                       std::shared_ptr<data_plane::QuicEndpoint> endpoint) {
  // The cast gives null for another implementation of the interface; then, as without an endpoint,
  // no task is started.
  auto dht = std::dynamic_pointer_cast<data_plane::dht::DhtClient>(client);
  if (!dht || !endpoint) return;
  // The callback shares ownership of the endpoint and asks for its addresses on each call, so the
  // task does not work from a list copied at the start.
  tasks.spawn(data_plane::dht::run_address_record_task(
      std::move(dht), std::move(signer), [endpoint = std::move(endpoint)] { return endpoint->local_endpoints(); }));
}

data_plane::dht::DhtClientOptions program_dht_options() {
  data_plane::dht::DhtClientOptions options;
  if (!RUDED_DHT_PUBLIC_BOOTSTRAP) options.bootstrap.clear();
  return options;
}

}  // namespace ruded::app
