// Blob GET throughput of the author service over its Unix socket (1 and 8 keep-alive
// connections, 1 MiB and 64 MiB blobs), paired in one run with two ceilings that do only what
// the route must do, without HTTP: SHA-256 of the bytes and sendfile(2) of the file into a
// socket that a thread drains. The "memory" ceiling hashes bytes already in memory; the
// "read" ceiling reads the file with pread(2) to hash it, as the route must (the route
// hashes every file before it sends it). Beside them, Debian's nginx serving the same files
// (sendfile on, as many workers as the service's runtime threads) on its own Unix socket.
// The ceilings keep one socket pair and drain thread per connection across GETs, as the
// service's keep-alive connections do, so neither side pays a set-up per GET.
//
//   ruded_author_service_bench --benchmark_filter=BlobGetPaired --benchmark_repetitions=5
//
// prints one row per repetition (and their median), each with ours and both ceilings from
// that repetition's interleaved rounds (BM_BlobGetPaired below says which counter is what).
//
// Catalogue GETs (256 KiB and 4 MiB catalogues; a small vault and one of 14 MiB) from 256
// keep-alive connections (bench/http_get_load.js, which counts bodies where autocannon would
// keep each as a string), against nginx serving the same bytes as a static file: counters
// requests_per_s and p99_ms of one run of `RUDED_BENCH_SECONDS` (default 10).
//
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
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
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
    // A repetition keeps its connections for all its rounds of every side, which on a loaded
    // machine takes longer than the service's 60 seconds a connection.
    options.connection_deadline = std::chrono::hours(1);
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

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every buffer the kernel copies socket or file bytes into starts on a page: on some
// processors (AMD Zen 3 measured) that copy runs several times slower into a buffer a few
// bytes past a page boundary, and where malloc places a buffer would then decide a figure.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size)
      : bytes_(static_cast<char*>(::operator new[](size, std::align_val_t{4096}))), size_(size) {}
  ~PageBuffer() { ::operator delete[](bytes_, std::align_val_t{4096}); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  [[nodiscard]] char* data() const { return bytes_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  char* bytes_;
  std::size_t size_;
};

int connect_to(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) std::abort();
  return fd;
}

// One keep-alive GET: the body's length, read whole and dropped. Only the head is kept: the
// body bytes of the first read are counted, not copied (the ceilings' drain copies none).
std::size_t get(int fd, const std::string& target, const PageBuffer& buffer) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::perror("blob GET: the request could not be sent");
    std::abort();
  }
  std::string head;
  std::size_t body = 0;
  std::size_t length = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) std::abort();
    const std::size_t before = head.size();
    head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 4'096));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (static_cast<std::size_t>(n) > 4'096) std::abort();  // no head is this long
      continue;
    }
    if (!head.starts_with("HTTP/1.1 200 ")) std::abort();
    head.resize(end);
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    length = std::stoull(head.substr(head.find("content-length: ") + 16));
    body = before + static_cast<std::size_t>(n) - end - 4;
    break;
  }
  while (body < length) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) std::abort();
    body += static_cast<std::size_t>(n);
  }
  return length;
}

// One side of a comparison: keep-alive connections, and a round that makes one GET (or what
// stands for one) on every connection at once. Each connection has a thread of its own for
// the round, on every side alike.
class Side {
 public:
  virtual ~Side() = default;
  virtual void get_once(std::size_t connection) = 0;
  void round(std::size_t connections) {
    std::vector<std::thread> threads;
    threads.reserve(connections);
    for (std::size_t i = 0; i < connections; ++i) threads.emplace_back([this, i] { get_once(i); });
    for (auto& thread : threads) thread.join();
  }
};

