// Export and import of a 1 GiB publisher namespace (16 staged pages of 64 MiB less 37 bytes,
// 3,000 signed delegations, a drafts file) against the passes the two commands need, timed in
// the same run on the same files:
//
//   ExportBaseline  two SHA-256 reads of every file, one XChaCha20-Poly1305 pass over all of
//                   it in 1 MiB chunks, one write of the result with fsync
//   Export          export_publisher_vault (collection, vault copy, stream, rename)
//   ImportBaseline  a SHA-256 read of the staged file, one XChaCha20-Poly1305 pass, writing
//                   the files with fsync, two SHA-256 reads of them back
//   Import          import_publisher_vault into a fresh data directory (staging not timed)
//   KeyDerivation   one Argon2id derivation of a vault key; the baselines leave these out,
//                   though each command needs three (export: opening the stored vault, the
//                   copy under the recovery key, the stream's key; import: the stream's key,
//                   the vault copy, the seal under the device secret)
//
// Each reports peak_rss_mib: VmHWM, reset just before its timed loop. The machine is shared:
// compare the "_min" aggregates. Needs about 5 GiB free below $TMPDIR (or /tmp).
//
//   ruded_publisher_backup_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/backup/import_staging.hpp"
#include "app/backup/publisher_export.hpp"
#include "app/backup/publisher_import.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/author/author_vault.hpp"
#include "native/crypto/random.hpp"
#include "native/crypto/sha256.hpp"
#include "native/crypto/sodium_init.hpp"
#include "native/encoding/hex.hpp"
#include "native/identity/delegation_signing.hpp"
#include "native/records/canonical.hpp"
#include "native/author/author_draft.hpp"
#include "native/records/json_record.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ruded;

constexpr std::string_view kDeviceSecret = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
const int kPages = ruded::bench::measured(16, 2);
const std::size_t kPageBytes = ruded::bench::measured<std::size_t>(67'108'827, 65'536);
const int kObjects = ruded::bench::measured(3000, 30);
constexpr std::size_t kChunk = 1'048'576;

double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts VmHWM again from the current size, so one case's peak leaves out the namespace
// built before it and the cases run earlier.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

template <class T>
T run(async::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

void write_synced(const fs::path& path, ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::size_t at = 0;
  while (at < bytes.size()) at += static_cast<std::size_t>(::write(fd, bytes.data() + at, bytes.size() - at));
  ::fsync(fd);
  ::close(fd);
}

Bytes32 sha_of_file(const fs::path& path, std::vector<std::uint8_t>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  crypto::Sha256 sha;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    sha.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return sha.finish();
}

struct Namespace {
  fs::path root;
  fs::path source;  // the exporting device's data directory
  std::vector<fs::path> files;
};

// Built once per process.
const Namespace& the_namespace() {
  static const Namespace ns = [] {
    (void)crypto::sodium_ready();
    Namespace n;
    const char* tmp = std::getenv("TMPDIR");
    n.root = fs::path(tmp ? tmp : "/tmp") / ("ruded-backup-bench-" + std::to_string(::getpid()));
    n.source = n.root / "source";
    static fs::path cleanup_root;
    cleanup_root = n.root;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(cleanup_root, ignored);
    });
    fs::create_directories(n.source / "delegations");
    fs::create_directories(n.source / "chapter-imports");
    crypto::SecretKey32 root_secret;
    (void)crypto::random_bytes(root_secret.span());
    auto vault = author::create_author_vault(root_secret, payment::free_rail());
    for (int i = 0; i < kObjects; ++i) {
      auto delegate = crypto::random_bytes32();
      auto d = identity::sign_key_delegation(root_secret.view(), *delegate, {records::Capability::SignChapter}, 1,
                                             2 + static_cast<std::uint64_t>(i));
      const Bytes bytes = records::to_canonical_cbor(*d).value();
      const fs::path path = n.source / "delegations" / (encoding::hex_encode(crypto::sha256(bytes)) + ".cbor");
      write_synced(path, bytes);
      n.files.push_back(path);
    }
    author::AuthorDraft draft;
    draft.id = "bench";
    draft.access_rail = "free";
    Bytes page(kPageBytes);
    for (int p = 0; p < kPages; ++p) {
      page[7] = 1;
      for (std::size_t i = 8; i < page.size(); i += 64) page[i] = static_cast<std::uint8_t>(p * 31 + i / 64);
      const std::string token = encoding::hex_encode(crypto::sha256(page));
      const fs::path path = n.source / "chapter-imports" / (token + ".page");
      write_synced(path, page);
      n.files.push_back(path);
      draft.staged_pages.push_back(token);
    }
    const std::string drafts = records::to_json_text(std::vector<author::AuthorDraft>{draft});
    write_synced(n.source / "author-drafts.json", as_bytes(drafts));
    n.files.push_back(n.source / "author-drafts.json");
    write_synced(n.source / "author.vault", vault::seal_vault(*vault, kDeviceSecret).value());
    return n;
  }();
  return ns;
}

