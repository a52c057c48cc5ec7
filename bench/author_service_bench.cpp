// Blob GET throughput of the author service over its Unix socket (1 and 8 keep-alive
// connections, 1 MiB and 64 MiB blobs), against the ceiling that the per-GET hash sets:
// SHA-256 of the same bytes in memory plus sendfile(2) of the file into a socket that a
// thread drains, measured in the same run, and beside them Debian's nginx serving the same
// files (sendfile on, as many workers as the service's runtime threads) on its own Unix
// socket. Figures are bytes per second (bytes_per_second) of response bodies, and the
// processor time of the whole process per GET (cpu_ms_per_get: server and client threads,
// or the ceiling's sender and drain), which a loaded machine disturbs far less than the
// elapsed time. The blob route hashes every file before it sends it. The ceiling keeps one
// socket pair and drain thread per connection across GETs, as the service's keep-alive
// connections do, so neither side pays a set-up per GET. On a shared machine, compare the
// two within one run with --benchmark_enable_random_interleaving=true.
//
// Catalogue GETs (256 KiB and 4 MiB catalogues; a small vault and one of 14 MiB) from 256
// keep-alive connections (bench/http_get_load.js, which counts bodies where autocannon would
// keep each as a string), against nginx serving the same bytes as a static file: counters
// requests_per_s and p99_ms of one run of `RUDED_BENCH_SECONDS` (default 10).
//
//   ruded_author_service_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/author_service/author_http_server.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/local_blob_store.hpp"
#include "service_fixture.hpp"
#include "support/http_servers.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

using namespace ruded;
using namespace ruded::author_service;

constexpr std::size_t kRuntimeThreads = 2;

// nginx on a Unix socket of its own, serving `root` (files hard-linked there by the caller).
std::unique_ptr<ruded::testing::TestNginx> static_nginx(const std::filesystem::path& dir) {
  ruded::testing::TestNginxOptions options;
  options.server_config = "    sendfile on;\n    default_type application/octet-stream;\n";
  return std::make_unique<ruded::testing::TestNginx>(
      dir, options, ruded::testing::NginxUnixSocket{dir / "nginx.sock", static_cast<int>(kRuntimeThreads)});
}

struct BlobServer {
  BlobServer() {
    char pattern[] = "/tmp/ruded-blob-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    state.blob_dir = std::make_shared<const std::filesystem::path>(root / "blobs");
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{64} << 20}) {
      Bytes bytes(bench::measured(size, std::size_t{4096}));
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
      const Bytes32 hash = crypto::sha256(bytes);
      const auto path = storage::blob_file_path(root / "blobs", hash);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      blobs.push_back({"/v1/blob/" + encoding::hex_encode(hash), path, bytes});
    }
    AuthorHttpServerOptions options;
    options.runtime_dir = root;
    options.app_identifier = "bench";
    const AuthorServiceState* served = &state;
    auto handler = [served](const AuthorRequest& request) -> async::awaitable<AuthorResponse> {
      co_return co_await serve_blob(*served, std::string_view(request.target).substr(9));
    };
    server = std::move(*AuthorHttpServer::start(runtime.executor(), handler, options));
    for (const Blob& blob : blobs) {
      const auto copy = root / "nginx" / "www" / blob.target.substr(1);
      std::filesystem::create_directories(copy.parent_path());
      if (!std::filesystem::exists(copy)) std::filesystem::create_hard_link(blob.path, copy);
    }
    nginx = static_nginx(root / "nginx");
  }
  ~BlobServer() {
    boost::asio::co_spawn(runtime.executor(), server->stop(), boost::asio::use_future).get();
    std::filesystem::remove_all(root);
  }

  struct Blob {
    std::string target;
    std::filesystem::path path;
    Bytes bytes;
  };
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = kRuntimeThreads}};
  std::filesystem::path root;
  AuthorServiceState state;
  std::vector<Blob> blobs;
  std::unique_ptr<AuthorHttpServer> server;
  std::unique_ptr<ruded::testing::TestNginx> nginx;
};

BlobServer& blob_server() {
  static BlobServer server;
  return server;
}

// Processor time of every thread of the process so far.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void report_cpu_per_get(benchmark::State& state, double since_ms, int connections) {
  state.counters["cpu_ms_per_get"] =
      (process_cpu_ms() - since_ms) / static_cast<double>(state.iterations() * static_cast<std::uint64_t>(connections));
}

int connect_to(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) std::abort();
  return fd;
}

