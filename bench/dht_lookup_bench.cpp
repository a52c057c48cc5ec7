// Lookup rounds of our DHT client against libtorrent's own, in a swarm of 50 libtorrent
// nodes on loopback. A query's round is 1 for the first queries, else 1 + the round of the
// reply that first named its node; a lookup's rounds are the highest among the 8 closest.
// Counters: our mean rounds, libtorrent's for the same targets, their ratio (to stay at or
// below 1.0) and the share of our lookups that found the true 8 closest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <sstream>

#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/random.hpp"
#include "native/data_plane/dht/dht_client.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

using namespace ruded;
using namespace ruded::data_plane::dht;
namespace ip = boost::asio::ip;

std::string script(const char* name) { return ruded::testing::test_dir() + "/native/data_plane/dht/" + name; }

ip::udp::endpoint loopback(std::uint16_t port) { return {ip::make_address_v4("127.0.0.1"), port}; }

void BM_LookupRounds(benchmark::State& state) {
  const auto swarm_size = static_cast<std::size_t>(state.range(0));
  testing::ChildProcess swarm({"/usr/bin/python3", script("libtorrent_swarm.py"), std::to_string(swarm_size)});
  std::istringstream ready(swarm.read_line(std::chrono::seconds(60)));
  std::string word;
  ready >> word;
  std::vector<std::uint16_t> ports;
  for (unsigned port = 0; ready >> port;) ports.push_back(static_cast<std::uint16_t>(port));

  async::Runtime runtime;
  DhtClientOptions options;
  options.bootstrap.clear();
  for (std::size_t i = 0; i < 4 && i < ports.size(); ++i) options.bootstrap.push_back({"127.0.0.1", ports[i]});
  options.ipv4 = loopback(0);
  options.ipv6.reset();
  options.allow_local_nodes = true;
  auto dht = *DhtClient::create(runtime.executor(), options);
  testing::run_sync(runtime, dht->bootstrapped());
  std::vector<NodeInfo> everyone;
  for (const auto port : ports) {
    if (auto id = testing::run_sync(runtime, dht->ping(loopback(port)))) everyone.push_back({*id, loopback(port)});
  }

  std::vector<std::string> targets;
  double our_rounds = 0;
  double true_closest = 0;
  for (auto _ : state) {
    NodeId target{};
    if (!crypto::random_bytes(target)) state.SkipWithError("no randomness");
    auto result = testing::run_sync(runtime, dht->lookup(target));
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
    targets.push_back(encoding::hex_encode(target));
    our_rounds += static_cast<double>(result->rounds);
    auto expected = everyone;
    std::ranges::sort(expected, {}, [&](const NodeInfo& n) { return distance(n.id, target); });
    expected.resize(std::min(expected.size(), kBucketSize));
    std::vector<NodeInfo> found;
    for (const auto& node : result->closest) found.push_back(node.node);
    true_closest += found == expected ? 1 : 0;
  }

  std::vector<std::string> argv{"/usr/bin/python3", script("libtorrent_lookup_rounds.py")};
  for (const auto port : ports) argv.push_back(std::to_string(port));
  argv.emplace_back("--");
  argv.insert(argv.end(), targets.begin(), targets.end());
  const auto theirs = testing::run_process(argv, {.input = {}, .env = {}, .timeout = std::chrono::seconds(300)});
  std::istringstream lines(theirs.out);
  double their_rounds = 0;
  for (std::size_t rounds = 0; lines >> word >> rounds;) their_rounds += static_cast<double>(rounds);
  const auto count = static_cast<double>(std::max<std::size_t>(targets.size(), 1));
  state.counters["rounds"] = our_rounds / count;
  state.counters["libtorrent_rounds"] = their_rounds / count;
  state.counters["ratio"] = their_rounds > 0 ? our_rounds / their_rounds : 0;
  state.counters["true_closest"] = true_closest / count;
}
BENCHMARK(BM_LookupRounds)->Arg(50)->Iterations(ruded::bench::measured(40))->Unit(benchmark::kMillisecond);

}  // namespace
