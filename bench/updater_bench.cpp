// The updater's download and staged-package check against their anchors, same run, same
// nginx, same directory:
// - Download: download_update of a signed package over TLS from nginx on 127.0.0.1 (hashed
//   and written as it arrives, synced, renamed over the package), against CurlShaSync:
//   `curl -o`, `sha256sum` and `sync` of the same file into the same directory, one after
//   the other (their process starts counted). Download reports how far the work raised the
//   resident memory (work_rss_mib) and the process's peak (peak_rss_mib), which must not grow
//   with the package (10 and 100 MiB).
// - VerifyStaged: verify_staged_installer of the staged package (the page cache holds it),
//   against `sha256sum` of the same file (Sha256sum).
// The machine is shared, so cases repeat and the fastest run is reported as "min_ms" too.
//
//   ruded_updater_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/updater/release_signer.hpp"
#include "app/updater/update_commands.hpp"
#include "app/updater/updater_files.hpp"
#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "process_memory.hpp"
#include "support/async_run.hpp"
#include "support/http_servers.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace testing = ruded::testing;
namespace updater = ruded::app::updater;
using ruded::bench::status_mib;

constexpr std::string_view kHost = "updates.ruded.test";
const std::string kPackagePath = "/releases/native-v1.4.0/ruded-author-1.4.0-amd64.deb";

double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t package_size(const benchmark::State& state) {
  return ruded::bench::measured(static_cast<std::size_t>(state.range(0)) << 20, std::size_t{65'536});
}

// nginx serving one signed release of the given size, and an updater that has checked it.
struct Fixture {
  testing::TempDir dir;
  ruded::app::updater::test::ReleaseSigner signer;
  std::unique_ptr<testing::TestNginx> nginx;
  ruded::async::Runtime runtime;
  ruded::app::UpdaterState state{false};
  updater::UpdaterEnvironment env;
  std::size_t size = 0;
  updater::UpdateArtifact artifact;

  static Fixture& for_size(std::size_t size) {
    static Fixture fixture;
    if (fixture.size != size) fixture.prepare(size);
    return fixture;
  }

  void prepare(std::size_t n) {
    if (!nginx) {
      fs::create_directories(dir.path() / "nginx");
      nginx = std::make_unique<testing::TestNginx>(
          dir.path() / "nginx",
          testing::TestNginxOptions{
              .server_config = "", .http_config = "", .subject_alt_names = "DNS:" + std::string(kHost)});
      env.data_directory = dir.path() / "data";
      env.running_version = "1.0.0";
      env.update_host = std::string(kHost);
      env.release_key_pem = signer.public_pem();
      env.now = []() -> std::expected<std::uint64_t, std::string> { return 1'800'000'000; };
      env.emit = [](std::string_view, std::string) -> std::expected<void, std::string> { return {}; };
      env.http.ca_file = nginx->ca_file();
      env.http.connect_to = std::string(kHost) + ":443:127.0.0.1:" + std::to_string(nginx->port());
    }
    size = n;
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 131 + i / 65'537);
    artifact = {"https://" + std::string(kHost) + kPackagePath,
                ruded::encoding::hex_encode(ruded::crypto::sha256(ruded::as_bytes(bytes))), n, "deb"};
    const std::string manifest =
        nlohmann::json{{"schema", 1},
                       {"role", "author"},
                       {"version", "1.4.0"},
                       {"publishedAt", 1700},
                       {"releaseNotes", "Fixes"},
                       {"rolloutPercentage", 100},
                       {"targets",
                        {{"linux-x86_64-deb",
                          {{"url", artifact.url}, {"sha256", artifact.sha256}, {"size", n}, {"kind", "deb"}}}}}}
            .dump();
    testing::write_file(nginx->root() / "ruded-author-update.json", signer.envelope(manifest));
    fs::create_directories((nginx->root() / kPackagePath.substr(1)).parent_path());
    testing::write_file(nginx->root() / kPackagePath.substr(1), bytes);
    (void)testing::run_sync(runtime, updater::check_for_update(state, env, true));
  }
  [[nodiscard]] fs::path staged() const {
    return updater::updates_dir(env.data_directory) / fs::path(kPackagePath).filename();
  }
};

void BM_Download(benchmark::State& state) {
  Fixture& f = Fixture::for_size(package_size(state));
  std::vector<double> runs;
  double rise = 0;
  double peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const double before = status_mib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const auto done = testing::run_sync(f.runtime, updater::download_update(f.state, f.env));
    runs.push_back(seconds_since(start));
    peak = std::max(peak, status_mib("VmHWM:"));
    rise = std::max(rise, peak - before);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  if (!runs.empty()) state.counters["min_ms"] = fastest(runs) * 1e3;
  state.counters["work_rss_mib"] = rise;
  state.counters["peak_rss_mib"] = peak;
}

void BM_CurlShaSync(benchmark::State& state) {
  Fixture& f = Fixture::for_size(package_size(state));
  const fs::path out = updater::updates_dir(f.env.data_directory) / "curl.part";
  fs::create_directories(out.parent_path());
  const std::string url = "https://" + std::string(kHost) + kPackagePath;
  const std::string connect_to = *f.env.http.connect_to;
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto got = testing::run_process({"curl", "-s", "-f", "--cacert", f.nginx->ca_file().string(), "--connect-to",
                                           connect_to, "-o", out.string(), url});
    const auto summed = testing::run_process({"sha256sum", out.string()});
    const auto synced = testing::run_process({"sync", out.string()});
    runs.push_back(seconds_since(start));
    if (got.exit_code != 0 || summed.exit_code != 0 || synced.exit_code != 0 ||
        !summed.out.starts_with(f.artifact.sha256)) {
      state.SkipWithError("curl, sha256sum or sync failed");
      break;
    }
  }
  fs::remove(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  if (!runs.empty()) state.counters["min_ms"] = fastest(runs) * 1e3;
}

void BM_VerifyStaged(benchmark::State& state) {
  Fixture& f = Fixture::for_size(package_size(state));
  if (!fs::exists(f.staged())) (void)testing::run_sync(f.runtime, updater::download_update(f.state, f.env));
  auto& ops = ruded::files::system_file_ops();
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto verified = testing::run_sync(f.runtime, updater::verify_staged_installer(ops, f.staged(), f.artifact));
    runs.push_back(seconds_since(start));
    if (!verified) {
      state.SkipWithError(verified.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  if (!runs.empty()) state.counters["min_ms"] = fastest(runs) * 1e3;
}

void BM_Sha256sum(benchmark::State& state) {
  Fixture& f = Fixture::for_size(package_size(state));
  if (!fs::exists(f.staged())) (void)testing::run_sync(f.runtime, updater::download_update(f.state, f.env));
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto summed = testing::run_process({"sha256sum", f.staged().string()});
    runs.push_back(seconds_since(start));
    if (summed.exit_code != 0 || !summed.out.starts_with(f.artifact.sha256)) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  if (!runs.empty()) state.counters["min_ms"] = fastest(runs) * 1e3;
}

// Sizes in MiB. Wall-clock time: the work runs on the client's and the blocking pool's threads.
BENCHMARK(BM_Download)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlShaSync)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyStaged)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sum)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