// HTTP GETs from a server on a Unix socket: the service, or nginx.
class HttpSide final : public Side {
 public:
  HttpSide(const std::filesystem::path& socket, std::string target, std::size_t connections)
      : target_(std::move(target)) {
    for (std::size_t i = 0; i < connections; ++i) fds_.push_back(connect_to(socket));
  }
  ~HttpSide() override {
    for (const int fd : fds_) ::close(fd);
  }
  void get_once(std::size_t connection) override {
    const PageBuffer buffer(1 << 16);
    benchmark::DoNotOptimize(get(fds_[connection], target_, buffer));
  }

 private:
  std::string target_;
  std::vector<int> fds_;
};

// The ceilings: the hash and sendfile(2) of the file, per GET and connection, with nothing of
// HTTP. Each connection is a socket pair whose far end a thread drains for the whole run; it
// answers each whole body with one byte, so a GET ends, as the client's does, when its last
// byte was read. "In memory" hashes the bytes the benchmark holds (it never reads the file
// to hash it); "read" hashes what pread(2) reads from the file, as the route must, into one
// page-aligned 1 MiB buffer per connection: the least that hashing a file and sending it costs.
// Both send as the route does: each sendfile(2) call asks for all that is left, through the
// same socket buffer the route sets for a body of that size.
constexpr std::size_t kLargeBody = 256 << 10;
constexpr int kLargeBodySendBuffer = 1 << 20;

class CeilingSide final : public Side {
 public:
  enum class Hash : std::uint8_t { InMemory, Read };
  CeilingSide(const BlobServer::Blob& blob, std::size_t connections, Hash hash) : blob_(blob), hash_(hash) {
    for (std::size_t i = 0; i < connections; ++i) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
      auto& connection = connections_.emplace_back(std::make_unique<Connection>());
      connection->send = pair[0];
      if (blob.bytes.size() > kLargeBody) {
        (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &kLargeBodySendBuffer, sizeof kLargeBodySendBuffer);
      }
      connection->drain = std::thread([fd = pair[1], size = blob.bytes.size()] {
        const PageBuffer buffer(1 << 16);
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
  }
  ~CeilingSide() override {
    for (auto& connection : connections_) {
      ::close(connection->send);
      connection->drain.join();
    }
  }
  void get_once(std::size_t index) override {
    Connection& connection = *connections_[index];
    const int file = ::open(blob_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) std::abort();
    if (hash_ == Hash::InMemory) {
      benchmark::DoNotOptimize(crypto::sha256(blob_.bytes));
    } else {
      crypto::Sha256 digest;
      for (off_t at = 0;;) {
        const ssize_t n = ::pread(file, connection.hash_buffer.data(), connection.hash_buffer.size(), at);
        if (n < 0) std::abort();
        if (n == 0) break;
        digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(connection.hash_buffer.data()),
                               static_cast<std::size_t>(n)));
        at += n;
      }
      benchmark::DoNotOptimize(digest.finish());
    }
    off_t offset = 0;
    while (offset < static_cast<off_t>(blob_.bytes.size())) {
      const auto left = static_cast<std::size_t>(static_cast<off_t>(blob_.bytes.size()) - offset);
      if (::sendfile(connection.send, file, &offset, left) <= 0) std::abort();
    }
    ::close(file);
    char answer = 0;
    if (!blob_.bytes.empty() && ::read(connection.send, &answer, 1) != 1) std::abort();
  }

