// The author's machine under hostile peers at both of its network edges, while well-behaved
// requesters fetch 64 MiB of chunks from the data plane:
//
//   BM_IdleServer   the fetch alone (the anchor: its throughput is what the others keep)
//   BM_QuicStreams  (a) 252 QUIC connections (256 with the fetchers') × 64 streams that send
//                   what their windows allow and never finish, ignoring STOP_SENDING (so
//                   never reset); the fetch starts once the server has stopped all of them
//   BM_OnionHeads   (b) 128 onion streams, each pacing a 16 KiB request head, a short field
//                   at a time, over 60 s, to the author service's HTTP server on its Unix
//                   socket (where tor delivers them)
//   BM_Both         (c) both at once
//   BM_CatalogIdle  a reader's catalogue requests alone, each on a stream of its own (the
//                   anchor of (d))
//   BM_IdleOnion    (d) the same reader while 140 onion streams (more than the 128 stream
//                   permits) never send a byte, each renewed as soon as the server closes it
//   BM_SlowLoris    (e) the QUIC slow-loris beside a reader (its own block below)
//
//   ruded_hostile_peers_bench --benchmark_repetitions=3
//
// Counters: server_above_idle_MiB, the server's peak resident size during the run above its
// resident size before it (the goal: at most 256 MiB in (c)); fetch_MBps, the well-behaved
// throughput (the goal: at least 80 % of BM_IdleServer's); hostile_quic_connections, those
// of (a) the server served. The hostile peers and the fetchers run in two child processes
// forked before any thread, so the figures are the server's alone. The smoke run shrinks everything to a few seconds.
// (d) adds reader_p99_ms and reader_rps, the reader's 99th-percentile request time and its
// requests a second, and their ratios to BM_CatalogIdle's in the same run (the goals: p99 at
// most 2x, requests a second at least 80 %).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.hpp"
#include "native/async/deadline.hpp"
#include "native/async/runtime.hpp"
#include "native/async/task_set.hpp"
#include "native/author_service/author_http_server.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_protocol_router.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/quic_endpoint.hpp"
#include "native/storage/local_blob_store.hpp"
#include "process_memory.hpp"
#include "requester_child.hpp"

