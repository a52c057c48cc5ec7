// Blob store reads against their anchors, same run, same bytes (64 MiB measured):
// - LocalGet: the local store's get of a blob the page cache holds, against OpenSSL SHA-256
//   over the same bytes in memory (Sha256InMemory).
// - HostedGet: the hosted store's get over TLS from nginx on 127.0.0.1 (a fresh client each
//   time, as each publication builds one; the body hashed as it arrives), against `curl -o
//   /dev/null` on the same URL (CurlGet, timed by curl's own time_total, so its process start
//   is not counted). HostedGet reports how far the work raised the resident memory
//   (work_rss_mib; the blob itself is 64 MiB).
// The machine is shared, so cases repeat and the fastest run is reported as "_min" too.
//
//   ruded_storage_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench_smoke.hpp"
#include "process_memory.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/http_blob_store.hpp"
#include "native/storage/local_blob_store.hpp"
#include "support/async_run.hpp"
#include "support/http_servers.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace {

using ruded::Bytes;
using ruded::Bytes32;
namespace fs = std::filesystem;
namespace storage = ruded::storage;
namespace testing = ruded::testing;

double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

Bytes blob_of(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 65'537);
  return bytes;
}

std::size_t blob_size(const benchmark::State& state) {
  return ruded::bench::measured(static_cast<std::size_t>(state.range(0)) * 1024, std::size_t{65'536});
}

using ruded::bench::status_mib;

// One blob, written once per size, in the local store and at the hosted service.
struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<testing::TestNginx> nginx;
  ruded::async::Runtime runtime;
  std::size_t size = 0;
  Bytes bytes;
  Bytes32 hash{};

  static Fixture& for_size(std::size_t size) {
    static Fixture fixture;
    if (fixture.size != size) fixture.prepare(size);
    return fixture;
  }

  void prepare(std::size_t n) {
    size = n;
    bytes = blob_of(n);
    hash = ruded::crypto::sha256(bytes);
    storage::LocalBlobStore local(dir.path() / "blobs");
    (void)testing::run_sync(runtime, local.put(hash, ruded::ByteView(bytes)));
    if (!nginx) nginx = std::make_unique<testing::TestNginx>(dir.path() / "nginx");
    const fs::path hosted = nginx->stored("blob/" + ruded::encoding::hex_encode(hash));
    fs::create_directories(hosted.parent_path());
    testing::write_file(hosted, ruded::as_text(bytes));
  }
  [[nodiscard]] std::string url() const { return nginx->url("/store/blob/" + ruded::encoding::hex_encode(hash)); }
};

void BM_Sha256InMemory(benchmark::State& state) {
  Fixture& f = Fixture::for_size(blob_size(state));
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(f.bytes.data(), f.bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["min_ms"] = fastest(runs) * 1e3;
}

void BM_LocalGet(benchmark::State& state) {
  Fixture& f = Fixture::for_size(blob_size(state));
  storage::LocalBlobStore local(f.dir.path() / "blobs");
  (void)testing::run_sync(f.runtime, local.get(f.hash));  // into the page cache
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto read = testing::run_sync(f.runtime, local.get(f.hash));
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!read || read->size() != f.size) state.SkipWithError("local get failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["min_ms"] = fastest(runs) * 1e3;
}

void BM_HostedGet(benchmark::State& state) {
  Fixture& f = Fixture::for_size(blob_size(state));
  const std::string base_text = f.nginx->url("/store/");
  auto base = boost::urls::parse_absolute_uri(base_text);
  std::vector<double> runs;
  double rise = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const double before = status_mib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    auto store = storage::HttpBlobStore::create(*base, std::nullopt, {.ca_file = f.nginx->ca_file()});
    if (!store) {
      state.SkipWithError("no store");
      break;
    }
    auto read = testing::run_sync(f.runtime, (*store)->get(f.hash));
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rise = std::max(rise, status_mib("VmHWM:") - before);
    if (!read || read->size() != f.size) state.SkipWithError("hosted get failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["min_ms"] = fastest(runs) * 1e3;
  state.counters["work_rss_mib"] = rise;
}

void BM_CurlGet(benchmark::State& state) {
  Fixture& f = Fixture::for_size(blob_size(state));
  std::vector<double> runs;
  for (auto _ : state) {
    const auto result = testing::run_process({"curl", "-s", "-f", "-o", "/dev/null", "--cacert",
                                              f.nginx->ca_file().string(), "-w", "%{time_total}", f.url()});
    if (result.exit_code != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    const double seconds = std::stod(result.out);
    runs.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  if (!runs.empty()) state.counters["min_ms"] = fastest(runs) * 1e3;
}

// Sizes in KiB.
BENCHMARK(BM_Sha256InMemory)->Arg(65'536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalGet)->Arg(65'536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostedGet)->Arg(65'536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->Arg(65'536)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
