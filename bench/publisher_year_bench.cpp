// A year of publishing, lived in minutes on an injected clock: a publisher of 200 chapters
// of 20 pages in 4 comics (each chapter published as its own comic manifest version, as
// publishing them one by one leaves it), then 365 days of one start of sharing a day, a new
// chapter a week published while sharing, a story edit a month (sharing stopped for it) and,
// once a week, a second start the same day. Every step runs the project's own routines
// (prepare_author_service, publish_chapter, update_author_story) over one data directory;
// after each one the catalogue the running service serves is decoded as a reader decodes it
// and must pass check_publisher_catalog at that step's time.
//
// Passes when no step fails, nothing reaches its limit (the 4 MiB catalogue, the 16 MiB vault
// a backup takes), the vault keeps one offer per chapter (and at most the one that expires at
// that very second), and a start that changes nothing grows nothing: a second start the same
// day leaves the catalogue, the vault, the publisher history and the files exactly as they
// were, and a start on a quiet day (nothing published or edited since the last start; the
// offers re-signed) leaves the files, the publisher history and the catalogue apart from its
// offers exactly as they were, the catalogue and the vault differing only by the re-signed
// offers' new bytes. Only the year's chapters and story edits grow them. Prints the figures
// at the end of each month of 30 days:
//
//   ruded_publisher_year_bench --benchmark_filter=/365
//
// The smoke run (the test command) lives the first month, at 20 chapters.
//
// BM_CatalogCapacity measures how many chapters of 20 pages the catalogue holds, with one
// comic and with five, before publishing refuses the next one:
//
//   ruded_publisher_year_bench --benchmark_filter=BM_CatalogCapacity/.*/1000

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/publishing/data_plane_registration.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "app/publishing/story_update.hpp"
#include "app/sharing/author_service_preparation.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/author_service_session.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/async/runtime.hpp"
#include "native/author/catalog_gate.hpp"
#include "native/author/staged_pages.hpp"
#include "native/backup/backup_limits.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/encoding/hex.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "native/files/state_file.hpp"
#include "native/records/canonical.hpp"
#include "native/records/catalog.hpp"
#include "support/async_run.hpp"
#include "support/published_state.hpp"
#include "support/running_service.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ruded;

constexpr std::string_view kPassphrase = "correct horse battery";
constexpr std::string_view kPublisherName = "Harbour Press";
constexpr std::size_t kComics = 4;
constexpr std::size_t kPagesPerChapter = 20;
constexpr std::uint64_t kDay = 86'400;

