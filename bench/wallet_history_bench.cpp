// The wallet history's scans against ethers v6 (wallet_history_ethers.mjs: a JsonRpcProvider
// with its default batching, the same queries in the same order), same anvil node, same run:
// - TokenHistory / TokenHistoryEthers: the token scan over a 10,000-block window holding a
//   few hundred Transfer logs of the tests' ERC-20 (chain 8453), placed so that all five
//   pages are read. Target: no slower than ethers.
// - NativeScan / NativeScanEthers: the native scan over 512 blocks in batches of 32 (chain
//   1329), a wallet transfer in every eighth block, each confirmed by its receipt. Target:
//   no slower than ethers.
// Each reports the process's peak resident memory during a scan (peak_rss_mib; ours is this
// process, ethers' the node process) and how many transfers came back, which must match.
//
// Building the 10,000-block chain takes anvil several minutes (each block costs it more on a
// longer chain), once per run: run the repetitions in one process.
//
//   ruded_wallet_history_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/history_token.hpp"
#include "native/wallet/node_rpc.hpp"
#include "native/wallet/wallet_history.hpp"
#include "process_memory.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

namespace wallet = ruded::wallet;
namespace async = ruded::async;
namespace testing = ruded::testing;
using wallet::test_nodes::abi_word;
using wallet::test_nodes::json_text;

const std::string kToken = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
const std::string kOther = "0x" + std::string(40, 'c');

std::string wallet_address() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5b);
  return wallet::payment_wallet_address(*wallet::PaymentWalletSecret::from_bytes(bytes));
}

// An anvil node that takes transactions into its pool and mines them when told, so that
// each lands in a chosen block.
class Chain {
 public:
  explicit Chain(std::uint64_t chain_id) : node_(chain_id) {
    call("evm_setAutomine", "[false]");
    funder_ = wallet::lower_evm_text(call("eth_accounts", "[]").view().elements().at(0).as_string());
  }
  wallet::RpcValue call(std::string_view method, std::string params) {
    return wallet::test_nodes::node_call(runtime_, node_.url(), method, std::move(params));
  }
  std::uint64_t latest() {
    return static_cast<std::uint64_t>(wallet::test_nodes::quantity(call("eth_blockNumber", "[]")));
  }
  // Mines until the latest block is `block`; in steps, as each block takes anvil longer on
  // a long chain and a step must end within the exchange's 30 s. On a loaded machine a step
  // may still run over: the node goes on mining, and the next step starts from its latest.
  void mine_to(std::uint64_t block) {
    int overruns = 0;
    for (std::uint64_t now = latest(); now < block; now = latest()) {
      try {
        call("anvil_mine", "[" + json_text(wallet::rpc_quantity_text(std::min<std::uint64_t>(block - now, 100))) + "]");
      } catch (const std::runtime_error&) {
        if (++overruns == 10) throw;
      }
    }
  }
  // Pooled until the next block is mined.
  void send(const std::string& from, const std::string& to, const std::string& data, std::uint64_t value) {
    call("eth_sendTransaction", "[{\"data\":" + json_text(data) + ",\"from\":" + json_text(from) + ",\"to\":" +
                                    json_text(to) + ",\"value\":" + json_text(wallet::rpc_quantity_text(value)) + "}]");
  }
  void impersonate(const std::string& account) {
    call("anvil_setBalance", "[" + json_text(account) + ",\"0x56bc75e2d63100000\"]");
    call("anvil_impersonateAccount", "[" + json_text(account) + "]");
  }
  const std::string& funder() const { return funder_; }
  std::string url() const { return node_.url(); }
  async::Runtime& runtime() { return runtime_; }

 private:
  wallet::test_nodes::AnvilNode node_;
  async::Runtime runtime_;
  std::string funder_;
};

