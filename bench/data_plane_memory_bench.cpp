// The data server's peak memory under load: 256 streams at once (four requester identities
// with 64 streams each) fetching 1 MiB chunks of four 64 MiB blobs from a local blob store on
// disk. The requesters run in a child process, so the figure is the server's alone.
//
//   ruded_data_plane_memory_bench --benchmark_repetitions=5
//
// server_peak_above_idle_MiB is the figure: the peak resident size during the run above the
// resident size before it (bounded by the cache, the response budget and two blob loads:
// 128 + 128 + 128 MiB, plus 32 MiB of slack). The blobs shrink to 4 MiB in the smoke run.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_protocol_router.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/quic_endpoint.hpp"
#include "native/storage/local_blob_store.hpp"
#include "process_memory.hpp"
#include "requester_child.hpp"

namespace ruded::data_plane {
namespace {

// Blob sizes must be whole multiples of this: write_blob writes only full chunks, and the
// requesters divide the size by it.
constexpr std::uint64_t kChunk = 1'048'576;
constexpr int kIdentities = 4;
// Four identities with 64 streams make 256 fetches, so a round moves 256 MiB whether the blobs are
// 64 MiB or 4 MiB.
constexpr int kStreamsPerIdentity = 64;
constexpr int kBlobs = 4;

std::uint64_t blob_size() { return bench::measured<std::uint64_t>(64 * kChunk, 4 * kChunk); }

// The server uses fill 7 and the requesters 20 to 23, so each connection has a key of its own.
crypto::SecretKey32 secret_of(std::uint8_t fill) {
  Bytes32 bytes{};
  bytes.fill(fill);
  return crypto::SecretKey32(bytes);
}

// The parent authorizes blobs under this root and the child asks for them under it, so both must
// call this rather than keep separate values.
Bytes32 content_root() {
  Bytes32 root{};
  root.fill(0xaa);
  return root;
}

// Writes blob `index` under `root` a chunk at a time (nothing of it stays in memory).
Bytes32 write_blob(const std::filesystem::path& root, int index, std::uint64_t size) {
  // The final path depends on the digest, which is known only after the last chunk, so the blob is
  // written under a scratch name first.
  const std::filesystem::path scratch = root / ("blob-" + std::to_string(index) + ".tmp");
  crypto::Sha256 digest;
  {
    std::ofstream out(scratch, std::ios::binary);
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint64_t at = 0; at < size; at += kChunk) {
      // index * 7 sets the blobs apart: their first bytes are 0, 7, 14 and 21. Equal contents
      // would give equal ids, and the four blobs would become one.
      for (std::uint64_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>((at + i) * 131 + index * 7);
      digest.update(chunk);
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const Bytes32 id = digest.finish();
  const auto path = storage::blob_file_path(root, id);
  std::filesystem::create_directories(path.parent_path());
  // The stream was closed by the scope above, so the file is complete. Scratch and target both lie
  // under root, so this moves the file without reading it back.
  std::filesystem::rename(scratch, path);
  return id;
}

using bench::fetch_chunk;
using bench::read_all;
using bench::write_all;

// In each pair, element 0 is the read end and element 1 the write end.
struct Pipes {
  std::array<int, 2> to_child{-1, -1};
  std::array<int, 2> to_parent{-1, -1};
};

// The child: four requesters; one round of 256 chunk fetches per 'g' from the parent, the
// bytes received sent back.
[[noreturn]] void run_requesters(int in, int out, const std::vector<Bytes32>& blob_ids) {
  std::uint16_t port = 0;
  Bytes32 server_id{};
  // Blocks until the parent has its server up. The order and sizes must match the parent's two
  // writes: the port first, then the id, as raw bytes.
  if (!read_all(in, &port, sizeof port) || !read_all(in, server_id.data(), server_id.size())) ::_exit(1);
  const std::uint64_t size = blob_size();
  {
    async::Runtime runtime(async::RuntimeOptions{4, 2});
    const boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    std::vector<std::shared_ptr<QuicRequesterConnection>> connections;
    for (int i = 0; i < kIdentities; ++i) {
      auto connection =
          boost::asio::co_spawn(runtime.executor(),
                                connect_requester(secret_of(static_cast<std::uint8_t>(20 + i)), server, server_id),
                                boost::asio::use_future)
              .get();
      // Exiting closes the child's pipe ends, so the parent's read or write fails and the run is
      // reported as an error instead of hanging.
      if (!connection) ::_exit(2);
      connections.push_back(*connection);
    }
    char command = 0;
    // Any other byte, or a closed pipe, ends the rounds.
    while (read_all(in, &command, 1) && command == 'g') {
      std::vector<std::future<std::uint64_t>> fetches;
      for (int i = 0; i < kIdentities; ++i) {
        for (int k = 0; k < kStreamsPerIdentity; ++k) {
          const std::uint64_t chunks = size / kChunk;
          // With 64 chunks, each stream of an identity gets its own chunk. With 4, the index
          // wraps: stream 5 fetches chunk 1.
          const std::uint64_t start = (static_cast<std::uint64_t>(k) % chunks) * kChunk;
          // Shifting the blob by the identity spreads the load: identity 1, stream 5 reads blob 2.
          // At 64 MiB the 256 fetches cover every chunk of all four blobs exactly once, so no
          // request repeats another; at 4 MiB each of the 16 chunks is fetched 16 times.
          const records::FetchChunk fetch{
              content_root(), blob_ids[static_cast<std::size_t>((i + k) % kBlobs)], size, {0, {start, start + kChunk}}};
          fetches.push_back(boost::asio::co_spawn(runtime.executor(),
                                                  fetch_chunk(*connections[static_cast<std::size_t>(i)], fetch),
                                                  boost::asio::use_future));
        }
      }
      std::uint64_t total = 0;
      // All fetches were started before the first wait, so they are in flight together.
      for (auto& f : fetches) total += f.get();
      if (!write_all(out, &total, sizeof total)) break;
    }
    for (auto& c : connections) boost::asio::co_spawn(runtime.executor(), c->close(), boost::asio::use_future).get();
    connections.clear();
  }
  ::_exit(0);
}

void BM_ServerPeakMemory(benchmark::State& state) {
  const std::uint64_t size = blob_size();
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("ruded-bench-blobs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::vector<Bytes32> blob_ids;
  // Written before the fork, so the child inherits the ids in its copy of memory and only the port
  // and server id need the pipe.
  for (int b = 0; b < kBlobs; ++b) blob_ids.push_back(write_blob(root, b, size));

  // The child is forked before this process starts any thread.
  Pipes pipes;
  if (::pipe(pipes.to_child.data()) != 0 || ::pipe(pipes.to_parent.data()) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipes.to_child[1]);
    ::close(pipes.to_parent[0]);
    // Does not return: the child leaves through _exit and never goes on into the server code
    // below.
    run_requesters(pipes.to_child[0], pipes.to_parent[1], blob_ids);
  }
  ::close(pipes.to_child[0]);
  ::close(pipes.to_parent[1]);
  // The parent has just closed its copies of the child's ends. Had it kept the write end of
  // to_parent, a dead child would never show as end of file and read_all would block.
  const int to_child = pipes.to_child[1];
  const int from_child = pipes.to_parent[0];
  {
    async::Runtime runtime(async::RuntimeOptions{4, 2});
    auto context = data_plane_limits(std::make_shared<storage::LocalBlobStore>(root));
    QuicEndpointOptions options;
    options.ipv4 = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    options.ipv6.reset();
    auto endpoint = QuicEndpoint::bind(runtime.executor(), secret_of(7), options).value();
    auto register_blobs = [&]() -> async::awaitable<void> {
      auto authorized = co_await context.authorized_blobs->lock();
      for (const auto& id : blob_ids) (*authorized)[content_root()].insert(id);
    };
    // Must finish before the port is sent, since the child connects and requests as soon as it is
    // told to.
    boost::asio::co_spawn(runtime.executor(), register_blobs(), boost::asio::use_future).get();
    auto router = register_data_protocol(runtime.executor(), endpoint, context);
    const std::uint16_t port = endpoint->local_endpoints().front().port();
    const Bytes32 id = endpoint->endpoint_id();
    // Sent only once the router is registered, in the order run_requesters reads them.
    write_all(to_child, &port, sizeof port);
    write_all(to_child, id.data(), id.size());

    double peak_above_idle = 0;
    std::uint64_t received = 0;
    for (auto _ : state) {
      {
        // The scope closes the stream, so the reset reaches the kernel before the idle size is
        // read.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // the peak resident size starts again from now
      }
      const double idle = bench::status_mib("VmRSS:");
      const char go = 'g';
      std::uint64_t round = 0;
      // One byte starts a round, and the reply is its byte total. The read returns only after all
      // 256 fetches have ended, so the peak below covers the whole round.
      if (!write_all(to_child, &go, 1) || !read_all(from_child, &round, sizeof round)) {
        state.SkipWithError("the requesters failed");
        break;
      }
      // An idle size of 40 MiB and a peak of 340 MiB give 300. The largest round is kept.
      peak_above_idle = std::max(peak_above_idle, bench::status_mib("VmHWM:") - idle);
      received += round;
      // The threshold is 256 chunks of 1,048,576 bytes, or 268,435,456 bytes.
      if (round < static_cast<std::uint64_t>(kIdentities * kStreamsPerIdentity) * kChunk) {
        state.SkipWithError("a chunk was not received");
      }
    }
    state.counters["server_peak_above_idle_MiB"] = peak_above_idle;
    state.SetBytesProcessed(static_cast<std::int64_t>(received));
    // Any byte but 'g' makes the child leave its loop, close its connections and exit, which the
    // waitpid below relies on.
    const char quit = 'q';
    write_all(to_child, &quit, 1);
    boost::asio::co_spawn(runtime.executor(), router->shutdown(), boost::asio::use_future).get();
    boost::asio::co_spawn(runtime.executor(), endpoint->close(), boost::asio::use_future).get();
  }
  ::close(to_child);
  ::close(from_child);
  ::waitpid(child, nullptr, 0);
  // The server is down and the child reaped, so the blobs are no longer in use. A failed removal
  // is ignored rather than thrown.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
// One round per run: the context is built anew each time, so the peak includes loading the blobs
// from disk, not just serving them from a filled cache.
BENCHMARK(BM_ServerPeakMemory)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ruded::data_plane
