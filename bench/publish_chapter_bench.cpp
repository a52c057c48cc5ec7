// publish_chapter of 100 staged pages of 640 KiB (a converted reader page's size) into the
// local blob store, against an anchor in the same run doing the raw work the command cannot
// avoid:
//
//   Anchor   three Argon2id derivations with the vault's parameters (the unlock, the re-open
//            and the seal), and per page two reads of the staged file with SHA-256, one
//            XChaCha20-Poly1305 encryption, the SHA-256 of the blob and one write (fsync,
//            rename)
//   Publish  publish_chapter of a new chapter (each iteration another story, so no shortcut)
//
// A saved draft lists the staged pages, so a publication keeps them for the next one. Each
// reports peak_rss_growth_mib: VmHWM, reset just before the timed loop, less VmRSS then. The
// machine is shared: compare the "_min" aggregates.
//
//   ruded_publish_chapter_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/publishing/data_plane_registration.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/vaults/create_publisher.hpp"
#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "native/author/staged_pages.hpp"
#include "native/crypto/sha256.hpp"
#include "native/crypto/sodium_init.hpp"
#include "native/encoding/hex.hpp"
#include "native/author/author_draft.hpp"
#include "native/records/json_record.hpp"
#include "native/vault/vault.hpp"
#include "process_memory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ruded;

// One text serves as the passphrase that creates the publisher, the passphrase of each publication
// and the password of the anchor's derivations.
constexpr std::string_view kDeviceSecret = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
const int kPages = ruded::bench::measured(100, 2);
const std::size_t kPageBytes = ruded::bench::measured<std::size_t>(655'360, 4'096);

