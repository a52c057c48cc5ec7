// The wallet's JSON-RPC exchange against its anchors, same node (anvil on 127.0.0.1), same
// request body, same run:
// - ChainId: one eth_chainId call after another through evm_rpc_call, against a raw libcurl
//   easy handle that reuses its connection (RawCurlChainId). Target: at least 90 % of the
//   raw call rate.
// - Group4: a group of four eth_chainId calls (rpc_join_group), against one curl multi
//   handle running four easy handles at once (RawCurlMulti4). Target: the same.
// - PairedChainId, PairedGroup4: the same two comparisons alternating in small batches on
//   one runtime thread, so that a busy machine weighs on both sides alike; they report the
//   time of each side per call or group (ours_us, raw_us) and raw_us / ours_us (ratio).
// - Refuse64MiB: a 64 MiB answer refused at the 2 MiB limit; reports how far the resident
//   memory rose (work_rss_mib, the highest of three; target: 2 MiB plus one chunk).
//
//   ruded_wallet_rpc_bench --benchmark_filter=Paired --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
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

// Runs `ours` (awaited) and `raw` (blocking) in turn, `batches` times `size` runs each, all
// on one runtime thread; the mean microseconds of one run of each side.
struct PairedTimes {
  double ours_us = 0;
  double raw_us = 0;
};
template <class Ours, class Raw>
async::awaitable<PairedTimes> alternate(int batches, int size, Ours ours, Raw raw) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_total{};
  Clock::duration raw_total{};
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < size; ++i) {
      if (!co_await ours()) throw std::runtime_error("our call failed");
    }
    const auto middle = Clock::now();
    for (int i = 0; i < size; ++i) {
      if (!raw()) throw std::runtime_error("raw call failed");
    }
    ours_total += middle - start;
    raw_total += Clock::now() - middle;
  }
  const double runs = static_cast<double>(batches) * size;
  co_return PairedTimes{std::chrono::duration<double, std::micro>(ours_total).count() / runs,
                        std::chrono::duration<double, std::micro>(raw_total).count() / runs};
}

void report(benchmark::State& state, const PairedTimes& times) {
  state.counters["ours_us"] = times.ours_us;
  state.counters["raw_us"] = times.raw_us;
  state.counters["ratio"] = times.raw_us / times.ours_us;
}

void PairedChainId(benchmark::State& state) {
  async::Runtime runtime;
  const auto rpc = endpoint(node().url());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURL* easy = raw_handle(headers);
  PairedTimes times;
  for (auto _ : state) {
    auto ours = [&]() -> async::awaitable<bool> {
      co_return (co_await wallet::evm_rpc_call(rpc, "eth_chainId", "[]")).has_value();
    };
    auto raw = [&] { return curl_easy_perform(easy) == CURLE_OK; };
    times = testing::run_sync(runtime, alternate(ruded::bench::measured(40), 10, ours, raw));
  }
  report(state, times);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}
BENCHMARK(PairedChainId)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void PairedGroup4(benchmark::State& state) {
  async::Runtime runtime;
  const auto rpc = endpoint(node().url());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  for (int m = 0; m < 4; ++m) handles.push_back(raw_handle(headers));
  PairedTimes times;
  for (auto _ : state) {
    auto ours = [&]() -> async::awaitable<bool> {
      std::vector<async::awaitable<ruded::Result<wallet::RpcValue>>> members;
      for (int m = 0; m < 4; ++m) members.push_back(wallet::evm_rpc_call(rpc, "eth_chainId", "[]"));
      co_return (co_await wallet::rpc_join_group(std::move(members))).has_value();
    };
    auto raw = [&] {
      for (CURL* e : handles) curl_multi_add_handle(multi, e);
      int running = 1;
      while (running > 0) {
        curl_multi_perform(multi, &running);
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      bool ok = true;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        ok = ok && (message->msg != CURLMSG_DONE || message->data.result == CURLE_OK);
      }
      for (CURL* e : handles) curl_multi_remove_handle(multi, e);
      return ok;
    };
    times = testing::run_sync(runtime, alternate(ruded::bench::measured(20), 5, ours, raw));
  }
  report(state, times);
  for (CURL* e : handles) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}
BENCHMARK(PairedGroup4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void Refuse64MiB(benchmark::State& state) {
  async::Runtime runtime;
  static wallet::test_nodes::FaultServer faults;
  const auto rpc = endpoint(faults.url("/stream"));
  // One call first sets up what the measured ones reuse (the connection, the kept handle).
  (void)testing::run_sync(runtime, wallet::evm_rpc_call(rpc, "eth_chainId", "[]"));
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
