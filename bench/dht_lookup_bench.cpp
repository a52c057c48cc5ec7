// Lookup rounds and messages of our DHT client against libtorrent's own, for the same
// targets, in a swarm of libtorrent nodes on loopback. Both count alike: a query's round is 1
// for a node the lookup started from (its routing table's), else 1 + the round of the reply
// that first named its node; a lookup's rounds are the highest among the closest nodes it
// ended with (the up to 8 nearest that answered); its messages are the get_peers queries it
// sent. Libtorrent's are read from its packet alerts and, for its end and its closest nodes,
// from its lookup log.
//
// Both lookup nodes are read-only, bootstrap from the same 4 swarm nodes and then know only
// what their own bootstrap found. In the large swarms every swarm node is told of 8 others at
// random and of the 32 nearest its own ID, and finds the rest as DHT nodes do, so no routing
// table holds the whole swarm and a first round cannot reach the 8 closest, while the nodes
// nearest any target know each other, as in a long-lived DHT; the 50-node swarm (every node
// told of every other) is the tests' smoke run. The nodes' IDs, for the true 8 closest, come
// from a third client that pings each one.
//
// Counters: our mean rounds and messages, libtorrent's for the same targets, the ratio of
// rounds (to stay at or below 1.0), the share of lookups, ours and libtorrent's, that ended
// with the true 8 closest, the queries each bootstrap sent before the first lookup, and the
// swarm's resident memory per node.
//
//   ruded_dht_lookup_bench --benchmark_filter=/2000 --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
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

constexpr std::size_t kBootstrapNodes = 4;
constexpr std::size_t kSparseFrom = 200;  // swarms this large tell each node of 8 others and its 32 nearest

// Resident kilobytes of a process and its children (the swarm is a Python process).
double resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

struct Swarm {
  explicit Swarm(std::size_t nodes) : size(nodes) {
    std::vector<std::string> argv{"/usr/bin/python3", script("libtorrent_swarm.py"), std::to_string(size)};
    if (size >= kSparseFrom) argv.insert(argv.end(), {"--seeds", "8", "--neighbours", "32"});
    process = std::make_unique<testing::ChildProcess>(argv);
    std::istringstream ready(process->read_line(std::chrono::seconds(600)));
    std::string word;
    ready >> word;
    for (unsigned port = 0; ready >> port;) ports.push_back(static_cast<std::uint16_t>(port));
    // A client of its own pings every node for its ID, so that the measured one knows only
    // what its bootstrap finds.
    DhtClientOptions options;
    options.bootstrap.clear();
    options.ipv4 = loopback(0);
    options.ipv6.reset();
    options.allow_local_nodes = true;
    auto surveyor = *DhtClient::create(runtime.executor(), options);
    for (const auto port : ports) {
      if (auto id = testing::run_sync(runtime, surveyor->ping(loopback(port))))
        everyone.push_back({*id, loopback(port)});
    }
    resident_kib_per_node = resident_kib(process->pid()) / static_cast<double>(std::max<std::size_t>(size, 1));
  }

  std::size_t size;
  async::Runtime runtime;
  std::unique_ptr<testing::ChildProcess> process;
  std::vector<std::uint16_t> ports;
  std::vector<NodeInfo> everyone;
  double resident_kib_per_node = 0;
};

// One swarm at a time, kept across the repetitions of its size.
Swarm& swarm_of(std::size_t size) {
  static std::unique_ptr<Swarm> swarm;
  if (!swarm || swarm->size != size) {
    swarm.reset();  // the last one's nodes go before the next one's start
    swarm = std::make_unique<Swarm>(size);
  }
  return *swarm;
}

