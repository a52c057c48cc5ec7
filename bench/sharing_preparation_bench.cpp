// The author service preparation over a published state of N chapters (five comics, a
// delegation, free offers still valid, so none is re-signed), the catalogue near the 4 MiB
// transport limit at 500 chapters. Each preparation derives two vault keys (the unlock and
// the re-seal; the persister derives only when it saves); BM_Argon2ToolTwice runs Debian's
// argon2 tool twice with the vault's parameters for comparison in the same run. Reports the
// catalogue's size and the process's peak resident memory.
//
// The runtime is the program's own (its default options: the blocking pool is where the
// catalogue's signatures are verified). Every run starts from an empty memory of verified
// signatures, as the first start after the program opens does: the state was signed in this
// process, and later runs would otherwise find every signature of the one before.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "app/sharing/author_service_preparation.hpp"
#include "app/state/author_network_state.hpp"
#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/crypto/verified_signatures.hpp"
#include "process_memory.hpp"
#include "support/async_run.hpp"
#include "support/published_state.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ruded;

constexpr std::string_view kPassphrase = "correct horse battery";
constexpr std::size_t kComics = 5;
constexpr std::size_t kPagesPerChapter = 37;  // 500 chapters: a catalogue just under 4 MiB

struct Published {
  ruded::testing::TempDir dir;
  fs::path data;
};

async::Runtime& runtime() {
  static async::Runtime instance;
  return instance;
}

// One published state per size, made once.
const Published* published(std::size_t chapters, std::string& error) {
  static std::map<std::size_t, std::unique_ptr<Published>> made;
  if (auto found = made.find(chapters); found != made.end()) return found->second.get();
  auto state = std::make_unique<Published>();
  state->data = state->dir.path() / "data";
  fs::create_directories(state->data);
  std::vector<ruded::testing::PublishedComicSpec> comics;
  for (std::size_t c = 0; c < kComics; ++c) {
    ruded::testing::PublishedComicSpec spec;
    spec.id = static_cast<std::uint8_t>(0xa0 + c);
    spec.pages_per_chapter = kPagesPerChapter;
    for (std::size_t i = c; i < chapters; i += kComics) spec.chapter_titles.push_back("Chapter " + std::to_string(i + 1));
    comics.push_back(std::move(spec));
  }
  app::AuthorNetworkState network;
  auto built = ruded::testing::run_sync(runtime(), ruded::testing::build_published_state(network, state->data, std::string(kPassphrase),
                                                                           std::move(comics), true,
                                                                           clock::current_unix_seconds().value()));
  if (!built) {
    error = built.error();
    return nullptr;
  }
  return made.emplace(chapters, std::move(state)).first->second.get();
}

void BM_PrepareAuthorService(benchmark::State& state) {
  std::string error;
  const Published* fixture = published(static_cast<std::size_t>(state.range(0)), error);
  if (!fixture) {
    state.SkipWithError(error.c_str());
    return;
  }
  app::contract::ServicePaymentInput payment;
  payment.rail = "free";
  std::uint64_t catalog_bytes = 0;
  for (auto _ : state) {
    // Each run starts from an empty history, so that each signs and stores a publisher
    // manifest (a preparation that changes nothing would keep the last one).
    state.PauseTiming();
    fs::remove_all(fixture->data / "publisher-manifests");
    crypto::forget_remembered_signatures();
    state.ResumeTiming();
    auto prepared = ruded::testing::run_sync(runtime(), app::prepare_author_service(fixture->data, crypto::SecureString(kPassphrase),
                                                                             "Harbour Press", payment));
    if (!prepared) {
      state.SkipWithError(prepared.error().c_str());
      return;
    }
    catalog_bytes = prepared->router->state().catalog->bytes->size();
  }
  state.counters["catalog_MiB"] = static_cast<double>(catalog_bytes) / (1024.0 * 1024.0);
  state.counters["key_derivations"] = 2;
  state.counters["peak_rss_MiB"] = bench::status_mib("VmHWM:");
}
BENCHMARK(BM_PrepareAuthorService)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::measured(5))
    ->UseRealTime();

// The two derivations of one preparation, by Debian's argon2 tool (64 MiB, 3 passes, 1 lane).
void BM_Argon2ToolTwice(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      if (std::system("printf password | argon2 somesalt01234567 -id -t 3 -m 16 -p 1 -l 32 -r >/dev/null") != 0) {
        state.SkipWithError("argon2 tool failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_Argon2ToolTwice)->Unit(benchmark::kMillisecond)->Iterations(bench::measured(5))->UseRealTime();

}  // namespace