// The ethers scans in a node process of their own, asked through its control endpoint.
class EthersScans {
 public:
  explicit EthersScans(const std::string& node_url)
      : process_({"node", ruded::testing::source_dir() + "/bench/wallet_history_ethers.mjs", node_url}),
        url_("http://127.0.0.1:" + process_.read_line(std::chrono::seconds(30)) + "/") {}
  wallet::RpcValue scan(async::Runtime& runtime, std::string_view method, std::string params) {
    return wallet::test_nodes::node_call(runtime, url_, method, std::move(params));
  }

 private:
  testing::ChildProcess process_;
  std::string url_;
};

// What a scan found, to hold both sides to the same answer.
struct Found {
  std::size_t count = 0;
  std::string first;
  bool partial = false;
  bool operator==(const Found&) const = default;
};

Found found_of(const std::vector<wallet::WalletHistoryTransfer>& transfers, bool partial) {
  return {transfers.size(), transfers.empty() ? std::string() : transfers.front().transaction_hash, partial};
}

struct World {
  Chain chain;
  EthersScans ethers;
  std::string wallet = wallet_address();
  Found expected;  // ethers' answer from the set-up's run
  explicit World(std::uint64_t chain_id) : chain(chain_id), ethers(chain.url()) {}
  // One ethers scan; its time in seconds and the node process's peak.
  std::pair<double, double> run_ethers(std::string_view method, const std::string& params, Found& found) {
    const auto answer = ethers.scan(chain.runtime(), method, params);
    const auto result = answer.view();
    found = {static_cast<std::size_t>(result.member("count")->as_unsigned()),
             std::string(result.member("first")->as_string()), result.member("partial")->as_bool()};
    return {static_cast<double>(result.member("nanoseconds")->as_unsigned()) / 1e9,
            static_cast<double>(result.member("peakRssKib")->as_unsigned()) / 1024.0};
  }
};

