// Publisher sharing's start to the first catalogue GET a reader gets, on a private Tor network
// on loopback (shared/tools/tor-testnet), against a bare tor (the same torrc lines) with an
// onion on nginx serving the same catalogue bytes on a Unix socket. The same reader tor, the
// same poll (a GET through a new isolated SOCKS handle every 250 ms, after SIGNAL NEWNYM so
// no descriptor is reused), the same run; each iteration is one start, timed by hand. The
// smoke run measures each once.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/sharing/publisher_sharing.hpp"
#include "app/shell/shell_services.hpp"
#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/network/author_onion_service.hpp"
#include "native/network/onion_identity.hpp"
#include "native/network/tor_control.hpp"
#include "native/network/tor_process.hpp"
#include "native/network/tor_socks_client.hpp"
#include "support/async_run.hpp"
#include "support/http_servers.hpp"
#include "support/published_state.hpp"
#include "support/sandbox.hpp"
#include "support/tor_testnet.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ruded;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassphrase = "correct horse battery";

class NoEvents final : public app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

async::Runtime& runtime() {
  static async::Runtime instance;
  return instance;
}

// The network, a published data directory, its catalogue bytes and the reader's tor, made once.
struct Setting {
  ruded::testing::TempDir dir;
  ruded::testing::SuiteTorNetwork network;
  fs::path data;
  std::string catalog;
  std::unique_ptr<network::TorProcess> reader;
  std::shared_ptr<network::TorSocksClient> client;
  std::string error;
};

Setting& setting() {
  static Setting* made = [] {
    auto* s = new Setting;  // lives as long as the process
    s->network.start();
    if (!s->network.get() || !s->network.get()->error().empty()) {
      s->error = s->network.get() ? s->network.get()->error() : "tor-testnet is not available";
      return s;
    }
    s->data = s->dir.path() / "data";
    fs::create_directories(s->data);
    app::AuthorNetworkState state;
    auto published = ruded::testing::run_sync(
        runtime(), ruded::testing::build_published_state(state, s->data, std::string(kPassphrase),
                                                         {{0xa1, {"Departure", "Harbour"}, 2}}, false,
                                                         clock::current_unix_seconds().value()));
    if (!published) {
      s->error = published.error();
      return s;
    }
    app::contract::ServicePaymentInput payment;
    payment.rail = "free";
    auto prepared = ruded::testing::run_sync(
        runtime(), app::prepare_author_service(s->data, crypto::SecureString(kPassphrase), "Harbour Press", payment));
    if (!prepared) {
      s->error = prepared.error();
      return s;
    }
    author_service::AuthorRequest request;
    request.target = "/v1/catalog";
    auto response = ruded::testing::run_sync(runtime(), prepared->router->handle(request));
    s->catalog = std::string(as_text(*std::get<author_service::SharedBytes>(response.body)));
    network::TorProcessOptions reader;
    reader.state_dir = s->dir.path() / "reader-state";
    reader.cache_dir = s->dir.path() / "reader-cache";
    reader.runtime_dir = s->dir.path();
    reader.socks = true;
    reader.extra_torrc = s->network.get()->include_line();
    auto started = ruded::testing::run_sync(runtime(), network::TorProcess::start(runtime().executor(), reader));
    if (!started) {
      s->error = started.error().display();
      return s;
    }
    s->reader = std::move(*started);
    (void)ruded::testing::run_sync(runtime(),
                                   network::wait_for_bootstrap(s->reader->control(), "Tor bootstrap timed out", 120s));
    s->client = std::make_shared<network::TorSocksClient>(runtime().executor(), s->reader->socks_socket());
    return s;
  }();
  return *made;
}

async::awaitable<bool> catalog_answered(std::shared_ptr<network::TorClient> client, std::string host) {
  auto stream = co_await client->connect(host, 80);
  if (!stream) co_return false;
  const std::string request = "GET /v1/catalog HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (!co_await (*stream)->write_all(to_bytes(request))) co_return false;
  std::array<std::uint8_t, 16> head{};
  auto n = co_await (*stream)->read_some(head);
  co_return n&&* n >= 12 && std::string_view(reinterpret_cast<const char*>(head.data()), 12) == "HTTP/1.1 200";
}