// One keep-alive GET: the body's length, read whole and dropped.
std::size_t get(int fd, const std::string& target, std::vector<char>& buffer) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
  std::string head;
  std::size_t body = 0;
  std::size_t length = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) std::abort();
    head.append(buffer.data(), static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (!head.starts_with("HTTP/1.1 200 ")) std::abort();
    std::string lower = head.substr(0, end);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    length = std::stoull(lower.substr(lower.find("content-length: ") + 16));
    body = head.size() - end - 4;
    break;
  }
  while (body < length) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) std::abort();
    body += static_cast<std::size_t>(n);
  }
  return length;
}

void blob_gets(benchmark::State& state, const std::filesystem::path& socket) {
  BlobServer& server = blob_server();
  const auto& blob = server.blobs[static_cast<std::size_t>(state.range(0))];
  const int connections = static_cast<int>(state.range(1));
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(connect_to(socket));
  std::size_t bytes = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    std::vector<std::thread> clients;
    std::vector<std::size_t> got(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      clients.emplace_back([&, i] {
        std::vector<char> buffer(1 << 16);
        got[i] = get(fds[i], blob.target, buffer);
      });
    }
    for (auto& client : clients) client.join();
    for (const std::size_t n : got) bytes += n;
  }
  report_cpu_per_get(state, cpu_start, connections);
  for (const int fd : fds) ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_BlobGet(benchmark::State& state) { blob_gets(state, blob_server().server->socket_path()); }
void BM_NginxBlobGet(benchmark::State& state) { blob_gets(state, blob_server().root / "nginx" / "nginx.sock"); }

// The ceiling: the hash of the bytes and sendfile of the file, per GET and connection. Each
// connection is a socket pair whose far end a thread drains for the whole run; it answers
// each whole body with one byte, so a GET ends, as the client's does, when its last byte was
// read.
void BM_HashAndSendfileCeiling(benchmark::State& state) {
  BlobServer& server = blob_server();
  const auto& blob = server.blobs[static_cast<std::size_t>(state.range(0))];
  const int connections = static_cast<int>(state.range(1));
  struct Connection {
    int send = -1;
    std::thread drain;
  };
  std::vector<Connection> pairs(static_cast<std::size_t>(connections));
  for (Connection& connection : pairs) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    connection.send = pair[0];
    connection.drain = std::thread([fd = pair[1], size = blob.bytes.size()] {
      std::vector<char> buffer(1 << 16);
      for (std::size_t body = 0;;) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), size - body));
        if (n <= 0) break;
        body += static_cast<std::size_t>(n);
        if (body == size) {
          if (::write(fd, "", 1) != 1) std::abort();
          body = 0;
        }
      }
      ::close(fd);
    });
  }
  std::size_t bytes = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (const Connection& connection : pairs) {
      workers.emplace_back([&blob, fd = connection.send] {
        benchmark::DoNotOptimize(crypto::sha256(blob.bytes));
        const int file = ::open(blob.path.c_str(), O_RDONLY | O_CLOEXEC);
        off_t offset = 0;
        while (offset < static_cast<off_t>(blob.bytes.size())) {
          if (::sendfile(fd, file, &offset, 65'536) <= 0) std::abort();
        }
        ::close(file);
        char answer = 0;
        if (::read(fd, &answer, 1) != 1) std::abort();
      });
    }
    for (auto& worker : workers) worker.join();
    bytes += blob.bytes.size() * static_cast<std::size_t>(connections);
  }
  report_cpu_per_get(state, cpu_start, connections);
  for (Connection& connection : pairs) {
    ::close(connection.send);
    connection.drain.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void blob_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"blob", "connections"});
  for (const int blob : {0, 1}) {
    for (const int connections : {1, 8}) b->Args({blob, connections});
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(bench::measured(5));
}

BENCHMARK(BM_BlobGet)->Apply(blob_cases);
BENCHMARK(BM_HashAndSendfileCeiling)->Apply(blob_cases);
BENCHMARK(BM_NginxBlobGet)->Apply(blob_cases);

// ---- catalogue GETs from 256 connections --------------------------------------------------

constexpr int kCatalogConnections = 256;

