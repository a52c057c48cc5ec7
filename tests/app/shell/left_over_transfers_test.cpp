// The start-up sweep of what transfers left behind: every kind of left-over file goes, a
// page a saved draft names and every file of another kind stay, and the shell only starts
// once the sweep is done.

#include "app/shell/left_over_transfers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/data_plane/prefetch_cache_file.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "app/publishing/publication_journal.hpp"
#include "app/shell/shell_host.hpp"
#include "app/shell/start_up.hpp"
#include "native/async/runtime.hpp"
#include "native/author/author_draft.hpp"
#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/canonical.hpp"
#include "native/records/data_plane.hpp"
#include "native/records/json_record.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"
#include "support/test_publisher.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;

std::string token(char digit) { return std::string(64, digit); }

class LeftOverTransfersTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }

  void put(const fs::path& relative) {
    fs::create_directories((data() / relative).parent_path());
    ruded::testing::write_file(data() / relative, "left over");
  }

  void save_draft_naming(const std::vector<std::string>& pages) {
    author::AuthorDraft draft;
    draft.id = "kept";
    draft.access_rail = "free";
    draft.staged_pages = pages;
    fs::create_directories(data());
    ruded::testing::write_file(data() / "author-drafts.json",
                               records::to_json_text(std::vector<author::AuthorDraft>{draft}));
  }

  std::set<std::string> files() const {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (!entry.is_directory()) found.insert(fs::relative(entry.path(), data()).string());
    }
    return found;
  }

  LeftOverSweep sweep() {
    return ruded::testing::run_sync(runtime_, sweep_left_over_transfers(content_, network_, data()));
  }

  ruded::testing::TempDir dir_;
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  ContentStorageState content_;
  AuthorNetworkState network_;
};

TEST_F(LeftOverTransfersTest, EveryLeftOverGoesAndWhatADraftNamesStays) {
  const std::string named = token('a');
  save_draft_naming({std::string(64, 'A')});  // a draft may name a page in either case
  const std::vector<std::string> gone = {
      "chapter-imports/" + token('b') + ".source",
      "chapter-imports/" + std::string(64, 'C') + ".source",
      "chapter-imports/" + token('d') + ".page",  // no draft names it
      "chapter-imports/." + token('e') + ".page.tmp-41-7",
      "publisher-exports/" + token('1') + ".zarvovault",
      "publisher-exports/." + token('2') + ".tmp",
      "publisher-imports/" + token('3') + ".part",
      "publisher-imports/." + token('4') + ".part.tmp-41-8",
  };
  const std::vector<std::string> kept = {
      "chapter-imports/" + named + ".page",
      "chapter-imports/notes.txt",
      "chapter-imports/nested/" + token('f') + ".source",  // below the directory: not a transfer's
      "publisher-exports/readme",
      "blobs/ab/" + token('a').replace(0, 2, "ab"),
      "author-drafts.json",
      "manifests/" + token('9') + ".cbor",
  };
  for (const auto& path : gone) put(path);
  for (const auto& path : kept) {
    if (path != "author-drafts.json") put(path);
  }
  fs::create_directories(data() / "publisher-imports" / "a.part");  // a directory is never removed

  EXPECT_EQ(sweep(), (LeftOverSweep{.chapter_imports = 4, .publisher_exports = 2, .publisher_imports = 2}));
  std::set<std::string> expected(kept.begin(), kept.end());
  EXPECT_EQ(files(), expected);
  EXPECT_TRUE(fs::is_directory(data() / "publisher-imports" / "a.part"));
  EXPECT_EQ(sweep(), LeftOverSweep{});
}

Bytes32 blob_id(std::uint8_t seed) {
  Bytes32 id{};
  id.fill(seed);
  return id;
}

std::string blob_path(std::uint8_t seed) {
  const std::string hex = encoding::hex_encode(blob_id(seed));
  return "blobs/" + hex.substr(0, 2) + "/" + hex;
}

