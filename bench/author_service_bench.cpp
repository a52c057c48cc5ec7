// Blob GET throughput of the author service over its Unix socket (1 and 8 keep-alive
// connections, 1 MiB and 64 MiB blobs), against the ceiling that the per-GET hash sets:
// SHA-256 of the same bytes in memory plus sendfile(2) of the file into a socket that a
// thread drains, measured in the same run. Figures are bytes per second (bytes_per_second)
// of response bodies; the blob route hashes every file before it sends it.
//
//   ruded_author_service_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/author_service/author_http_server.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/local_blob_store.hpp"

namespace {

using namespace ruded;
using namespace ruded::author_service;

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
  async::Runtime runtime{async::RuntimeOptions{2, 4}};
  std::filesystem::path root;
  AuthorServiceState state;
  std::vector<Blob> blobs;
  std::unique_ptr<AuthorHttpServer> server;
};

BlobServer& blob_server() {
  static BlobServer server;
  return server;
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
    length = std::stoull(head.substr(head.find("content-length: ") + 16));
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

void BM_BlobGet(benchmark::State& state) {
  BlobServer& server = blob_server();
  const auto& blob = server.blobs[static_cast<std::size_t>(state.range(0))];
  const int connections = static_cast<int>(state.range(1));
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(connect_to(server.server->socket_path()));
  std::size_t bytes = 0;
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
  for (const int fd : fds) ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The ceiling: the hash of the bytes and sendfile of the file, per GET and connection.
void BM_HashAndSendfileCeiling(benchmark::State& state) {
  BlobServer& server = blob_server();
  const auto& blob = server.blobs[static_cast<std::size_t>(state.range(0))];
  const int connections = static_cast<int>(state.range(1));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int c = 0; c < connections; ++c) {
      workers.emplace_back([&blob] {
        benchmark::DoNotOptimize(crypto::sha256(blob.bytes));
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
        std::thread drain([fd = pair[1]] {
          std::vector<char> buffer(1 << 16);
          while (::read(fd, buffer.data(), buffer.size()) > 0) {
          }
        });
        const int file = ::open(blob.path.c_str(), O_RDONLY | O_CLOEXEC);
        off_t offset = 0;
        while (offset < static_cast<off_t>(blob.bytes.size())) {
          if (::sendfile(pair[0], file, &offset, 65'536) <= 0) break;
        }
        ::close(file);
        ::close(pair[0]);
        drain.join();
        ::close(pair[1]);
      });
    }
    for (auto& worker : workers) worker.join();
    bytes += blob.bytes.size() * static_cast<std::size_t>(connections);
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

}  // namespace