async::Runtime& runtime() {
  static async::Runtime instance{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  return instance;
}

struct Figures {
  std::uint64_t catalog_bytes = 0;
  std::uint64_t catalog_rest_bytes = 0;  // the catalogue without its chapter offers
  std::size_t catalog_offers = 0;
  std::size_t publisher_manifests = 0;
  std::uint64_t vault_bytes = 0;
  std::size_t files = 0;
};

// A re-signed offer carries a new nonce and signature, whose bytes encode in one or two
// bytes each (32 + 64 at most more), and in the vault a new hash as its key (32 more); its
// version number widens by a byte at 24 and at 256, in the offer and in the vault's count.
constexpr std::uint64_t kResignedOfferCatalogSpread = 96 + 2;
constexpr std::uint64_t kResignedOfferVaultSpread = 128 + 4;

std::size_t regular_files(const fs::path& dir) {
  std::size_t count = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// The publisher's year: its data directory, the managed states the commands share and the
// running service's session.
class Year {
 public:
  Year(std::size_t chapters, std::uint64_t start, std::size_t comic_count = kComics)
      : start_(start), tasks_(runtime().executor()) {
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
    std::vector<ruded::testing::PublishedComicSpec> comics;
    for (std::size_t c = 0; c < comic_count; ++c) {
      ruded::testing::PublishedComicSpec spec;
      spec.id = static_cast<std::uint8_t>(0xa0 + c);
      spec.pages_per_chapter = kPagesPerChapter;
      spec.history = true;
      spec.summary = std::string(600, static_cast<char>('a' + c));
      for (std::size_t i = c; i < chapters; i += comic_count) spec.chapter_titles.push_back("Chapter " + std::to_string(i + 1));
      comics.push_back(std::move(spec));
    }
    auto built = ruded::testing::run_sync(runtime(), ruded::testing::build_published_state(network_, data_, std::string(kPassphrase),
                                                                             std::move(comics), true, start));
    if (!built) error_ = "published state: " + built.error();
    chapters_ = chapters;
  }
  ~Year() { tasks_.close(); }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::size_t chapters() const { return chapters_; }
  void clear_error() { error_.clear(); }

  // One start of sharing at `now`: prepared, then installed as the running service.
  bool start_sharing(std::uint64_t now) {
    auto prepared = ruded::testing::run_sync(
        runtime(), app::prepare_author_service(data_, crypto::SecureString(kPassphrase), std::string(kPublisherName),
                                               ruded::testing::free_payment_input(), fixed(now)));
    if (!prepared) return fail("start of sharing", now, prepared.error());
    auto session = ruded::testing::fake_running_service(runtime().executor(), std::move(prepared->router),
                                                 std::move(prepared->summary), std::string(kPublisherName));
    **network_.service_session.try_lock() = std::move(session);
    return served_catalog_is_valid(now);
  }

  void stop_sharing() { (**network_.service_session.try_lock()).reset(); }

  // A new chapter of 20 pages in comic `comic`, published while sharing runs.
  bool publish_chapter(std::size_t comic, std::uint64_t now) {
    app::commands::PublishChapter::Args request;
    request.passphrase = crypto::SecureString(kPassphrase);
    const Bytes32 comic_id = comic_id_of(comic);
    request.story_id = encoding::hex_encode(comic_id);
    request.comic_title = "Comic " + std::to_string(comic_id[0]);
    request.comic_summary = std::string(600, static_cast<char>('a' + comic));
    request.content_language = "en";
    request.publisher_is_author = true;
    request.chapter_title = "Week " + std::to_string(++published_);
    request.chapter_number = chapters_ + 1;
    request.payment = ruded::testing::free_payment_input();
    for (std::size_t page = 0; page < kPagesPerChapter; ++page) {
      Bytes converted(4'096);
      for (std::size_t i = 0; i < converted.size(); ++i) {
        converted[i] = static_cast<std::uint8_t>(i * 31 + page * 7 + published_ * 131);
      }
      auto file = author::make_staged_page_file(converted.size() * 3, converted);
      if (!file) return fail("staging", now, file.error());
      fs::create_directories(data_ / author::kChapterImportsDir);
      auto written = ruded::testing::run_sync(
          runtime(), files::write_state_file(*author::staged_page_path(data_, file->token), file->contents));
      if (!written) return fail("staging", now, written.error().display());
      request.staged_pages.push_back(file->token);
    }
    app::PublicationContext context{content_, network_, data_plane_, tasks_, app::no_data_plane_registration(), data_};
    context.clock = fixed(now);
    auto published = ruded::testing::run_sync(runtime(), app::publish_chapter(std::move(context), std::move(request)));
    if (!published) return fail("publication", now, published.error());
    ++chapters_;
    return served_catalog_is_valid(now);
  }

  // A story edit: sharing stops for it (the command refuses while it runs).
  bool edit_story(std::size_t comic, std::uint64_t now) {
    stop_sharing();
    app::commands::UpdateAuthorStory::Args update;
    update.passphrase = crypto::SecureString(kPassphrase);
    update.story_id = encoding::hex_encode(comic_id_of(comic));
    update.comic_title = "Comic " + std::to_string(comic_id_of(comic)[0]);
    update.comic_summary = "Edited at " + std::to_string(now) + ". " + std::string(600, 'e');
    update.content_language = "en";
    update.publisher_is_author = true;
    auto edited = ruded::testing::run_sync(
        runtime(),
        app::update_author_story(content_, network_, data_, std::move(update), files::system_file_ops(), fixed(now)));
    if (!edited) return fail("story edit", now, edited.error());
    return true;
  }

  // The vault's stored chapter offers (it is opened: a key derivation).
  std::size_t vault_offers() {
    auto vault = ruded::testing::run_sync(runtime(), app::open_author_vault(data_, kPassphrase));
    return vault ? vault->payload.offers.size() : 0;
  }

  [[nodiscard]] Figures figures() const {
    Figures f;
    f.catalog_bytes = served_bytes_;
    f.catalog_rest_bytes = served_rest_bytes_;
    f.catalog_offers = served_offers_;
    f.publisher_manifests = regular_files(data_ / "publisher-manifests");
    f.vault_bytes = fs::file_size(data_ / "author.vault");
    f.files = regular_files(data_);
    return f;
  }

  bool fail(std::string_view step, std::uint64_t now, const std::string& text) {
    error_ = std::string(step) + " on day " + std::to_string((now - start_) / kDay) + ": " + text;
    return false;
  }

 private:
  static app::PreparationClock fixed(std::uint64_t now) {
    return [now]() -> std::expected<std::uint64_t, std::string> { return now; };
  }
  static Bytes32 comic_id_of(std::size_t comic) {
    Bytes32 id{};
    id.fill(static_cast<std::uint8_t>(0xa0 + comic));
    return id;
  }

  // What the running service answers GET /v1/catalog with, read as the reader reads it.
  bool served_catalog_is_valid(std::uint64_t now) {
    std::shared_ptr<app::AuthorServiceSession> session = **network_.service_session.try_lock();
    if (!session) return fail("catalogue", now, "sharing is not running");
    const author_service::AuthorRequest get{.method = author_service::Method::Get, .target = "/v1/catalog", .body = {}};
    auto response = ruded::testing::run_sync(runtime(), author_service::forward_to_current_router(session->router_slot, get));
    const auto* body = std::get_if<author_service::SharedBytes>(&response.body);
    if (response.status != 200 || !body || !*body) {
      return fail("catalogue", now, "status " + std::to_string(response.status));
    }
    auto catalog = records::from_canonical_cbor<records::PublisherCatalog>(**body);
    if (!catalog) return fail("reader decode", now, catalog.error().display());
    if (auto valid = exchange::check_publisher_catalog(*catalog, now); !valid) {
      return fail("reader check", now, valid.error().display());
    }
    served_bytes_ = (*body)->size();
    served_offers_ = catalog->offers.size();
    catalog->offers.clear();
    served_rest_bytes_ = records::to_canonical_cbor(*catalog).value().size();
    return true;
  }

  ruded::testing::TempDir dir_;
  fs::path data_;
  std::uint64_t start_;
  app::AuthorNetworkState network_;
  app::ContentStorageState content_;
  app::DataPlaneState data_plane_;
  app::BackgroundTasks tasks_;
  std::size_t chapters_ = 0;
  std::size_t published_ = 0;
  std::uint64_t served_bytes_ = 0;
  std::uint64_t served_rest_bytes_ = 0;
  std::size_t served_offers_ = 0;
  std::string error_;
};

void print_month(int month, const Figures& f, std::size_t chapters, std::size_t vault_offers) {
  std::printf(
      "month %2d: %3zu chapters, catalogue %9llu bytes, %zu publisher manifest(s), vault %8llu bytes (%zu offers), "
      "%5zu files\n",
      month, chapters, static_cast<unsigned long long>(f.catalog_bytes), f.publisher_manifests,
      static_cast<unsigned long long>(f.vault_bytes), vault_offers, f.files);
  std::fflush(stdout);
}

// Arguments: chapters at the start, days lived.
void BM_PublisherYear(benchmark::State& state) {
  const auto chapters = static_cast<std::size_t>(state.range(0));
  const auto days = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t start = clock::current_unix_seconds().value();
    Year year(chapters, start);
    state.ResumeTiming();
    if (!year.error().empty()) return state.SkipWithError(year.error().c_str());
    std::string broken;
    const auto check = [&](bool held, std::string text) {
      if (!held && broken.empty()) broken = std::move(text);
    };
    Figures baseline{};  // the first start after the last change
    bool changed = true;  // a publication or story edit since the last start
    std::uint64_t quiet_catalog_growth = 0;
    std::uint64_t quiet_vault_growth = 0;
    for (int day = 0; day < days && broken.empty(); ++day) {
      // The hour of the start drifts, as a person's does: a start less than a day after the
      // last finds the offers valid, the next one re-signs them.
      const std::uint64_t morning = start + static_cast<std::uint64_t>(day) * kDay + 3'600 +
                                    static_cast<std::uint64_t>(day % 3) * 600;
      const std::string on_day = " on day " + std::to_string(day);
      if (day % 30 == 15) {
        if (!year.edit_story(static_cast<std::size_t>(day / 30) % kComics, morning - 600)) break;
        changed = true;
      }
      if (!year.start_sharing(morning)) break;
      const Figures started = year.figures();
      check(started.catalog_offers == year.chapters(), "a chapter without its offer" + on_day);
      if (changed) {
        baseline = started;
        changed = false;
      } else {
        // Only offers were re-signed: nothing else may differ, and they only by their bytes.
        const std::uint64_t offers = year.chapters();
        check(started.files == baseline.files, "a quiet start added files" + on_day);
        check(started.publisher_manifests == baseline.publisher_manifests,
              "a quiet start added a publisher manifest" + on_day);
        check(started.catalog_rest_bytes == baseline.catalog_rest_bytes,
              "a quiet start changed the catalogue beyond its offers" + on_day);
        check(started.catalog_bytes <= baseline.catalog_bytes + offers * kResignedOfferCatalogSpread,
              "a quiet start grew the catalogue" + on_day);
        check(started.vault_bytes <= baseline.vault_bytes + offers * kResignedOfferVaultSpread,
              "a quiet start grew the vault" + on_day);
        quiet_catalog_growth = std::max(quiet_catalog_growth, started.catalog_bytes -
                                                                  std::min(started.catalog_bytes, baseline.catalog_bytes));
        quiet_vault_growth =
            std::max(quiet_vault_growth, started.vault_bytes - std::min(started.vault_bytes, baseline.vault_bytes));
      }
      if (day % 7 == 2) {
        // Minutes later, every offer still valid: nothing may change at all.
        if (!year.start_sharing(morning + 300)) break;
        const Figures again = year.figures();
        check(again.catalog_bytes == started.catalog_bytes && again.vault_bytes == started.vault_bytes &&
                  again.files == started.files && again.publisher_manifests == started.publisher_manifests,
              "a second start the same day changed something" + on_day);
      }
      if (day % 7 == 6) {
        if (!year.publish_chapter(static_cast<std::size_t>(day / 7) % kComics, morning + 36'000)) break;
        changed = true;
      }
      const Figures evening = year.figures();
      check(evening.catalog_bytes <= records::kCatalogTransportLimit, "the catalogue reached its limit" + on_day);
      check(evening.vault_bytes <= backup::kMaxAuthorVaultBytes, "the vault reached the backup's limit" + on_day);
      if ((day + 1) % 30 == 0 || day + 1 == days) {
        const std::size_t offers = year.vault_offers();
        // Each chapter's current offer, and at most yesterday's, expiring at this very second.
        check(offers >= year.chapters() && offers <= 2 * year.chapters(), "the vault's offers" + on_day);
        print_month((day + 30) / 30, evening, year.chapters(), offers);
      }
    }
    if (!year.error().empty()) return state.SkipWithError(year.error().c_str());
    if (!broken.empty()) return state.SkipWithError(broken.c_str());
    const Figures end = year.figures();
    state.counters["chapters"] = static_cast<double>(year.chapters());
    state.counters["catalog_KiB"] = static_cast<double>(end.catalog_bytes) / 1024.0;
    state.counters["publisher_manifests"] = static_cast<double>(end.publisher_manifests);
    state.counters["vault_KiB"] = static_cast<double>(end.vault_bytes) / 1024.0;
    state.counters["files"] = static_cast<double>(end.files);
    // The largest excess of a quiet start over the last change's, by the offers' new bytes.
    state.counters["quiet_catalog_excess_B"] = static_cast<double>(quiet_catalog_growth);
    state.counters["quiet_vault_excess_B"] = static_cast<double>(quiet_vault_growth);
  }
}
// The smoke run takes the smallest: a month at 20 chapters, its key derivations the most of it.
BENCHMARK(BM_PublisherYear)
    ->Args({20, 30})
    ->Args({200, 30})
    ->Args({200, 365})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// How many 20-page chapters the catalogue holds: chapters are published one by one, the comics
// in turn, while sharing runs, until publishing refuses the one that would cross the limit.
// Arguments: comics, and the most chapters to publish (the smoke run publishes one).
void BM_CatalogCapacity(benchmark::State& state) {
  const auto comic_count = static_cast<std::size_t>(state.range(0));
  const auto most = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    const std::uint64_t start = clock::current_unix_seconds().value();
    // Each comic starts with one chapter, as a publisher's first comic does.
    Year year(comic_count, start, comic_count);
    if (!year.error().empty()) return state.SkipWithError(year.error().c_str());
    if (!year.start_sharing(start + 60)) return state.SkipWithError(year.error().c_str());
    bool refused = false;
    for (std::size_t n = 0; n < most; ++n) {
      if (year.publish_chapter(n % comic_count, start + 120 + n)) continue;
      // Only the size gate's refusal ends the run cleanly; anything else is a failure.
      if (year.error().find(author::kCatalogTooLarge) == std::string::npos) {
        return state.SkipWithError(year.error().c_str());
      }
      year.clear_error();
      refused = true;
      break;
    }
    const Figures end = year.figures();
    std::printf("%zu comic(s): %zu chapters, catalogue %llu bytes, %s\n", comic_count, year.chapters(),
                static_cast<unsigned long long>(end.catalog_bytes),
                refused ? "the next chapter was refused" : "no refusal yet");
    std::fflush(stdout);
    state.counters["comics"] = static_cast<double>(comic_count);
    state.counters["chapters"] = static_cast<double>(year.chapters());
    state.counters["catalog_KiB"] = static_cast<double>(end.catalog_bytes) / 1024.0;
    state.counters["refused"] = refused ? 1.0 : 0.0;
  }
}
// The smoke run takes the first: one comic, one chapter published.
BENCHMARK(BM_CatalogCapacity)
    ->Args({1, 1})
    ->Args({1, 1'000})
    ->Args({5, 1'000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
