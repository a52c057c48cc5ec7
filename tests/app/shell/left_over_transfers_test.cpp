// The start-up sweep of what transfers left behind: every kind of left-over file goes, a
// page a saved draft names and every file of another kind stay, and the shell only starts
// once the sweep is done.

#include "app/shell/left_over_transfers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/key_store/memory_key_store.hpp"
#include "app/shell/shell_host.hpp"
#include "app/shell/start_up.hpp"
#include "native/async/runtime.hpp"
#include "native/author/author_draft.hpp"
#include "native/records/json_record.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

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
