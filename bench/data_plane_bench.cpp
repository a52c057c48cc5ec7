// The data plane's throughput on loopback: a cached blob fetched as 1 MiB chunks over 16
// streams of one QUIC connection (1,452-byte datagrams), against curl fetching the same
// bytes from nginx over HTTPS (TLS 1.3, a test CA) and over plain HTTP, in the same run.
//
//   ruded_data_plane_bench --benchmark_repetitions=5
//
// Bytes per second is the figure to compare; the 64 MiB blob shrinks to 4 MiB in the smoke run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_protocol_router.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/quic_endpoint.hpp"
#include "native/data_plane/transport/request_handler.hpp"

namespace ruded::data_plane {
namespace {

// Blob sizes are whole multiples of this, so each range a worker asks for is a full chunk.
constexpr std::uint64_t kChunk = 1'048'576;
// Both the number of workers and the stride between one worker's chunks. A worker finishes one
// stream before it opens the next, so at most 16 are in use at once.
constexpr int kStreams = 16;

std::uint64_t blob_size() { return bench::measured<std::uint64_t>(64 * kChunk, 4 * kChunk); }

// Answers from one blob held in memory, whatever id or limit is passed, and drops what is put. No
// disk read enters the figure.
class MemoryStore final : public storage::BlobStore {
 public:
  explicit MemoryStore(Bytes bytes) : bytes_(std::move(bytes)) {}
  async::awaitable<Result<void>> put(Bytes32, ByteView) override { co_return Result<void>{}; }
  async::awaitable<Result<Bytes>> get_limited(Bytes32, std::uint64_t) override { co_return bytes_; }
  async::awaitable<Result<bool>> contains(Bytes32) override { co_return true; }