namespace ruded::bench {
namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;
using data_plane::QuicRequesterConnection;
using data_plane::SharedBytes;

constexpr std::uint64_t kChunk = 1'048'576;
constexpr std::uint32_t kFetchers = 4;  // well-behaved connections

// The sizes of one run: the measured ones, or the smoke run's.
struct Load {
  std::uint32_t quic_connections = 0;  // hostile, 8 per identity
  std::uint32_t quic_streams = 0;      // per hostile connection
  std::uint32_t onion_streams = 0;
  std::uint32_t head_bytes = 0;
  std::uint32_t pace_ms = 0;  // how long each onion stream takes over its head
  std::uint64_t fetch_bytes = 0;
  std::uint32_t idle_onion_streams = 0;  // silent, renewed when closed
  std::uint32_t catalog_requests = 0;    // the reader's, per reader thread
};

std::uint64_t fetch_bytes() { return measured<std::uint64_t>(64 * kChunk, 4 * kChunk); }
// 256 connections with the fetchers'.
Load quic_load() { return {measured(256u - kFetchers, 8u), measured(64u, 8u), 0, 0, 0, fetch_bytes()}; }
Load onion_load() { return {0, 0, measured(128u, 4u), measured(16'384u, 2'048u), measured(60'000u, 500u), fetch_bytes()}; }
constexpr std::uint32_t kReaderThreads = 4;
std::uint32_t catalog_requests() { return measured(500u, 10u); }
Load catalog_load() { return Load{.catalog_requests = catalog_requests()}; }
Load idle_onion_load() { return Load{.idle_onion_streams = 140, .catalog_requests = catalog_requests()}; }

Load both_loads() {
  Load load = quic_load();
  const Load onion = onion_load();
  load.onion_streams = onion.onion_streams;
  load.head_bytes = onion.head_bytes;
  load.pace_ms = onion.pace_ms;
  return load;
}

struct Outcome {
  std::uint64_t fetched = 0;
  double fetch_seconds = 0;
  std::uint32_t hostile_connections = 0;  // served: a stream could be opened and sent on
  std::uint32_t catalog_answered = 0;
  double catalog_seconds = 0;
  double catalog_p99_ms = 0;
  std::uint32_t idle_renewals = 0;  // idle streams the server closed and the peer opened again
};

crypto::SecretKey32 secret_of(std::uint32_t n) {
  Bytes32 bytes{};
  bytes.fill(0x5a);
  std::memcpy(bytes.data(), &n, sizeof n);
  return crypto::SecretKey32(bytes);
}

Bytes32 content_root() {
  Bytes32 root{};
  root.fill(0xaa);
  return root;
}

template <class T>
T run_on(async::Runtime& runtime, async::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// ---- the peers (the child process) ------------------------------------------------------------

// 64 MiB (the smoke run: 4 MiB) of 1 MiB chunks over the fetchers' connections, all at once.
std::pair<std::uint64_t, double> fetch(async::Runtime& runtime,
                                       const std::vector<std::shared_ptr<QuicRequesterConnection>>& fetchers,
                                       const Bytes32& blob_id, std::uint64_t bytes) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::uint64_t>> fetches;
  const std::uint64_t chunks = bytes / kChunk;
  for (std::uint64_t k = 0; k < chunks; ++k) {
    const records::FetchChunk request{content_root(), blob_id, bytes, {0, {k * kChunk, (k + 1) * kChunk}}};
    fetches.push_back(boost::asio::co_spawn(runtime.executor(),
                                            fetch_chunk(*fetchers[k % fetchers.size()], request),
                                            boost::asio::use_future));
  }
  std::uint64_t total = 0;
  for (auto& f : fetches) total += f.get();
  return {total, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// A hostile connection's streams, each given more than its window and never finished.
async::awaitable<std::vector<data_plane::DataStream>> open_hostile_streams(QuicRequesterConnection& connection,
                                                                          std::uint32_t count, SharedBytes bytes) {
  std::vector<data_plane::DataStream> streams;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto stream = co_await connection.open_stream();
    if (!stream) break;
    if (!co_await stream->send->write(bytes)) break;
    streams.push_back(std::move(*stream));
  }
  co_return streams;
}

int connect_unix(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Onion streams, each writing one request head of `head_bytes` in short fields, one field
// per write, spread over `pace`; the head's closing empty line never comes.
void pace_heads(const std::filesystem::path& socket_path, const Load& load) {
  std::vector<int> fds;
  for (std::uint32_t i = 0; i < load.onion_streams; ++i) {
    if (const int fd = connect_unix(socket_path); fd >= 0) fds.push_back(fd);
  }
  std::vector<std::string> pieces{"GET /v1/catalog HTTP/1.1\r\nHost: a\r\n"};
  std::size_t length = pieces.front().size();
  for (int n = 0; length + 10 <= load.head_bytes; ++n) {
    char field[16];
    std::snprintf(field, sizeof field, "x%04x: y\r\n", n % 0x10000);
    pieces.emplace_back(field);
    length += pieces.back().size();
  }
  const auto start = std::chrono::steady_clock::now();
  const auto step = std::chrono::milliseconds(load.pace_ms) / pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (const int fd : fds) (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_until(start + step * (i + 1));
  }
  for (const int fd : fds) ::close(fd);
}

// Silent onion streams: `count` of them open at every moment, one opened again as soon as
// the server closes one, until `stop`. Returns how many were opened again.
std::uint32_t hold_idle_streams(const std::filesystem::path& socket_path, std::uint32_t count,
                                const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (const int fd = connect_unix(socket_path); fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  std::uint32_t renewed = 0;
  while (!stop.load()) {
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.revents == 0) continue;
      std::array<char, 64> sink{};
      if (::recv(p.fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) continue;
      ::close(p.fd);
      p.fd = connect_unix(socket_path);
      p.revents = 0;
      if (p.fd < 0) break;
      ++renewed;
    }
    std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
  }
  for (const pollfd& p : fds) ::close(p.fd);
  return renewed;
}

// One catalogue request on a stream of its own, read to the end; its time in seconds, or
// nothing when it was not answered 200.
std::optional<double> catalog_request(const std::filesystem::path& socket_path) {
  static constexpr std::string_view kRequest = "GET /v1/catalog HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_unix(socket_path);
  if (fd < 0) return std::nullopt;
  std::string answer;
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size())) {
    std::array<char, 16'384> chunk{};
    for (;;) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      answer.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200")) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reader: kReaderThreads threads, each sending its requests one after the other.
void read_catalog(const std::filesystem::path& socket_path, const Load& load, Outcome& outcome) {
  std::vector<std::vector<double>> times(kReaderThreads);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kReaderThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < load.catalog_requests; ++i) {
        if (auto took = catalog_request(socket_path)) times[t].push_back(*took);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  outcome.catalog_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (const auto& some : times) all.insert(all.end(), some.begin(), some.end());
  outcome.catalog_answered = static_cast<std::uint32_t>(all.size());
  if (all.empty()) return;
  std::ranges::sort(all);
  const std::size_t at = std::min(all.size() - 1, (all.size() * 99 + 99) / 100 - 1);
  outcome.catalog_p99_ms = all[at] * 1000;
}

struct Server {
  udp::endpoint at;
  Bytes32 id{};
  Bytes32 blob_id{};
  std::array<char, 108> socket_path{};
};

async::awaitable<std::optional<std::shared_ptr<QuicRequesterConnection>>> connect(
    crypto::SecretKey32 secret, udp::endpoint at, Bytes32 id, data_plane::QuicRequesterOptions options) {
  auto made = co_await data_plane::connect_requester(secret, at, id, options);
  if (!made) co_return std::nullopt;
  co_return *made;
}

std::vector<std::shared_ptr<QuicRequesterConnection>> connect_all(async::Runtime& runtime, const Server& server,
                                                                  std::uint32_t count, std::uint32_t first_secret,
                                                                  data_plane::QuicRequesterOptions options) {
  std::vector<std::future<std::optional<std::shared_ptr<QuicRequesterConnection>>>> connecting;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Eight connections an identity, as many as the server serves of one.
    connecting.push_back(boost::asio::co_spawn(
        runtime.executor(), connect(secret_of(first_secret + i / 8), server.at, server.id, options),
        boost::asio::use_future));
  }
  std::vector<std::shared_ptr<QuicRequesterConnection>> connections;
  for (auto& f : connecting) {
    if (auto made = f.get()) connections.push_back(*made);
  }
  return connections;
}

// The hostile child's run: the load put in place, then 'r' to the parent; on its 'e' (the
// fetch is over) the onion streams finish their pacing and everything is closed.
Outcome hostile_run(async::Runtime& runtime, const Server& server, const Load& load, int in, int out) {
  Outcome outcome;
  data_plane::QuicRequesterOptions hostile_options;
  hostile_options.ignore_stop_sending = true;
  // A frame length no request has, then more of it than any window lets through.
  const SharedBytes bytes = std::make_shared<const Bytes>(64 * 1024, 0x42);
  auto hostile = connect_all(runtime, server, load.quic_connections, 0, hostile_options);
  std::vector<std::future<std::vector<data_plane::DataStream>>> opening;
  for (auto& connection : hostile) {
    opening.push_back(boost::asio::co_spawn(runtime.executor(),
                                            open_hostile_streams(*connection, load.quic_streams, bytes),
                                            boost::asio::use_future));
  }
  const std::uint64_t stopped_before = data_plane::ignored_stop_sending_frames();
  std::vector<data_plane::DataStream> held;
  for (auto& f : opening) {
    auto streams = f.get();
    if (!streams.empty()) ++outcome.hostile_connections;
    for (auto& s : streams) held.push_back(std::move(s));
  }
  std::thread pacer;
  if (load.onion_streams > 0) pacer = std::thread([&] { pace_heads(server.socket_path.data(), load); });
  std::atomic<bool> stop_idle{false};
  std::uint32_t renewed = 0;
  std::thread idler;
  if (load.idle_onion_streams > 0) {
    idler = std::thread(
        [&] { renewed = hold_idle_streams(server.socket_path.data(), load.idle_onion_streams, stop_idle); });
  }
  // In place once the server has stopped every stream (refused, or answered as the junk it
  // is): from then on they only hold what they sent.
  const auto settle = std::chrono::steady_clock::now() + 30s;
  while (data_plane::ignored_stop_sending_frames() - stopped_before < held.size() &&
         std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(measured(500ms, 50ms));
  char signal = 'r';
  if (write_all(out, &signal, 1)) (void)read_all(in, &signal, 1);
  if (pacer.joinable()) pacer.join();
  stop_idle.store(true);
  if (idler.joinable()) idler.join();
  outcome.idle_renewals = renewed;
  held.clear();
  for (auto& connection : hostile) run_on(runtime, connection->close());
  return outcome;
}

// The fetchers' run: they connect (the hostile connections leave them the server's last
// free ones) and fetch.
Outcome fetch_run(async::Runtime& runtime, const Server& server, const Load& load) {
  Outcome outcome;
  auto fetchers = connect_all(runtime, server, kFetchers, 1'000'000, {});
  if (fetchers.size() == kFetchers) {
    std::tie(outcome.fetched, outcome.fetch_seconds) = fetch(runtime, fetchers, server.blob_id, load.fetch_bytes);
  }
  if (load.catalog_requests > 0) read_catalog(server.socket_path.data(), load, outcome);
  for (auto& connection : fetchers) run_on(runtime, connection->close());
  return outcome;
}

// A child: one run per command, its outcome sent back. The hostile peers and the fetchers
// run in two children, so that neither slows the other down.
// A child forked with a pipe each way, running `run(in, out)`, which never returns. The
// sibling's ends are closed in the child, or the sibling would never see the end of its input.
struct PipedChild {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};

template <typename Run>
PipedChild fork_piped(const PipedChild* sibling, Run run) {
  std::array<int, 2> to_child{};
  std::array<int, 2> to_parent{};
  if (::pipe(to_child.data()) != 0 || ::pipe(to_parent.data()) != 0) std::abort();
  PipedChild child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    if (sibling != nullptr) {
      ::close(sibling->to);
      ::close(sibling->from);
    }
    run(to_child[0], to_parent[1]);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  child.to = to_child[1];
  child.from = to_parent[0];
  return child;
}

[[noreturn]] void run_peers(bool hostile, int in, int out) {
  std::uint16_t port = 0;
  Server server;
  if (!read_all(in, &port, sizeof port) || !read_all(in, server.id.data(), server.id.size()) ||
      !read_all(in, server.blob_id.data(), server.blob_id.size()) ||
      !read_all(in, server.socket_path.data(), server.socket_path.size())) {
    ::_exit(1);
  }
  server.at = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  {
    async::Runtime runtime(async::RuntimeOptions{4, 2});
    Load load;
    while (read_all(in, &load, sizeof load)) {
      Outcome outcome;
      try {
        outcome = hostile ? hostile_run(runtime, server, load, in, out) : fetch_run(runtime, server, load);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the peers failed: %s\n", e.what());
      }
      if (!write_all(out, &outcome, sizeof outcome)) break;
    }
  }
  ::_exit(0);
}

// ---- the server (this process) ----------------------------------------------------------------

class World {
 public:
  World() {
    root_ = std::filesystem::temp_directory_path() / ("ruded-bench-hostile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "blobs");
    blob_id_ = write_blob();
    // Forked before this process starts any thread.
    hostile_ = Child::fork(true, nullptr);
    fetchers_ = Child::fork(false, &hostile_);

    runtime_ = std::make_unique<async::Runtime>(async::RuntimeOptions{4, 2});
    author_service::raise_open_file_limit();
    context_ = data_plane::data_plane_limits(std::make_shared<storage::LocalBlobStore>(root_ / "blobs"));
    data_plane::QuicEndpointOptions options;
    options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    options.ipv6.reset();
    endpoint_ = data_plane::QuicEndpoint::bind(runtime_->executor(), secret_of(7), options).value();
    run_on(*runtime_, [this]() -> async::awaitable<void> {
      auto authorized = co_await context_.authorized_blobs->lock();
      (*authorized)[content_root()].insert(blob_id_);
    }());
    router_ = data_plane::register_data_protocol(runtime_->executor(), endpoint_, context_);

    author_service::AuthorHttpServerOptions http;
    http.runtime_dir = root_;
    http.app_identifier = "bench";
    http.connection_deadline = measured<std::chrono::steady_clock::duration>(60s, 5s);
    // Behind the onion gate, with its 128 stream permits, as tor's streams are served.
    http.onion_gate = std::make_shared<author_service::OnionStreamGate>();
    http.onion_gate->open(std::make_shared<author_service::OnionRequestStats>());
    auto catalog = std::make_shared<const Bytes>(8'192, 0x7b);
    auto handler = [catalog](const author_service::AuthorRequest& request)
        -> async::awaitable<author_service::AuthorResponse> {
      if (request.target != "/v1/catalog") co_return author_service::AuthorResponse::status_only(404);
      author_service::AuthorResponse response;
      response.status = 200;
      response.content_type = "application/cbor";
      response.body = catalog;
      co_return response;
    };
    http_ = std::move(*author_service::AuthorHttpServer::start(runtime_->executor(), handler, http));

    const std::uint16_t port = endpoint_->local_endpoints().front().port();
    const Bytes32 id = endpoint_->endpoint_id();
    std::array<char, 108> socket_path{};
    std::strncpy(socket_path.data(), http_->socket_path().c_str(), socket_path.size() - 1);
    for (const Child* child : {&hostile_, &fetchers_}) {
      write_all(child->to, &port, sizeof port);
      write_all(child->to, id.data(), id.size());
      write_all(child->to, blob_id_.data(), blob_id_.size());
      write_all(child->to, socket_path.data(), socket_path.size());
    }
    // A first fetch loads and verifies the blob: every run then serves it from memory.
    Outcome warm;
    (void)run(Load{.fetch_bytes = fetch_bytes()}, warm);
  }
  ~World() {
    hostile_.end();
    fetchers_.end();
    run_on(*runtime_, http_->stop());
    (void)run_on(*runtime_, router_->shutdown());
    run_on(*runtime_, endpoint_->close());
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // One run of the peers; the server's peak resident size above its size before, in MiB, or
  // nothing when a child did not answer. The peak can read a little below the size taken just
  // after the reset (the runtime's threads free memory meanwhile): that is no growth, not a failure.
  std::optional<double> run(const Load& load, Outcome& outcome) {
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // the peak resident size starts again from now
    }
    const double idle = status_mib("VmRSS:");
    char signal = 0;
    Outcome hostile;
    if (!write_all(hostile_.to, &load, sizeof load) || !read_all(hostile_.from, &signal, 1) ||
        !write_all(fetchers_.to, &load, sizeof load) || !read_all(fetchers_.from, &outcome, sizeof outcome)) {
      return std::nullopt;
    }
    signal = 'e';
    if (!write_all(hostile_.to, &signal, 1) || !read_all(hostile_.from, &hostile, sizeof hostile)) return std::nullopt;
    outcome.hostile_connections = hostile.hostile_connections;
    outcome.idle_renewals = hostile.idle_renewals;
    return std::max(0.0, status_mib("VmHWM:") - idle);
  }

 private:
  Bytes32 write_blob() {
    const std::uint64_t size = fetch_bytes();
    const std::filesystem::path scratch = root_ / "blob.tmp";
    crypto::Sha256 digest;
    {
      std::ofstream out(scratch, std::ios::binary);
      std::vector<std::uint8_t> chunk(kChunk);
      for (std::uint64_t at = 0; at < size; at += kChunk) {
        for (std::uint64_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>((at + i) * 131);
        digest.update(chunk);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      }
    }
    const Bytes32 id = digest.finish();
    const auto path = storage::blob_file_path(root_ / "blobs", id);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::rename(scratch, path);
    return id;
  }

  struct Child : PipedChild {
    static Child fork(bool hostile, const Child* sibling) {
      return {fork_piped(sibling, [hostile](int in, int out) { run_peers(hostile, in, out); })};
    }
    void end() const {
      ::close(to);
      ::close(from);
      ::waitpid(pid, nullptr, 0);
    }
  };

  std::filesystem::path root_;
  Bytes32 blob_id_{};
  Child hostile_;
  Child fetchers_;
  std::unique_ptr<async::Runtime> runtime_;
  data_plane::DataServerContext context_;
  std::shared_ptr<data_plane::QuicEndpoint> endpoint_;
  std::shared_ptr<data_plane::DataProtocolRouter> router_;
  std::unique_ptr<author_service::AuthorHttpServer> http_;
};

World& world() {
  static World instance;
  return instance;
}

// BM_CatalogIdle's figures, for (d)'s ratios.
struct ReaderFigures {
  double p99_ms = 0;
  double rps = 0;
};
ReaderFigures& catalog_anchor() {
  static ReaderFigures figures;
  return figures;
}

void run_load(benchmark::State& state, const Load& load, bool anchor = false) {
  double above_idle = 0;
  double seconds = 0;
  std::uint64_t fetched = 0;
  double catalog_seconds = 0;
  std::uint64_t answered = 0;
  double p99_ms = 0;
  std::uint64_t renewals = 0;
  Outcome outcome;
  for (auto _ : state) {
    const std::optional<double> peak = world().run(load, outcome);
    const std::uint32_t asked = load.catalog_requests * kReaderThreads;
    if (peak && outcome.catalog_answered < asked) {
      const std::string error = "answered " + std::to_string(outcome.catalog_answered) + " of " +
                                std::to_string(asked) + " catalogue requests";
      state.SkipWithError(error.c_str());
      return;
    }
    if (!peak || outcome.fetched < load.fetch_bytes) {
      const std::string error = !peak ? "the peers failed"
                                         : "received " + std::to_string(outcome.fetched) + " of " +
                                               std::to_string(load.fetch_bytes) + " bytes";
      state.SkipWithError(error.c_str());
      return;
    }
    above_idle = std::max(above_idle, *peak);
    seconds += outcome.fetch_seconds;
    fetched += outcome.fetched;
    catalog_seconds += outcome.catalog_seconds;
    answered += outcome.catalog_answered;
    p99_ms = std::max(p99_ms, outcome.catalog_p99_ms);
    renewals += outcome.idle_renewals;
  }
  state.counters["server_above_idle_MiB"] = above_idle;
  if (load.catalog_requests == 0) {
    state.counters["fetch_MBps"] = static_cast<double>(fetched) / 1e6 / seconds;
    state.counters["hostile_quic_connections"] = outcome.hostile_connections;
    return;
  }
  const double rps = static_cast<double>(answered) / catalog_seconds;
  state.counters["reader_p99_ms"] = p99_ms;
  state.counters["reader_rps"] = rps;
  if (anchor) {
    catalog_anchor() = {p99_ms, rps};
  } else if (catalog_anchor().rps > 0) {
    state.counters["p99_vs_idle"] = p99_ms / catalog_anchor().p99_ms;
    state.counters["rps_vs_idle"] = rps / catalog_anchor().rps;
    state.counters["idle_streams_renewed"] = static_cast<double>(renewals);
  }
}

void BM_IdleServer(benchmark::State& state) { run_load(state, Load{.fetch_bytes = fetch_bytes()}); }
void BM_QuicStreams(benchmark::State& state) { run_load(state, quic_load()); }
void BM_OnionHeads(benchmark::State& state) { run_load(state, onion_load()); }
void BM_Both(benchmark::State& state) { run_load(state, both_loads()); }
void BM_CatalogIdle(benchmark::State& state) { run_load(state, catalog_load(), true); }
void BM_IdleOnion(benchmark::State& state) { run_load(state, idle_onion_load()); }

BENCHMARK(BM_IdleServer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuicStreams)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OnionHeads)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Both)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CatalogIdle)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdleOnion)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- (e) the QUIC slow-loris beside a well-behaved reader --------------------------------------
//
//   BM_SlowLorisIdle  the reader alone (the anchor for (e))
//   BM_SlowLoris      (e) 32 endpoint IDs × 8 connections from the reader's own address, each
//                     opening a new stream every 2 s and sending one byte on each of its
//                     streams every 3 s, never a whole request, reconnecting whenever a
//                     connection ends; the server runs with its real bounds
//
// The reader makes its requests one after another, each a 1 MiB chunk on a new connection,
// from the same address as the attacker (the hardest case: it shares the attacker's share of
// places). Counters: reader_p99_ms (connection and answer), reader_MBps, reader_answered,
// server_above_idle_MiB, attacker_handshakes, gave_way (connections closed to make room).
// The attacker and the reader run in two child processes forked while this process is still
// single-threaded (at start-up), so the server's figures are its own.
namespace slow_loris {

constexpr std::uint32_t kMaxRequests = 256;

struct Job {
  std::uint16_t port = 0;
  Bytes32 server_id{};
  Bytes32 blob_id{};
  std::uint32_t connections = 0;  // attacker: 8 per endpoint ID
  std::uint32_t requests = 0;     // reader
};

struct ReaderReport {
  std::uint32_t answered = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::array<double, kMaxRequests> latency_ms{};
};

struct AttackReport {
  std::uint64_t handshakes = 0;
};

crypto::SecretKey32 loris_secret(std::uint32_t n) {
  Bytes32 bytes{};
  bytes.fill(0x6b);
  std::memcpy(bytes.data(), &n, sizeof n);
  return crypto::SecretKey32(bytes);
}

async::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct Trickle {
  data_plane::DataStream stream;
  std::size_t sent = 0;
};

// One attacker connection slot: connect, open a stream every 2 s and feed every open stream
// a byte every 3 s (a frame header claiming 256 bytes, then filler), start again when the
// connection ends.
async::awaitable<void> loris(const Job& job, std::uint32_t slot, std::atomic<bool>& stop,
                             std::atomic<std::uint64_t>& handshakes) {
  const std::uint32_t identity = slot / 8;
  const udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), job.port);
  using Clock = std::chrono::steady_clock;
  const crypto::SecretKey32 secret = loris_secret(identity);
  const data_plane::QuicRequesterOptions options;
  std::minstd_rand jitter(slot + 1);
  while (!stop.load()) {
    auto connection = co_await data_plane::connect_requester(secret, at, job.server_id, options);
    if (!connection) {
      co_await pause_for(1s);
      continue;
    }
    handshakes.fetch_add(1);
    std::vector<Trickle> streams;
    auto next_stream = Clock::now();
    auto next_byte = Clock::now() + 3s;
    bool alive = true;
    while (alive && !stop.load()) {
      if (Clock::now() >= next_stream) {
        next_stream += 2s;
        auto opened = co_await async::with_deadline((*connection)->open_stream(), 500ms);
        if (opened && !*opened) alive = false;
        if (opened && *opened) streams.push_back(Trickle{std::move(**opened), 0});
      }
      if (Clock::now() >= next_byte) {
        next_byte += 3s;
        std::vector<Trickle> still;
        for (auto& t : streams) {
          const std::uint8_t byte = t.sent == 2 ? 1 : t.sent < 4 ? 0 : 0x42;
          if (co_await t.stream.send->write(std::make_shared<const Bytes>(Bytes(1, byte)))) {
            ++t.sent;
            still.push_back(std::move(t));
          }
        }
        streams = std::move(still);
      }
      const auto wake = std::min(std::min(next_stream, next_byte), Clock::now() + 200ms);
      co_await pause_for(wake - Clock::now());
    }
    streams.clear();
    co_await (*connection)->close();
    // Each slot on its own clock, as independent attacking hosts would be.
    co_await pause_for(500ms + std::chrono::milliseconds(jitter() % 1000));
  }
}

ReaderReport read_chunks(async::Runtime& runtime, const Job& job) {
  ReaderReport report;
  const udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), job.port);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t r = 0; r < job.requests && r < kMaxRequests; ++r) {
    const auto begun = std::chrono::steady_clock::now();
    const std::uint64_t k = r % 4;
    const records::FetchChunk request{content_root(), job.blob_id, 4 * kChunk, {0, {k * kChunk, (k + 1) * kChunk}}};
    const std::uint64_t got = run_on(runtime, [&]() -> async::awaitable<std::uint64_t> {
      const crypto::SecretKey32 secret = loris_secret(1'000'000);
      const data_plane::QuicRequesterOptions options;
      auto connection = co_await data_plane::connect_requester(secret, at, job.server_id, options);
      if (!connection) co_return 0;
      const std::uint64_t received = co_await fetch_chunk(**connection, request);
      co_await (*connection)->close();
      co_return received;
    }());
    report.latency_ms[r] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    if (got > kChunk) {
      ++report.answered;
      report.bytes += kChunk;
    }
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

// A child: jobs until its pipe closes. The attacker runs until its parent writes a byte.
[[noreturn]] void run_child(bool attacker, int in, int out) {
  {
    async::Runtime runtime(async::RuntimeOptions{4, 2});
    Job job;
    while (read_all(in, &job, sizeof job)) {
      if (attacker) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> handshakes{0};
        async::TaskSet tasks(runtime.executor());
        for (std::uint32_t i = 0; i < job.connections; ++i) tasks.spawn(loris(job, i, stop, handshakes));
        char signal = 'r';
        if (!write_all(out, &signal, 1)) break;
        (void)read_all(in, &signal, 1);
        stop.store(true);
        tasks.cancel_all();
        run_on(runtime, tasks.wait_all());
        const AttackReport report{handshakes.load()};
        if (!write_all(out, &report, sizeof report)) break;
      } else {
        const ReaderReport report = read_chunks(runtime, job);
        if (!write_all(out, &report, sizeof report)) break;
      }
    }
  }
  ::_exit(0);
}

using Pipe = PipedChild;

Pipe fork_child(bool attacker, const Pipe* sibling) {
  return fork_piped(sibling, [attacker](int in, int out) { run_child(attacker, in, out); });
}

struct Children {
  Children() : attacker(fork_child(true, nullptr)), reader(fork_child(false, &attacker)) {}
  Pipe attacker;
  Pipe reader;
};
const Children& children() {
  static const Children instance;
  return instance;
}
[[maybe_unused]] const bool forked_at_start_up = (children(), true);

class LorisServer {
 public:
  LorisServer() {
    root_ = std::filesystem::temp_directory_path() / ("ruded-bench-loris-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "blobs");
    runtime_ = std::make_unique<async::Runtime>(async::RuntimeOptions{4, 2});
    author_service::raise_open_file_limit();
    context_ = data_plane::data_plane_limits(std::make_shared<storage::LocalBlobStore>(root_ / "blobs"));
    blob_id_ = write_blob();
    data_plane::QuicEndpointOptions options;
    options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    options.ipv6.reset();
    endpoint_ = data_plane::QuicEndpoint::bind(runtime_->executor(), secret_of(8), options).value();
    run_on(*runtime_, [this]() -> async::awaitable<void> {
      auto authorized = co_await context_.authorized_blobs->lock();
      (*authorized)[content_root()].insert(blob_id_);
    }());
    router_ = data_plane::register_data_protocol(runtime_->executor(), endpoint_, context_);
    ReaderReport warm;
    (void)read(1, warm);  // loads and verifies the blob once
  }
  ~LorisServer() {
    (void)run_on(*runtime_, router_->shutdown());
    run_on(*runtime_, endpoint_->close());
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  [[nodiscard]] Job job() const {
    Job job;
    job.port = endpoint_->local_endpoints().front().port();
    job.server_id = endpoint_->endpoint_id();
    job.blob_id = blob_id_;
    return job;
  }
  bool read(std::uint32_t requests, ReaderReport& report) const {
    Job j = job();
    j.requests = requests;
    return write_all(children().reader.to, &j, sizeof j) && read_all(children().reader.from, &report, sizeof report);
  }
  [[nodiscard]] const data_plane::DataServerContext& context() const { return context_; }

 private:
  Bytes32 write_blob() {
    Bytes blob(4 * kChunk);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 131);
    const Bytes32 id = crypto::sha256(blob);
    const auto path = storage::blob_file_path(root_ / "blobs", id);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    return id;
  }

  std::filesystem::path root_;
  std::unique_ptr<async::Runtime> runtime_;
  data_plane::DataServerContext context_;
  Bytes32 blob_id_{};
  std::shared_ptr<data_plane::QuicEndpoint> endpoint_;
  std::shared_ptr<data_plane::DataProtocolRouter> router_;
};

LorisServer& loris_server() {
  static LorisServer instance;
  return instance;
}

void report(benchmark::State& state, const ReaderReport& reader, std::uint32_t requests, double above_idle) {
  std::vector<double> latencies(reader.latency_ms.begin(), reader.latency_ms.begin() + requests);
  std::sort(latencies.begin(), latencies.end());
  const auto p99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(latencies.size()))) - 1;
  state.counters["reader_p99_ms"] = latencies.empty() ? 0 : latencies[p99];
  state.counters["reader_MBps"] = reader.seconds > 0 ? static_cast<double>(reader.bytes) / 1e6 / reader.seconds : 0;
  state.counters["reader_answered"] = reader.answered;
  state.counters["server_above_idle_MiB"] = above_idle;
}

std::uint32_t reader_requests() { return measured(128u, 8u); }

void BM_SlowLorisIdle(benchmark::State& state) {
  LorisServer& server = loris_server();
  const std::uint32_t requests = reader_requests();
  for (auto _ : state) {
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    const double idle = status_mib("VmRSS:");
    ReaderReport reader;
    if (!server.read(requests, reader)) {
      state.SkipWithError("the reader failed");
      return;
    }
    report(state, reader, requests, std::max(0.0, status_mib("VmHWM:") - idle));
  }
}

void BM_SlowLoris(benchmark::State& state) {
  LorisServer& server = loris_server();
  const std::uint32_t requests = reader_requests();
  const std::uint64_t gave_way_before = server.context().peer_connections->gave_way();
  for (auto _ : state) {
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    const double idle = status_mib("VmRSS:");
    Job attack = server.job();
    attack.connections = measured(256u, 16u);
    char signal = 0;
    if (!write_all(children().attacker.to, &attack, sizeof attack) || !read_all(children().attacker.from, &signal, 1)) {
      state.SkipWithError("the attacker failed");
      return;
    }
    // Every connection in place and trickling into its streams.
    std::this_thread::sleep_for(measured(10s, 2s));
    ReaderReport reader;
    const bool read = server.read(requests, reader);
    const double above_idle = std::max(0.0, status_mib("VmHWM:") - idle);
    AttackReport attacked;
    signal = 'e';
    if (!write_all(children().attacker.to, &signal, 1) ||
        !read_all(children().attacker.from, &attacked, sizeof attacked) || !read) {
      state.SkipWithError("the peers failed");
      return;
    }
    report(state, reader, requests, above_idle);
    state.counters["attacker_handshakes"] = static_cast<double>(attacked.handshakes);
    state.counters["gave_way"] = static_cast<double>(server.context().peer_connections->gave_way() - gave_way_before);
  }
}

BENCHMARK(BM_SlowLorisIdle)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SlowLoris)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace slow_loris
}  // namespace
}  // namespace ruded::bench
