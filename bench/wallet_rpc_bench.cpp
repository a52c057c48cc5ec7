// The wallet's JSON-RPC exchange against its anchors, same node (anvil on 127.0.0.1), same
// request body, same run:
// - ChainId: one eth_chainId call after another through evm_rpc_call, against a raw libcurl
//   easy handle that reuses its connection (RawCurlChainId). Target: at least 90 % of the
//   raw call rate.
// - Group4: a group of four eth_chainId calls (rpc_join_group), against one curl multi
//   handle running four easy handles at once (RawCurlMulti4).
// - Refuse64MiB: a 64 MiB answer refused at the 2 MiB limit; reports how far the resident
//   memory rose (work_rss_mib; target: 2 MiB plus one chunk).
//
//   ruded_wallet_rpc_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/fault_server.hpp"
#include "native/wallet/rpc_group.hpp"
#include "process_memory.hpp"
#include "support/async_run.hpp"

namespace {

namespace wallet = ruded::wallet;
namespace async = ruded::async;
namespace testing = ruded::testing;

const std::string kBody = wallet::rpc_request_body("eth_chainId", "[]");

wallet::test_nodes::AnvilNode& node() {
  static wallet::test_nodes::AnvilNode anvil(1329);
  return anvil;
}

wallet::EvmWalletRpc endpoint(const std::string& url) {
  return *wallet::open_evm_wallet_rpc(url, 1329, "0x" + std::string(40, '0'));
}

void ChainId(benchmark::State& state) {
  async::Runtime runtime;
  const auto rpc = endpoint(node().url());
  const int calls = ruded::bench::measured(100);
  for (auto _ : state) {
    auto run = [&]() -> async::awaitable<bool> {
      for (int i = 0; i < calls; ++i) {
        if (!(co_await wallet::evm_rpc_call(rpc, "eth_chainId", "[]"))) co_return false;
      }
      co_return true;
    };
    if (!testing::run_sync(runtime, run())) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(ChainId)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

CURL* raw_handle(curl_slist* headers) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, node().url().c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  return easy;
}

void RawCurlChainId(benchmark::State& state) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURL* easy = raw_handle(headers);
  const int calls = ruded::bench::measured(100);
  for (auto _ : state) {
    for (int i = 0; i < calls; ++i) {
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * calls);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}
BENCHMARK(RawCurlChainId)->Unit(benchmark::kMillisecond)->UseRealTime();

void Group4(benchmark::State& state) {
  async::Runtime runtime;
  const auto rpc = endpoint(node().url());
  const int groups = ruded::bench::measured(50);
  for (auto _ : state) {
    auto run = [&]() -> async::awaitable<bool> {
      for (int i = 0; i < groups; ++i) {
        std::vector<async::awaitable<ruded::Result<wallet::RpcValue>>> members;
        for (int m = 0; m < 4; ++m) members.push_back(wallet::evm_rpc_call(rpc, "eth_chainId", "[]"));
        if (!(co_await wallet::rpc_join_group(std::move(members)))) co_return false;
      }
      co_return true;
    };
    if (!testing::run_sync(runtime, run())) state.SkipWithError("group failed");
  }
  state.SetItemsProcessed(state.iterations() * groups);
}
BENCHMARK(Group4)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawCurlMulti4(benchmark::State& state) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  for (int m = 0; m < 4; ++m) handles.push_back(raw_handle(headers));
  const int groups = ruded::bench::measured(50);
  for (auto _ : state) {
    for (int i = 0; i < groups; ++i) {
      for (CURL* easy : handles) curl_multi_add_handle(multi, easy);
      int running = 1;
      while (running > 0) {
        curl_multi_perform(multi, &running);
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) state.SkipWithError("curl failed");
      }
      for (CURL* easy : handles) curl_multi_remove_handle(multi, easy);
    }
  }
  state.SetItemsProcessed(state.iterations() * groups);
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}
BENCHMARK(RawCurlMulti4)->Unit(benchmark::kMillisecond)->UseRealTime();

void Refuse64MiB(benchmark::State& state) {
  async::Runtime runtime;
  static wallet::test_nodes::FaultServer faults;
  const auto rpc = endpoint(faults.url("/stream"));
  double rise = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const double before = ruded::bench::status_mib("VmHWM:");
    auto result = testing::run_sync(runtime, wallet::evm_rpc_call(rpc, "eth_chainId", "[]"));
    if (result || result.error().message() != wallet::kRpcResponseTooLarge) state.SkipWithError("not refused");
    rise = std::max(rise, ruded::bench::status_mib("VmHWM:") - before);
  }
  state.counters["work_rss_mib"] = rise;
}
BENCHMARK(Refuse64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
