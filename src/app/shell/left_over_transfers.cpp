#include "app/shell/left_over_transfers.hpp"

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/backup/export_staging.hpp"
#include "app/backup/import_staging.hpp"
#include "app/publishing/chapter_page_import.hpp"
#include "native/author/drafts.hpp"
#include "native/author/staged_pages.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directory_sweep.hpp"
#include "native/files/transfer_token.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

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
    return swept;
  };
  auto swept = co_await files::run_blocking_io(std::move(sweep));
  co_return swept.value_or(LeftOverSweep{});
}

}  // namespace ruded::app