void BM_LookupRounds(benchmark::State& state) {
  Swarm& swarm = swarm_of(static_cast<std::size_t>(state.range(0)));
  if (swarm.ports.size() < kBootstrapNodes) {
    state.SkipWithError("the swarm did not start");
    return;
  }
  DhtClientOptions options;
  options.bootstrap.clear();
  for (std::size_t i = 0; i < kBootstrapNodes; ++i) options.bootstrap.push_back({"127.0.0.1", swarm.ports[i]});
  options.ipv4 = loopback(0);
  options.ipv6.reset();
  options.allow_local_nodes = true;
  auto dht = *DhtClient::create(swarm.runtime.executor(), options);
  testing::run_sync(swarm.runtime, dht->bootstrapped());
  const auto our_bootstrap = static_cast<double>(dht->queries_sent());

  std::vector<std::string> targets;
  std::vector<std::vector<NodeInfo>> true_closest;  // per target
  double our_rounds = 0;
  double our_messages = 0;
  double our_found = 0;
  for (auto _ : state) {
    NodeId target{};
    if (!crypto::random_bytes(target)) state.SkipWithError("no randomness");
    auto result = testing::run_sync(swarm.runtime, dht->lookup(target));
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
    targets.push_back(encoding::hex_encode(target));
    our_rounds += static_cast<double>(result->rounds);
    our_messages += static_cast<double>(result->queries);
    auto expected = swarm.everyone;
    std::ranges::sort(expected, {}, [&](const NodeInfo& n) { return distance(n.id, target); });
    expected.resize(std::min(expected.size(), kBucketSize));
    std::vector<NodeInfo> found;
    for (const auto& node : result->closest) found.push_back(node.node);
    our_found += found == expected ? 1 : 0;
    true_closest.push_back(std::move(expected));
  }

  std::vector<std::string> argv{"/usr/bin/python3", script("libtorrent_lookup_rounds.py")};
  for (std::size_t i = 0; i < kBootstrapNodes; ++i) argv.push_back(std::to_string(swarm.ports[i]));
  argv.emplace_back("--");
  argv.insert(argv.end(), targets.begin(), targets.end());
  const auto theirs = testing::run_process(argv, {.input = {}, .env = {}, .timeout = std::chrono::seconds(900)});
  std::istringstream lines(theirs.out);
  std::string word;
  double their_bootstrap = 0;
  lines >> word >> their_bootstrap;  // "bootstrap B"
  lines.ignore(1);
  double their_rounds = 0;
  double their_messages = 0;
  double their_found = 0;
  std::size_t answered = 0;
  for (std::string line; answered < targets.size() && std::getline(lines, line); ++answered) {
    // "rounds N messages M closest PORT...", nearest first
    std::istringstream fields(line);
    std::size_t rounds = 0;
    std::size_t messages = 0;
    fields >> word >> rounds >> word >> messages >> word;
    std::vector<std::uint16_t> closest;
    for (unsigned port = 0; fields >> port;) closest.push_back(static_cast<std::uint16_t>(port));
    std::vector<std::uint16_t> expected;
    for (const auto& node : true_closest[answered]) expected.push_back(node.endpoint.port());
    their_rounds += static_cast<double>(rounds);
    their_messages += static_cast<double>(messages);
    their_found += closest == expected ? 1 : 0;
  }
  if (answered != targets.size()) state.SkipWithError(("libtorrent's lookups: " + theirs.err).c_str());
  const auto count = static_cast<double>(std::max<std::size_t>(targets.size(), 1));
  state.counters["rounds"] = our_rounds / count;
  state.counters["libtorrent_rounds"] = their_rounds / count;
  state.counters["ratio"] = their_rounds > 0 ? our_rounds / their_rounds : 0;
  state.counters["messages"] = our_messages / count;
  state.counters["libtorrent_messages"] = their_messages / count;
  state.counters["true_closest"] = our_found / count;
  state.counters["libtorrent_true_closest"] = their_found / count;
  state.counters["bootstrap_messages"] = our_bootstrap;
  state.counters["libtorrent_bootstrap_messages"] = their_bootstrap;
  state.counters["swarm_kib_per_node"] = swarm.resident_kib_per_node;
}
BENCHMARK(BM_LookupRounds)
    ->Arg(50)
    ->Arg(500)
    ->Arg(2'000)
    ->Iterations(ruded::bench::measured(40))
    ->Unit(benchmark::kMillisecond);

}  // namespace