template <class T>
T run(async::Runtime& runtime, async::awaitable<T> task) {
  // The call blocks until the coroutine has finished on the runtime's executor, and rethrows what
  // it threw. Call it from a thread outside the runtime, since a worker waiting here could not
  // help run the task.
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// The bytes go to a sibling ".tmp" file that is synced before the rename, so the final name never
// shows a half-written file. A failed open has no check of its own: the first write, or fsync when
// there are no bytes, fails on the bad descriptor and aborts.
void write_synced(const fs::path& path, ByteView bytes) {
  const fs::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // write() may take fewer bytes than asked, so the loop resumes at the first one not yet written.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
  fs::rename(temporary, path);
}

// The size is taken once, before reading. A file that shrinks meanwhile makes read() return 0 and
// aborts, instead of leaving a zero-filled tail.
Bytes read_whole(const fs::path& path) {
  Bytes bytes(fs::file_size(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// Writing 5 to clear_refs makes Linux lower VmHWM to the current resident size. The stream is
// flushed when it closes on return, so the reset is done before the caller starts its loop.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Publisher {
  fs::path root;
  fs::path data;
  std::vector<std::string> tokens;
};

// Built by the first benchmark to ask and shared by all later calls and repetitions, so the setup
// stays outside the timed loops. The runtime is used only during that first call; later callers
// may pass another one.
const Publisher& the_publisher(async::Runtime& runtime) {
  static const Publisher publisher = [&runtime] {
    (void)crypto::sodium_ready();
    Publisher p;
    const char* tmp = std::getenv("TMPDIR");
    p.root = fs::path(tmp ? tmp : "/tmp") / ("ruded-publish-bench-" + std::to_string(::getpid()));
    p.data = p.root / "data";
    // atexit takes a plain function pointer, so its lambda cannot capture and reaches the path
    // through a static. This copy is constructed before the handler is registered, hence destroyed
    // after it has run; the publisher itself is already gone by then.
    static fs::path cleanup_root;
    cleanup_root = p.root;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(cleanup_root, ignored);
    });
    fs::create_directories(p.data / author::kChapterImportsDir);
    app::AuthorNetworkState network;
    if (!run(runtime, app::create_publisher(network, p.data, crypto::SecureString(kDeviceSecret)))) std::abort();
    Bytes page(kPageBytes);
    author::AuthorDraft draft;
    draft.id = "bench";
    draft.access_rail = "free";
    for (int i = 0; i < kPages; ++i) {
      // The i term sets the pages apart and the b >> 9 term stops the 256-byte cycle of b * 7 from
      // repeating unchanged: page 1 has 13 at byte 0 and 14 at byte 512.
      for (std::size_t b = 0; b < page.size(); ++b) page[b] = static_cast<std::uint8_t>(b * 7 + i * 13 + (b >> 9));
      auto file = author::make_staged_page_file(page.size() * 3, page);
      write_synced(*author::staged_page_path(p.data, file->token), file->contents);
      p.tokens.push_back(file->token);
      draft.staged_pages.push_back(file->token);
    }
    const std::string drafts = records::to_json_text(std::vector<author::AuthorDraft>{draft});
    write_synced(p.data / "author-drafts.json", as_bytes(drafts));
    return p;
  }();
  return publisher;
}

void BM_Anchor(benchmark::State& state) {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  const Publisher& p = the_publisher(runtime);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, crypto_pwhash_argon2id_SALTBYTES> salt{};
  Bytes nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, 9);
  const fs::path out_dir = p.root / "anchor";
  fs::create_directories(out_dir);
  // Taken after the setup, so memory the process already holds is not counted as growth.
  const double rss = ruded::bench::status_mib("VmRSS:");
  reset_peak_rss();
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      if (crypto_pwhash(key.data(), key.size(), kDeviceSecret.data(), kDeviceSecret.size(), salt.data(),
                        vault::kVaultKdfPasses, vault::kVaultKdfMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        std::abort();
      }
    }
    for (const std::string& token : p.tokens) {
      const fs::path path = *author::staged_page_path(p.data, token);
      // This first copy is a temporary, freed before the second read, so the anchor holds one copy
      // of the page at a time, plus its blob.
      benchmark::DoNotOptimize(crypto::sha256(read_whole(path)));
      const Bytes page = read_whole(path);
      benchmark::DoNotOptimize(crypto::sha256(page));
      Bytes blob(page.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
      unsigned long long length = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data(), &length, page.data(), page.size(), nullptr, 0, nullptr,
                                                 nonce.data(), key.data());
      const Bytes32 id = crypto::sha256(blob);
      // Key, nonce and pages repeat, so later iterations produce the same names and replace these
      // files instead of adding more.
      write_synced(out_dir / encoding::hex_encode(id), blob);
    }
  }
  state.counters["peak_rss_growth_mib"] = ruded::bench::status_mib("VmHWM:") - rss;
}
BENCHMARK(BM_Anchor)->Unit(benchmark::kMillisecond)->Iterations(ruded::bench::measured(1));

void BM_Publish(benchmark::State& state) {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  const Publisher& p = the_publisher(runtime);
  app::AuthorNetworkState network;
  app::ContentStorageState content;
  app::DataPlaneState data_plane;
  app::BackgroundTasks tasks(runtime.executor());
  // Static because every repetition enters this function anew against the same data directory:
  // with one iteration each, the second repetition publishes "Bench story 2", where a local
  // counter would restart at 1.
  static int story = 0;
  const double rss = ruded::bench::status_mib("VmRSS:");
  reset_peak_rss();
  for (auto _ : state) {
    // Arguments and context are rebuilt for each iteration because both are moved into the
    // command; the state objects above last for the whole run.
    app::commands::PublishChapter::Args request;
    request.passphrase = crypto::SecureString(kDeviceSecret);
    request.comic_title = "Bench story " + std::to_string(++story);
    request.content_language = "en";
    request.publisher_is_author = true;
    request.chapter_title = "One";
    request.chapter_number = 1;
    request.staged_pages = p.tokens;
    app::PublicationContext context{content, network, data_plane, tasks, app::no_data_plane_registration(), p.data};
    auto published = run(runtime, app::publish_chapter(std::move(context), std::move(request)));
    if (!published) state.SkipWithError(published.error().c_str());
  }
  state.counters["peak_rss_growth_mib"] = ruded::bench::status_mib("VmHWM:") - rss;
  // Closed after the peak is read, so this counts in neither time nor memory, and while the states
  // and the runtime declared above are still alive.
  tasks.close();
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond)->Iterations(ruded::bench::measured(1));

}  // namespace
