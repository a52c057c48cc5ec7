#include "app/shell/left_over_transfers.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/backup/export_staging.hpp"
#include "app/backup/import_staging.hpp"
#include "app/publishing/chapter_page_import.hpp"
#include "app/publishing/publication_journal.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "native/author/drafts.hpp"
#include "native/author/staged_pages.hpp"
#include "native/backup/namespace_restore.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directory_sweep.hpp"
#include "native/files/transfer_token.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/storage/local_blob_prune.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

bool restore_directory_name(std::string_view name) {
  if (!name.starts_with(backup::kRestoreDirectoryPrefix)) return false;
  const std::string_view numbers = name.substr(backup::kRestoreDirectoryPrefix.size());
  const std::size_t dash = numbers.find('-');
  auto digits = [](std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

// The restore directories of imports that stopped before they changed the live namespace: a
// backup's files unpacked and never moved into place. None while a restore's marker says one
// is under way, and never one that keeps former files (".previous"), which only the import
// or the user may put back.
std::size_t remove_unfinished_restores(const fs::path& data_dir) {
  std::error_code error;
  if (fs::exists(data_dir / backup::kRestoreMarkerFile, error) || error) return 0;
  std::vector<fs::path> unfinished;
  fs::directory_iterator entries(data_dir, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code kind;
    if (!entries->is_directory(kind) || entries->is_symlink(kind)) continue;
    if (!restore_directory_name(entries->path().filename().native())) continue;
    if (fs::exists(entries->path() / backup::kPreviousDirectory, kind) || kind) continue;
    unfinished.push_back(entries->path());
  }
  std::size_t removed = 0;
  for (const fs::path& directory : unfinished) {
    std::error_code failed;
    fs::remove_all(directory, failed);
    removed += failed ? 0 : 1;
  }
  return removed;
}

// Where the state-file writer replaces files directly: the data directory and the namespace's
// object directories (the staging areas are swept with their transfers).
std::vector<fs::path> state_directories(const fs::path& data_dir) {
  return {data_dir,
          data_dir / manifests::kChapterManifestDir,
          data_dir / manifests::kComicManifestDir,
          data_dir / manifests::kPublisherManifestDir,
          data_dir / manifests::kDelegationDir,
          data_dir / manifests::kRevocationDir};
}

}  // namespace

async::awaitable<LeftOverSweep> sweep_left_over_transfers(ContentStorageState& content_storage,
                                                          AuthorNetworkState& author_network, fs::path data_dir) {
  auto publication_lock = co_await content_storage.publication_lock->lock();
  auto operation_lock = co_await author_network.operation_lock.lock();

  // The pages the saved drafts name, in the lower case that names their files; none known
  // when the drafts cannot be read, and then every page stays.
  std::optional<std::set<std::string, std::less<>>> named;
  if (auto drafts = co_await author::load_author_drafts(data_dir)) {
    named.emplace();
    for (const auto& draft : *drafts) {
      for (const std::string& token : draft.staged_pages) {
        if (auto lower = files::normalize_transfer_token(token)) named->insert(std::move(*lower));
      }
    }
  }

  auto sweep = [&]() -> std::expected<LeftOverSweep, std::string> {
    LeftOverSweep swept;
    swept.chapter_imports =
        files::remove_files_named(data_dir / author::kChapterImportsDir, [&](std::string_view name) {
          if (name.ends_with(kSourcePageSuffix) || files::is_temporary_file_name(name)) return true;
          if (!named || !name.ends_with(author::kStagedPageSuffix)) return false;
          return !named->contains(name.substr(0, name.size() - author::kStagedPageSuffix.size()));
        });
    swept.publisher_exports = files::remove_files_named(data_dir / kPublisherExportsDir, [](std::string_view name) {
      return name.ends_with(kStagedExportSuffix) || (name.starts_with('.') && name.ends_with(".tmp")) ||
             files::is_temporary_file_name(name);
    });
    swept.publisher_imports = files::remove_files_named(data_dir / kPublisherImportsDir, [](std::string_view name) {
      return name.ends_with(kStagedImportSuffix) || files::is_temporary_file_name(name);
    });
    swept.orphan_blobs = settle_publication_journal(data_dir);
    swept.blob_temporaries = storage::remove_blob_temporaries_blocking(data_dir / kLocalBlobDir);
    swept.restore_directories = remove_unfinished_restores(data_dir);
    for (const fs::path& directory : state_directories(data_dir)) {
      swept.state_temporaries += files::remove_files_named(directory, files::is_temporary_file_name);
    }
    return swept;
  };
  auto swept = co_await files::run_blocking_io(std::move(sweep));
  co_return swept.value_or(LeftOverSweep{});
}

}  // namespace ruded::app