 private:
  struct Connection {
    int send = -1;
    std::thread drain;
    PageBuffer hash_buffer{1 << 20};
  };
  const BlobServer::Blob& blob_;
  Hash hash_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Ours against both ceilings, paired: every iteration makes one round of each, in an order
// that turns with the iteration, and each side's elapsed and processor time is summed apart
// (the processor time is the whole process's while that side alone runs: server and client
// threads, or the ceiling's sender and drain; a loaded machine disturbs it far less than the
// elapsed time). Counters, per repetition: each side's milliseconds per round (`*_ms`) and
// processor milliseconds per GET (`*_cpu_ms`), and ours as a share of each ceiling
// (`vs_memory`, `vs_read`: throughput; `cpu_vs_memory`, `cpu_vs_read`: the ceiling's
// processor time over ours). bytes_per_second is all sides' bodies over all the time.
void BM_BlobGetPaired(benchmark::State& state) {
  BlobServer& server = blob_server();
  const auto& blob = server.blobs[static_cast<std::size_t>(state.range(0))];
  const auto connections = static_cast<std::size_t>(state.range(1));
  HttpSide ours(server.server->socket_path(), blob.target, connections);
  CeilingSide memory(blob, connections, CeilingSide::Hash::InMemory);
  CeilingSide read(blob, connections, CeilingSide::Hash::Read);
  const std::array<Side*, 3> sides{&ours, &memory, &read};
  std::array<double, 3> wall{};
  std::array<double, 3> cpu{};
  // RUDED_BENCH_BLOB_SIDE=ours, memory or read runs that side alone, for a profiler.
  const char* only = std::getenv("RUDED_BENCH_BLOB_SIDE");
  const std::array<std::string_view, 3> names{"ours", "memory", "read"};
  const auto runs = [&](std::size_t i) { return only == nullptr || names[i] == only; };
  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (runs(i)) sides[i]->round(connections);  // warm: threads, buffers, page cache
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = (turn + k) % sides.size();
      if (!runs(i)) continue;
      const double cpu_start = process_cpu_ms();
      const double wall_start = wall_ms();
      sides[i]->round(connections);
      wall[i] += wall_ms() - wall_start;
      cpu[i] += process_cpu_ms() - cpu_start;
    }
    ++turn;
  }
  const auto rounds = static_cast<double>(state.iterations());
  const auto gets = rounds * static_cast<double>(connections);
  state.counters["ours_ms"] = wall[0] / rounds;
  state.counters["memory_ms"] = wall[1] / rounds;
  state.counters["read_ms"] = wall[2] / rounds;
  state.counters["ours_cpu_ms"] = cpu[0] / gets;
  state.counters["memory_cpu_ms"] = cpu[1] / gets;
  state.counters["read_cpu_ms"] = cpu[2] / gets;
  state.counters["vs_memory"] = wall[1] / wall[0];
  state.counters["vs_read"] = wall[2] / wall[0];
  state.counters["cpu_vs_memory"] = cpu[1] / cpu[0];
  state.counters["cpu_vs_read"] = cpu[2] / cpu[0];
  state.SetBytesProcessed(static_cast<std::int64_t>(3 * gets * static_cast<double>(blob.bytes.size())));
}

// Debian's nginx serving the same files, beside (not paired): milliseconds per round, and
// the processor time per GET of this process alone (the clients), nginx's own not counted.
void BM_NginxBlobGet(benchmark::State& state) {
  BlobServer& server = blob_server();
  const auto& blob = server.blobs[static_cast<std::size_t>(state.range(0))];
  const auto connections = static_cast<std::size_t>(state.range(1));
  HttpSide nginx(server.root / "nginx" / "nginx.sock", blob.target, connections);
  nginx.round(connections);
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) nginx.round(connections);
  state.counters["client_cpu_ms"] =
      (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations() * connections);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * connections * blob.bytes.size()));
}

// Rounds per repetition: about a second of each side's work at 1 MiB, a few at 64 MiB.
void blob_cases(benchmark::internal::Benchmark* b, int blob, int rounds) {
  b->ArgNames({"blob", "connections"});
  for (const int connections : {1, 8}) b->Args({blob, connections});
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(bench::measured(rounds));
}

BENCHMARK(BM_BlobGetPaired)->Apply([](auto* b) { blob_cases(b, 0, 300); });
BENCHMARK(BM_BlobGetPaired)->Apply([](auto* b) { blob_cases(b, 1, 10); });
BENCHMARK(BM_NginxBlobGet)->Apply([](auto* b) { blob_cases(b, 0, 300); });
BENCHMARK(BM_NginxBlobGet)->Apply([](auto* b) { blob_cases(b, 1, 10); });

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