// Polls until the reader gets the catalogue of `host` (at most 300 s); the time from `since`.
double first_get_seconds(Setting& s, const std::string& host, Clock::time_point since) {
  while (Clock::now() - since < 300s) {
    if (ruded::testing::run_sync(runtime(), catalog_answered(s.client->isolated(), host))) {
      return std::chrono::duration<double>(Clock::now() - since).count();
    }
    std::this_thread::sleep_for(250ms);
  }
  return -1;
}

void forget_descriptors(Setting& s) {
  (void)ruded::testing::run_sync(runtime(), s.reader->control().command("SIGNAL NEWNYM"));
  std::this_thread::sleep_for(1s);
}

// Without the network tool (a machine without shared/), the smoke run passes over the
// benchmark; a measuring run says why it has no figure.
void skip_without_network(benchmark::State& state, Setting& s) {
  if (s.network.get() == nullptr && ruded::bench::smoke_run()) {
    for (auto _ : state) state.SetIterationTime(0);
    return;
  }
  state.SkipWithError(s.error.c_str());
}

void BM_StartAuthorServiceToFirstCatalogGet(benchmark::State& state) {
  Setting& s = setting();
  if (!s.error.empty()) {
    skip_without_network(state, s);
    return;
  }
  NoEvents events;
  for (auto _ : state) {
    forget_descriptors(s);
    app::AuthorNetworkState network;
    app::SharingEnvironment environment;
    environment.executor = runtime().executor();
    environment.data_directory = s.data;
    environment.events = &events;
    environment.runtime_dir = s.dir.path();
    environment.extra_torrc = s.network.get()->include_line();
    app::contract::ServicePaymentInput payment;
    payment.rail = "free";
    const auto since = Clock::now();
    auto summary = ruded::testing::run_sync(
        runtime(), app::start_author_service(network, std::move(environment), crypto::SecureString(kPassphrase),
                                             "Harbour Press", payment, std::nullopt));
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      break;
    }
    const double seconds = first_get_seconds(s, summary->onion_address, since);
    (void)ruded::testing::run_sync(runtime(), app::stop_author_service(network, events));
    if (seconds < 0) {
      state.SkipWithError("no catalogue within 300 s");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_BareTorOnionOnNginxToFirstGet(benchmark::State& state) {
  Setting& s = setting();
  if (!s.error.empty()) {
    skip_without_network(state, s);
    return;
  }
  ruded::testing::TempDir dir;
  fs::create_directories(dir.path() / "www" / "v1");
  ruded::testing::write_file(dir.path() / "www" / "v1" / "catalog", s.catalog);
  ruded::testing::TestNginxOptions options;
  const fs::path socket = dir.path() / "nginx.sock";
  ruded::testing::TestNginx nginx(dir.path(), options, ruded::testing::NginxUnixSocket{socket, 1});
  std::array<std::uint8_t, 32> root{};
  root.fill(0x3c);  // another identity: no descriptor of ours is reused
  auto seed = network::derive_onion_service_identity(crypto::SecretKey32(root).view()).value();
  int run = 0;
  for (auto _ : state) {
    forget_descriptors(s);
    network::TorProcessOptions bare;
    bare.state_dir = dir.path() / ("state-" + std::to_string(run));
    bare.cache_dir = dir.path() / ("cache-" + std::to_string(run++));
    bare.runtime_dir = dir.path();
    bare.extra_torrc = s.network.get()->include_line();
    const auto since = Clock::now();
    auto tor = ruded::testing::run_sync(runtime(), network::TorProcess::start(runtime().executor(), bare));
    if (!tor) {
      state.SkipWithError(tor.error().display().c_str());
      break;
    }
    (void)ruded::testing::run_sync(runtime(),
                                   network::wait_for_bootstrap((*tor)->control(), "Tor bootstrap timed out", 180s));
    auto address = ruded::testing::run_sync(runtime(), network::add_author_onion((*tor)->control(), seed, socket));
    if (!address) {
      state.SkipWithError(address.error().display().c_str());
      break;
    }
    const double seconds = first_get_seconds(s, *address, since);
    ruded::testing::run_sync(runtime(), (*tor)->stop());
    if (seconds < 0) {
      state.SkipWithError("no catalogue within 300 s");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

const int kRuns = ruded::bench::measured(5);
// One start per repetition, so the report has the median and the spread of the runs.
BENCHMARK(BM_StartAuthorServiceToFirstCatalogGet)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTorOnionOnNginxToFirstGet)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->Unit(benchmark::kMillisecond);

}  // namespace
