// A published content set announced for real: content registration queues its root, the
// holder task announces it through our DHT client into a swarm of libtorrent nodes on
// loopback, and the draft's PyNaCl-checked nodes closest to the root's target verify and
// accept the endpoint's signed announcement; the error table stays empty and the
// endpoint's own provider record and holder evidence are in the store.
#include "app/data_plane/announcement_tasks.hpp"
#include "app/data_plane/content_registration.hpp"

#include "data_plane_run_fixture.hpp"

#include <sstream>

#include "native/async/task_set.hpp"
#include "native/data_plane/dht/dht_client.hpp"
#include "native/data_plane/dht/dht_peers.hpp"
#include "native/encoding/hex.hpp"
#include "support/process.hpp"

namespace ruded::app {
namespace holder_announcement_itest {

namespace ip = boost::asio::ip;
using data_plane::dht::test::ready_ports;
using data_plane::dht::test::script;
using ruded::testing::ChildProcess;
using data_plane_testing::filled;

class HolderAnnouncementSwarmTest : public data_plane_testing::DataPlaneRunTest {};

TEST_F(HolderAnnouncementSwarmTest, ARegisteredRootIsAnnouncedAndAcceptedByTheDraftsNodes) {
  ChildProcess swarm({"/usr/bin/python3", script("libtorrent_swarm.py"), "50"});
  const auto swarm_ports = ready_ports(swarm, std::chrono::seconds(60));
  ASSERT_EQ(swarm_ports.size(), 50U);
  const Bytes32 root = filled(0x5A);
  const auto target = data_plane::mainline_content_target(root);
  ChildProcess verifiers({"/usr/bin/python3", script("signed_peer_nodes.py"), encoding::hex_encode(target), "3"});
  const auto verifier_ports = ready_ports(verifiers, std::chrono::seconds(10));

  data_plane::dht::DhtClientOptions options;
  options.bootstrap.clear();
  for (std::size_t i = 0; i < 4; ++i) options.bootstrap.push_back({"127.0.0.1", swarm_ports[i]});
  for (const auto port : verifier_ports) options.bootstrap.push_back({"127.0.0.1", port});
  options.ipv4 = ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0);
  options.ipv6.reset();
  options.allow_local_nodes = true;
  auto client = data_plane::dht::DhtClient::create(runtime_.executor(), options);
  ASSERT_TRUE(client) << client.error().display();
  run((*client)->bootstrapped());
  mainline_ = *client;

  auto running = start_run();
  HolderTaskInputs inputs;
  inputs.provider_state = running->provider_state;
  inputs.registered_roots = running->registered_roots;
  inputs.announcement_errors = running->announcement_errors;
  inputs.queue = receiver_;
  auto stop = std::make_shared<StopSignal>(runtime_.executor());
  running->stop_signal.emplace(stop);
  inputs.stop = stop;
  async::TaskSet tasks(runtime_.executor());
  // Ticks an hour apart: the announcement comes from the queue.
  MainlineHolderTask({.tick = std::chrono::hours(1), .deadline = std::chrono::seconds(5)}).start(tasks, inputs);

  ASSERT_EQ(run(register_content_blobs(root, {add_blob(root, 1)}, generation(), state_, false)), true);
  for (int i = 0; i < 3; ++i) {
    std::istringstream line(verifiers.read_line(std::chrono::seconds(20)));
    std::string verdict;
    std::string announced;
    std::string key;
    line >> verdict >> announced >> key;
    EXPECT_EQ(verdict, "accepted");
    EXPECT_EQ(announced, encoding::hex_encode(target));
    EXPECT_EQ(key, encoding::hex_encode(endpoint_id_));
  }
  // The task goes on to the own record and the local evidence once the announcement ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && provider_store(*running).records.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto store = provider_store(*running);
  ASSERT_TRUE(store.records.contains(root));
  EXPECT_TRUE(store.records.at(root).contains(endpoint_id_));
  EXPECT_TRUE(store.verified_holders.at(root).contains(endpoint_id_));
  EXPECT_EQ(running->announcement_errors->of(root), std::nullopt);

  running->stop_signal.reset();
  run(tasks.wait_all());
}

}  // namespace holder_announcement_itest
}  // namespace ruded::app