// Latest block 10,000: pages [8,001, 10,000] … [1, 2,000]. 80 logs in the four newer pages
// (fewer than 100, so the scan reads on) and 201 in the oldest; half incoming mints, half
// outgoing transfers.
World& token_world() {
  static World* world = [] {
    auto* w = new World(8453);
    const bool smoke = ruded::bench::smoke_run();
    Chain& c = w->chain;
    c.call("anvil_setCode",
           "[" + json_text(kToken) + "," + json_text(wallet::test_nodes::history_token_runtime_code()) + "]");
    c.impersonate(w->wallet);
    const std::string mint = "0x" + wallet::test_nodes::selector("mint(address,uint256)") + abi_word(w->wallet);
    const std::string transfer = "0xa9059cbb" + abi_word(kOther);
    c.send(c.funder(), kToken, mint + abi_word("0x3b9aca00"), 0);
    c.call("anvil_mine", "[\"0x1\"]");
    std::vector<std::pair<std::uint64_t, int>> blocks;  // (block, logs)
    if (smoke) {
      blocks = {{20, 3}, {40, 3}};
    } else {
      for (std::uint64_t b = 100; b <= 1'000; b += 100) blocks.emplace_back(b, 20);
      for (std::uint64_t b = 2'500; b <= 9'500; b += 1'000) blocks.emplace_back(b, 10);
    }
    for (const auto& [block, logs] : blocks) {
      c.mine_to(block - 1);
      for (int i = 0; i < logs; ++i) {
        const std::string amount = abi_word(wallet::rpc_quantity_text(static_cast<std::uint64_t>(i + 1)));
        if (i % 2 == 0) {
          c.send(c.funder(), kToken, mint + amount, 0);
        } else {
          c.send(w->wallet, kToken, transfer + amount, 0);
        }
      }
      c.call("anvil_mine", "[\"0x1\"]");
    }
    c.mine_to(smoke ? 60 : 10'000);
    w->run_ethers("bench_token", "[" + json_text(kToken) + "," + json_text(w->wallet) + "]", w->expected);
    return w;
  }();
  return *world;
}

// Latest block 600: the 512 newest blocks in 16 batches; a wallet transfer (alternately in
// and out) and an unrelated one in every eighth block, 64 in all (fewer than 100).
World& native_world() {
  static World* world = [] {
    auto* w = new World(1329);
    const bool smoke = ruded::bench::smoke_run();
    Chain& c = w->chain;
    c.impersonate(w->wallet);
    const std::uint64_t latest = smoke ? 40 : 600;
    const std::uint64_t lowest = smoke ? 10 : latest - 511;
    int k = 0;
    for (std::uint64_t block = lowest + (latest - lowest) % 8; block <= latest; block += 8, ++k) {
      c.mine_to(block - 1);
      if (k % 2 == 0) {
        c.send(c.funder(), w->wallet, "0x", 1'000 + k);
      } else {
        c.send(w->wallet, kOther, "0x", 1 + k);
      }
      c.send(c.funder(), kOther, "0x", 7);
      c.call("anvil_mine", "[\"0x1\"]");
    }
    c.mine_to(latest);
    w->run_ethers("bench_native", "[" + json_text(w->wallet) + "]", w->expected);
    return w;
  }();
  return *world;
}

// The peak resident memory of this process from now until `read_peak`.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double read_peak() { return ruded::bench::status_mib("VmHWM:"); }

template <class Scan>
void run_ours(benchmark::State& state, World& world, Scan scan) {
  double peak = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    reset_peak();
    const auto began = std::chrono::steady_clock::now();
    auto found = scan();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    peak = std::max(peak, read_peak());
    if (!found) {
      state.SkipWithError(found.error().c_str());
      return;
    }
    if (*found != world.expected) {
      state.SkipWithError("a different history from ethers'");
      return;
    }
    count = found->count;
  }
  state.counters["peak_rss_mib"] = peak;
  state.counters["transfers"] = static_cast<double>(count);
}

void run_ethers(benchmark::State& state, World& world, std::string_view method, const std::string& params) {
  double peak = 0;
  Found found;
  for (auto _ : state) {
    const auto [seconds, rss] = world.run_ethers(method, params, found);
    state.SetIterationTime(seconds);
    peak = std::max(peak, rss);
    if (found != world.expected) {
      state.SkipWithError("ethers changed its answer");
      return;
    }
  }
  state.counters["peak_rss_mib"] = peak;
  state.counters["transfers"] = static_cast<double>(found.count);
}

void TokenHistory(benchmark::State& state) {
  World& world = token_world();
  run_ours(state, world, [&]() -> std::expected<Found, std::string> {
    auto endpoint = wallet::open_evm_wallet_rpc(world.chain.url(), 8453, kToken);
    if (!endpoint) return std::unexpected(endpoint.error().display());
    auto history =
        testing::run_sync(world.chain.runtime(), wallet::load_token_transfer_history(*endpoint, world.wallet));
    if (!history) return std::unexpected(history.error().display());
    return found_of(*history, false);
  });
}
BENCHMARK(TokenHistory)->Unit(benchmark::kMillisecond)->UseManualTime();

void TokenHistoryEthers(benchmark::State& state) {
  World& world = token_world();
  run_ethers(state, world, "bench_token", "[" + json_text(kToken) + "," + json_text(world.wallet) + "]");
}
BENCHMARK(TokenHistoryEthers)->Unit(benchmark::kMillisecond)->UseManualTime();

void NativeScan(benchmark::State& state) {
  World& world = native_world();
  run_ours(state, world, [&]() -> std::expected<Found, std::string> {
    auto endpoint = wallet::open_native_sei_wallet_rpc(world.chain.url(), 1329);
    if (!endpoint) return std::unexpected(endpoint.error().display());
    auto history =
        testing::run_sync(world.chain.runtime(), wallet::load_native_transfer_history(*endpoint, world.wallet));
    if (!history) return std::unexpected(history.error().display());
    return found_of(history->transfers, history->partial);
  });
}
BENCHMARK(NativeScan)->Unit(benchmark::kMillisecond)->UseManualTime();

void NativeScanEthers(benchmark::State& state) {
  World& world = native_world();
  run_ethers(state, world, "bench_native", "[" + json_text(world.wallet) + "]");
}
BENCHMARK(NativeScanEthers)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