// What work that stopped half way left (a killed publication's pages, an unfinished restore,
// blob and state-file temporaries) goes; a blob a chapter manifest or the prefetch cache names
// stays, as does every blob no stopped publication wrote and a page a draft names.
TEST_F(LeftOverTransfersTest, WhatStoppedWorkLeftGoesAndWhatIsNamedStays) {
  save_draft_naming({token('a')});
  // A chapter manifest naming blob 0x22, and a cache index naming blob 0x33.
  records::ChapterManifest chapter;
  records::PageBlobDescriptor page;
  page.variant = "original";
  page.media_type = "image/avif";
  page.blob_id = blob_id(0x22);
  chapter.pages.push_back(page);
  const ruded::testing::TestPublisher publisher;
  const auto signed_chapter = ruded::testing::sign_with(publisher.root(), v1::kChapterManifestKind, chapter);
  fs::create_directories(data() / "manifests");
  ruded::testing::write_file(
      data() / "manifests" / manifests::manifest_file_name(ruded::testing::hash_of(signed_chapter)),
      as_text(ruded::testing::canonical_bytes(signed_chapter)));
  records::CacheIndex index;
  records::CacheEntry cached;
  cached.content_root = blob_id(0x44);
  cached.blob_id = blob_id(0x33);
  index.entries[blob_id(0x33)] = cached;
  ruded::testing::write_file(data() / kCacheIndexFileName, as_text(ruded::testing::canonical_bytes(index)));
  // The journal of a publication killed after it stored 0x11, 0x22 and 0x33 (0x55 never was).
  const PublicationJournal journal{.chapter_id = blob_id(0x66),
                                   .blobs = {blob_id(0x11), blob_id(0x22), blob_id(0x33), blob_id(0x55)}};
  ruded::testing::write_file(data() / kPublicationJournalFile, as_text(ruded::testing::canonical_bytes(journal)));

  const std::string temporary_blob = blob_path(0x77) + ".tmp-41-9";
  const std::vector<std::string> gone = {
      blob_path(0x11),
      temporary_blob,
      std::string(kPublicationJournalFile),
      ".author-drafts.json.tmp-41-2",
      ".author.vault.tmp-41-5",
      "manifests/." + token('9') + ".cbor.tmp-41-6",
      ".publisher-restore-41-3/manifests/" + token('8') + ".cbor",
      ".publisher-restore-41-3/author-drafts.json",
  };
  const std::vector<std::string> kept = {
      blob_path(0x22),  // a chapter manifest names it
      blob_path(0x33),  // the prefetch cache lists it
      blob_path(0x99),  // no stopped publication wrote it
      "chapter-imports/" + token('a') + ".page",
      "author-drafts.json",
      std::string(kCacheIndexFileName),
      "manifests/" + manifests::manifest_file_name(ruded::testing::hash_of(signed_chapter)),
      "author.vault.tmp-41-5",  // not a temporary's name
      ".publisher-restore-pending-notes",
  };
  for (const auto& path : gone) {
    if (path != kPublicationJournalFile) put(path);
  }
  for (const auto& path : kept) {
    if (!fs::exists(data() / path)) put(path);
  }

  EXPECT_EQ(sweep(), (LeftOverSweep{
                         .orphan_blobs = 1, .blob_temporaries = 1, .restore_directories = 1, .state_temporaries = 3}));
  std::set<std::string> expected(kept.begin(), kept.end());
  EXPECT_EQ(files(), expected);
  EXPECT_FALSE(fs::exists(data() / ".publisher-restore-41-3"));
  EXPECT_EQ(sweep(), LeftOverSweep{});
}

// A restore that stopped while it moved files (its marker still there), or whose rollback
// kept the former files, leaves them for the import to finish or for the user: they stay.
TEST_F(LeftOverTransfersTest, ARestoreFolderHoldingFormerFilesStays) {
  put(".publisher-restore-41-4/.previous/author.vault");
  put(".publisher-restore-41-5/manifests/" + token('8') + ".cbor");
  put(".publisher-restore.pending");
  EXPECT_EQ(sweep().restore_directories, 0u);
  EXPECT_TRUE(fs::exists(data() / ".publisher-restore-41-5"));
  fs::remove(data() / ".publisher-restore.pending");
  EXPECT_EQ(sweep().restore_directories, 1u);
  EXPECT_TRUE(fs::exists(data() / ".publisher-restore-41-4" / ".previous" / "author.vault"));
  EXPECT_FALSE(fs::exists(data() / ".publisher-restore-41-5"));
}

TEST_F(LeftOverTransfersTest, PagesStayWhenTheDraftsCannotBeRead) {
  put("chapter-imports/" + token('d') + ".page");
  put("chapter-imports/" + token('b') + ".source");
  ruded::testing::write_file(data() / "author-drafts.json", "not drafts");
  EXPECT_EQ(sweep().chapter_imports, 1u);
  EXPECT_TRUE(fs::exists(data() / "chapter-imports" / (token('d') + ".page")));
  // No drafts file at all is no drafts: nothing names the page.
  fs::remove(data() / "author-drafts.json");
  EXPECT_EQ(sweep().chapter_imports, 1u);
}

// The shell starts after the sweep: what it finds in the staging areas is already gone.
class RecordingShell final : public ShellHost {
 public:
  explicit RecordingShell(fs::path watched) : watched_(std::move(watched)) {}
  EventSink& events() override { return events_; }
  SaveDialog& save_dialog() override { return dialog_; }
  std::expected<void, std::string> run(const context::AppContext&, const fs::path&, CommandHandler) override {
    present_at_start = fs::exists(watched_);
    return {};
  }
  bool present_at_start = true;

 private:
  struct NoEvents final : EventSink {
    std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  } events_;
  struct NoDialog final : SaveDialog {
    void choose_save_path(SaveDialogRequest, std::function<void(std::optional<fs::path>)> done) override {
      done(std::nullopt);
    }
  } dialog_;
  fs::path watched_;
};

TEST_F(LeftOverTransfersTest, TheShellStartsOnceTheSweepIsDone) {
  const fs::path left = data() / "publisher-exports" / (token('1') + ".zarvovault");
  put(fs::relative(left, data()));
  RecordingShell shell(left);
  MemoryKeyStore keys;
  EXPECT_EQ(app::run(context::build_context(), shell, keys, data()), 0);
  EXPECT_FALSE(shell.present_at_start);
}

}  // namespace
}  // namespace ruded::app