// The export's passes: hash every file twice, encrypt everything once, write it synced.
void BM_ExportBaseline(benchmark::State& state) {
  const Namespace& ns = the_namespace();
  std::vector<std::uint8_t> buffer(131'072);
  Bytes key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, 7);
  Bytes nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, 9);
  Bytes plain(kChunk);
  Bytes sealed(kChunk + 16);
  const fs::path out = ns.root / "baseline.out";
  reset_peak_rss();
  for (auto _ : state) {
    for (const fs::path& f : ns.files) benchmark::DoNotOptimize(sha_of_file(f, buffer));
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t filled = 0;
    auto flush = [&] {
      unsigned long long length = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &length, plain.data(), filled, nullptr, 0, nullptr,
                                                 nonce.data(), key.data());
      benchmark::DoNotOptimize(::write(output, sealed.data(), length));
      filled = 0;
    };
    for (const fs::path& f : ns.files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      crypto::Sha256 sha;
      for (ssize_t n; (n = ::read(fd, plain.data() + filled, kChunk - filled)) > 0;) {
        sha.update(ByteView(plain.data() + filled, static_cast<std::size_t>(n)));
        filled += static_cast<std::size_t>(n);
        if (filled == kChunk) flush();
      }
      ::close(fd);
      benchmark::DoNotOptimize(sha.finish());
    }
    flush();
    ::fsync(output);
    ::close(output);
  }
  fs::remove(out);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_KeyDerivation(benchmark::State& state) {
  (void)crypto::sodium_ready();
  const std::array<std::uint8_t, vault::kVaultSaltBytes> salt{};
  reset_peak_rss();
  for (auto _ : state) {
    auto key = vault::derive_vault_key(kDeviceSecret, salt);
    benchmark::DoNotOptimize(key);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_Export(benchmark::State& state) {
  const Namespace& ns = the_namespace();
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  app::AuthorNetworkState network;
  reset_peak_rss();
  for (auto _ : state) {
    auto exported = run(runtime, app::export_publisher_vault(network, ns.source, crypto::SecureString(kDeviceSecret)));
    if (!exported) {
      state.SkipWithError(exported.error().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(ns.source / "publisher-exports");
    state.ResumeTiming();
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// The staged export every import case reads.
const fs::path& staged_backup(std::string& recovery_key) {
  static std::string key;
  static const fs::path path = [] {
    const Namespace& ns = the_namespace();
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    app::AuthorNetworkState network;
    auto exported = run(runtime, app::export_publisher_vault(network, ns.source, crypto::SecureString(kDeviceSecret)));
    key = std::string(exported->recovery_key.view());
    const fs::path kept = ns.root / "backup.zarvovault";
    fs::rename(ns.source / "publisher-exports" / (exported->export_token + ".zarvovault"), kept);
    return kept;
  }();
  recovery_key = key;
  return path;
}

// The import's passes: hash the staged file, decrypt it once, write the files synced, hash
// them twice.
void BM_ImportBaseline(benchmark::State& state) {
  const Namespace& ns = the_namespace();
  std::string ignored;
  const fs::path& backup = staged_backup(ignored);
  std::vector<std::uint8_t> buffer(131'072);
  Bytes key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, 7);
  Bytes nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, 9);
  Bytes block(kChunk + 16);
  Bytes input(kChunk + 16);
  Bytes plain(kChunk);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  unsigned long long sealed_length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(block.data(), &sealed_length, plain.data(), kChunk, nullptr, 0, nullptr,
                                             nonce.data(), key.data());
  const fs::path out = ns.root / "baseline-import";
  reset_peak_rss();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha_of_file(backup, buffer));
    fs::create_directories(out);
    const int in = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
    // The plaintext runs on across files in 1 MiB chunks, as in the backup: a small file
    // shares its chunk with its neighbours.
    std::uintmax_t total = 0;
    for (const fs::path& f : ns.files) total += fs::file_size(f);
    std::size_t index = 0;
    int fd = -1;
    std::uintmax_t left = 0;
    while (total > 0) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uintmax_t>(total, kChunk));
      // Read aside: a chunk that failed its tag would skip the decryption, half the work.
      benchmark::DoNotOptimize(::read(in, input.data(), chunk + 16));
      unsigned long long length = 0;
      // Every chunk authenticates: the same work as the real decryption.
      benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &length, nullptr, block.data(), sealed_length, nullptr, 0, nonce.data(), key.data()));
      total -= chunk;
      for (std::size_t at = 0; at < chunk;) {
        if (left == 0) {
          if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
          }
          left = fs::file_size(ns.files[index]);
          const fs::path target = out / std::to_string(index++);
          fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uintmax_t>(left, chunk - at));
        benchmark::DoNotOptimize(::write(fd, plain.data() + at, piece));
        at += piece;
        left -= piece;
      }
    }
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    ::close(in);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < ns.files.size(); ++i) {
        benchmark::DoNotOptimize(sha_of_file(out / std::to_string(i), buffer));
      }
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_Import(benchmark::State& state) {
  const Namespace& ns = the_namespace();
  std::string recovery_key;
  const fs::path& backup = staged_backup(recovery_key);
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  const std::string token(64, 'b');
  reset_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = ns.root / "target";
    fs::remove_all(data);
    fs::create_directories(data / app::kPublisherImportsDir);
    fs::copy_file(backup, data / app::kPublisherImportsDir / (token + std::string(app::kStagedImportSuffix)));
    app::MemoryKeyStore keys;
    app::DeviceVault device_vault(false);
    app::AuthorNetworkState network;
    app::ContentStorageState content;
    app::DataPlaneState data_plane;
    state.ResumeTiming();
    auto imported = run(runtime, app::import_publisher_vault(
                                     app::ImportStates{content, network, data_plane, app::no_data_plane_to_stop(),
                                                       app::DeviceStorage{keys, device_vault, data}},
                                     token, crypto::SecureString(recovery_key)));
    if (!imported) {
      state.SkipWithError(imported.error().c_str());
      break;
    }
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(BM_ExportBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ImportBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ComputeStatistics("min", fastest);
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ComputeStatistics("min", fastest);

}  // namespace