 private:
  Bytes bytes_;
};

// Fixed keys keep runs alike. Different fill bytes give the two ends different keys: 7 for the
// server, 9 for the requester.
crypto::SecretKey32 secret_of(std::uint8_t fill) {
  Bytes32 bytes{};
  bytes.fill(fill);
  return crypto::SecretKey32(bytes);
}

// Fetches chunks worker, worker + kStreams, … of the blob, one stream each.
async::awaitable<std::uint64_t> fetch_chunks(QuicRequesterConnection& connection, records::FetchChunk fetch,
                                             int worker) {
  std::uint64_t received = 0;
  std::vector<std::uint8_t> buffer(256 * 1024);
  // With 64 MiB, worker 3 takes chunks 3, 19, 35 and 51. With 4 MiB only workers 0 to 3 have a
  // chunk; worker 4 starts at 4 MiB, which is not below the size, and returns 0.
  for (std::uint64_t start = static_cast<std::uint64_t>(worker) * kChunk; start < fetch.size_bytes;
       start += kStreams * kChunk) {
    // The range is half-open. fetch was passed by value, so each worker changes its own copy.
    fetch.request.range = {start, std::min(start + kChunk, fetch.size_bytes)};
    auto stream = co_await connection.open_stream();
    // Returning 0 drops what this worker had counted, so the caller's total falls below the blob
    // size and the round is reported as failed.
    if (!stream) co_return 0;
    auto request = frame(encode_data_request(Request{fetch}).value()).value();
    (void)co_await stream->send->write(std::make_shared<const Bytes>(std::move(request)));
    stream->send->finish_now();
    for (;;) {
      auto n = co_await stream->recv->read_some(buffer);
      // An error and the end of the stream both stop the loop. A chunk cut short shows up only as
      // a smaller count.
      if (!n || *n == 0) break;
      received += *n;
    }
  }
  co_return received;
}

void BM_QuicCachedChunks(benchmark::State& state) {
  // Declared first and so destroyed last: the endpoint, router and connection below all run on its
  // executor.
  async::Runtime runtime(async::RuntimeOptions{4, 2});
  const std::uint64_t size = blob_size();
  Bytes blob(size);
  // The pattern repeats every 256 bytes, and as 131 is odd, those 256 bytes all differ: 0, 131, 6
  // (262 modulo 256), 137 and so on.
  for (std::uint64_t i = 0; i < size; ++i) blob[i] = static_cast<std::uint8_t>(i * 131);
  const Bytes32 blob_id = crypto::sha256(blob);
  Bytes32 root{};
  root.fill(0xaa);
  auto context = data_plane_limits(std::make_shared<MemoryStore>(blob));
  QuicEndpointOptions options;
  // Port 0 lets the system pick a free port; the requester reads the real one from
  // local_endpoints(). With IPv6 turned off, the front entry is this loopback address.
  options.ipv4 = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  options.ipv6.reset();
  auto endpoint = QuicEndpoint::bind(runtime.executor(), secret_of(7), options).value();
  // The coroutine reaches its captures through the lambda object, so the lambda must be a named
  // variable that outlives the run. A temporary would leave the references dangling.
  auto register_blob = [&]() -> async::awaitable<void> {
    auto authorized = co_await context.authorized_blobs->lock();
    (*authorized)[root].insert(blob_id);
  };
  // Waiting here means the blob is registered under its root before the router is set up and a
  // request can arrive.
  boost::asio::co_spawn(runtime.executor(), register_blob(), boost::asio::use_future).get();
  auto router = register_data_protocol(runtime.executor(), endpoint, context);
  auto connection = boost::asio::co_spawn(
                        runtime.executor(),
                        connect_requester(secret_of(9), endpoint->local_endpoints().front(), endpoint->endpoint_id()),
                        boost::asio::use_future)
                        .get()
                        .value();
  // The range {0, 1} only fills the field; fetch_chunks sets the real range before each request.
  const records::FetchChunk fetch{root, blob_id, size, {0, {0, 1}}};
  // Starts all 16 workers before waiting for any, so their streams overlap. The workers hold a
  // reference to the connection, so it must stay alive until every future has been collected.
  auto fetch_all = [&] {
    std::vector<std::future<std::uint64_t>> workers;
    for (int w = 0; w < kStreams; ++w) {
      workers.push_back(
          boost::asio::co_spawn(runtime.executor(), fetch_chunks(*connection, fetch, w), boost::asio::use_future));
    }
    std::uint64_t total = 0;
    for (auto& w : workers) total += w.get();
    return total;
  };
  fetch_all();  // loads and caches the blob
  for (auto _ : state) {
    const std::uint64_t received = fetch_all();
    if (received < size) state.SkipWithError("a chunk was not received");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // The requester goes first, then the router, then the endpoint beneath it. Each shutdown is
  // waited for while the runtime still has threads to run it.
  connection.reset();
  boost::asio::co_spawn(runtime.executor(), router->shutdown(), boost::asio::use_future).get();
  boost::asio::co_spawn(runtime.executor(), endpoint->close(), boost::asio::use_future).get();
}
// The work happens on the runtime's threads while this one waits, so this thread's CPU time would
// say little; wall time is used for the rate.
BENCHMARK(BM_QuicCachedChunks)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the baseline: curl and nginx -------------------------------------------------------------

// Runs a helper quietly (certtool talks a lot) and returns its exit status.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp wants char* const[], hence the cast. The pointers refer to the strings in argv,
  // which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns an error number instead of setting errno. A helper that could not be
  // started and one ended by a signal both give -1, so 0 means only a normal, successful exit.
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 makes the system choose a port. The acceptor closes on return, which leaves
// the port for nginx to bind.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// nginx serving the blob from a fresh directory, with a self-signed test CA as its certificate.
struct Nginx {
  std::filesystem::path dir;
  std::uint16_t https_port = 0;
  std::uint16_t http_port = 0;
  // Stays 0 until nginx is spawned; the destructor signals and waits only for a positive pid,
  // since kill with 0 would reach the whole process group.
  pid_t pid = 0;

  // Returns true only after nginx has answered a request. On false, the destructor still removes
  // whatever was created.
  bool start(std::uint64_t size) {
    dir = std::filesystem::temp_directory_path() / ("ruded-bench-nginx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "www");
    {
      // The inner scope closes the file, so all its bytes are written out before nginx serves it.
      std::ofstream blob(dir / "www" / "blob", std::ios::binary);
      std::vector<char> bytes(size, 'x');
      blob.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    {
      std::ofstream t(dir / "ca.tmpl");
      t << "cn = 127.0.0.1\nip_address = 127.0.0.1\nexpiration_days = 2\nca\ncert_signing_key\nsigning_key\n"
           "tls_www_server\n";
    }
    const std::string key = (dir / "key.pem").string();
    const std::string cert = (dir / "cert.pem").string();
    if (run({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", key}) != 0) return false;
    if (run({"certtool", "--generate-self-signed", "--load-privkey", key, "--template", (dir / "ca.tmpl").string(),
             "--outfile", cert}) != 0) {
      return false;
    }
    https_port = free_port();
    http_port = free_port();
    const std::string d = dir.string();
    {
      std::ofstream conf(dir / "nginx.conf");
      // Without a daemon or a master process, the spawned pid is the server itself, so one SIGTERM
      // and one waitpid end it. The temporary paths keep nginx's files inside dir.
      conf << "daemon off; master_process off; worker_processes 1; user root; pid " << d << "/nginx.pid;\n"
           << "error_log " << d << "/error.log;\nevents { worker_connections 64; }\n"
           << "http { access_log off; sendfile on; client_body_temp_path " << d << "/t1; proxy_temp_path " << d
           << "/t2; fastcgi_temp_path " << d << "/t3; uwsgi_temp_path " << d << "/t4; scgi_temp_path " << d << "/t5;\n"
           << "  server { listen 127.0.0.1:" << https_port << " ssl; ssl_protocols TLSv1.3; ssl_certificate " << cert
           << "; ssl_certificate_key " << key << "; root " << d << "/www; }\n"
           << "  server { listen 127.0.0.1:" << http_port << "; root " << d << "/www; } }\n";
    }
    std::vector<std::string> argv = {"nginx", "-p", d, "-c", d + "/nginx.conf"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, args.data(), environ) != 0) return false;
    // Up to 200 tries with 20 ms between them, about 4 s of sleeping plus the time curl takes.
    // Each probe fetches the whole blob, so the file has been read once before timing starts.
    for (int i = 0; i < 200; ++i) {
      if (run({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(http_port) + "/blob"}) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // nginx is stopped and reaped before its directory goes. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Nginx is started outside the timed loop, but each iteration launches a new curl, so process
// start, connection and any TLS handshake count towards the time. The QUIC benchmark reuses one
// open connection.
void BM_CurlNginx(benchmark::State& state, bool tls) {
  const std::uint64_t size = blob_size();
  Nginx nginx;
  if (!nginx.start(size)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = tls ? "https://127.0.0.1:" + std::to_string(nginx.https_port) + "/blob"
                              : "http://127.0.0.1:" + std::to_string(nginx.http_port) + "/blob";
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null"};
  if (tls) {
    argv.insert(argv.end(), {"--tlsv1.3", "--cacert", (nginx.dir / "cert.pem").string()});
  }
  argv.push_back(url);
  for (auto _ : state) {
    if (run(argv) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_CurlNginx, https, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CurlNginx, http, false)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ruded::data_plane