// The service over a catalogue of `catalog_bytes` (the smoke run's is small) and a vault
// holding replay records up to `vault_bytes` portable bytes (0: the world's small vault);
// nginx serves the same catalogue bytes as /v1/catalog.
struct CatalogServer {
  CatalogServer(std::size_t catalog_bytes, std::size_t vault_bytes) {
    const auto size_of = [this] { return ruded::testing::canonical_bytes(world.catalog()).size(); };
    if (bench::smoke_run()) {
    } else if (catalog_bytes >= std::size_t{1} << 20) {
      ruded::testing::fit_chapter_pages(world.parts, catalog_bytes, size_of);
    } else {
      // The fitting starts above half a MiB: smaller catalogues are made of whole pages of
      // eight 2 KiB locators, to within one page.
      while (size_of() < catalog_bytes) {
        auto page = ruded::testing::CatalogParts::page(static_cast<std::uint32_t>(world.parts.chapter.pages.size()));
        page.locators.assign(8, std::string(2'048, 'l'));
        world.parts.chapter.pages.push_back(std::move(page));
      }
    }
    if (vault_bytes > 0) fill_vault(vault_bytes);
    auto [outer, slot] = new_author_router_slot(world.router(false));
    router = outer;
    AuthorHttpServerOptions options;
    options.runtime_dir = world.sandbox.path();
    options.app_identifier = "bench";
    server = std::move(*AuthorHttpServer::start(runtime.executor(), router_handler(router), options));
    const Bytes bytes = ruded::testing::canonical_bytes(world.catalog());
    const auto dir = world.sandbox.path() / "nginx";
    std::filesystem::create_directories(dir / "www" / "v1");
    std::ofstream(dir / "www" / "v1" / "catalog", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    nginx = static_nginx(dir);
  }
  ~CatalogServer() { boost::asio::co_spawn(runtime.executor(), server->stop(), boost::asio::use_future).get(); }

  // Payment ids of answered requests, in batches, until the next batch would pass `bytes`.
  void fill_vault(std::size_t bytes) {
    std::size_t n = 0;
    const auto add = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i, ++n) {
        world.vault.payload.used_payments.insert("0x" + std::string(1'000, 'p') + std::to_string(n));
      }
    };
    constexpr std::size_t kBatch = 256;
    add(kBatch);
    const std::size_t per_batch = records::encode_publisher_vault_payload(world.vault.payload).value().size();
    if (const std::size_t batches = bytes / per_batch; batches > 2) add((batches - 2) * kBatch);
    while (records::encode_publisher_vault_payload(world.vault.payload).value().size() + per_batch < bytes) add(kBatch);
  }

  async::Runtime runtime{async::RuntimeOptions{.worker_threads = kRuntimeThreads}};
  author_service::testing::ServiceWorld world;
  std::shared_ptr<const OuterAuthorRouter> router;
  std::unique_ptr<AuthorHttpServer> server;
  std::unique_ptr<ruded::testing::TestNginx> nginx;
};

CatalogServer& catalog_server(std::size_t catalog_bytes, std::size_t vault_bytes) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<CatalogServer>> servers;
  auto& server = servers[{catalog_bytes, vault_bytes}];
  if (!server) {
    servers.clear();  // one world at a time: a 14 MiB vault is large
    server = std::make_unique<CatalogServer>(catalog_bytes, vault_bytes);
  }
  return *server;
}

void catalog_gets(benchmark::State& state, const std::filesystem::path& socket) {
  const char* seconds = std::getenv("RUDED_BENCH_SECONDS");
  const std::string duration = bench::smoke_run() ? "1" : (seconds ? seconds : "10");
  for (auto _ : state) {
    const auto run =
        ruded::testing::run_process({"node", ruded::testing::source_dir() + "/bench/http_get_load.js",
                                     socket.string(), "/v1/catalog", std::to_string(kCatalogConnections), duration});
    if (run.exit_code != 0) {
      state.SkipWithError(("load client: " + run.err).c_str());
      return;
    }
    const auto result = nlohmann::json::parse(run.out);
    if (result["non2xx"] != 0 || result["errors"] != 0) {
      state.SkipWithError(("load client: failed requests " + run.out).c_str());
      return;
    }
    state.counters["requests_per_s"] = result["requests_per_s"].get<double>();
    state.counters["p99_ms"] = result["p99_ms"].get<double>();
  }
}

constexpr std::size_t kVaultBytes = 14 * 1'048'576 - 65'536;

// range(0): catalogue KiB; range(1): 1 for the 14 MiB vault.
void BM_CatalogGet(benchmark::State& state) {
  const auto& server = catalog_server(static_cast<std::size_t>(state.range(0)) * 1'024,
                                      state.range(1) != 0 ? bench::measured(kVaultBytes, std::size_t{262'144}) : 0);
  catalog_gets(state, server.server->socket_path());
}
void BM_NginxCatalogGet(benchmark::State& state) {
  const auto& server = catalog_server(static_cast<std::size_t>(state.range(0)) * 1'024, 0);
  catalog_gets(state, server.world.sandbox.path() / "nginx" / "nginx.sock");
}

void catalog_cases(benchmark::internal::Benchmark* b, bool vaults) {
  b->ArgNames({"catalog_kib", "large_vault"});
  for (const int kib : {256, 4'096}) {
    b->Args({kib, 0});
    if (vaults) b->Args({kib, 1});
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_CatalogGet)->Apply([](auto* b) { catalog_cases(b, true); });
BENCHMARK(BM_NginxCatalogGet)->Apply([](auto* b) { catalog_cases(b, false); });

}  // namespace
