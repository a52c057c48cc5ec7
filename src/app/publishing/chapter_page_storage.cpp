/*
 * Sorts chapters by comparing the locators in the manifest with the files in the blob directory;
 * both public functions rest on the same test of a single page.
 */
#include "app/publishing/chapter_page_storage.hpp"

#include <algorithm>
#include <cerrno>

#include "app/publishing/publish_chapter.hpp"
#include "native/storage/local_blob_store.hpp"

namespace ruded::app {

namespace {

// A page without locators also counts as kept only locally, since all_of is true for an empty
// list.
bool page_kept_only_locally(const records::PageBlobDescriptor& page) {
  return std::ranges::all_of(page.locators, [](const std::string& locator) { return locator == kLocalBlobLocator; });
}

}  // namespace

bool kept_only_locally(const records::ChapterManifest& chapter) {
  return std::ranges::any_of(chapter.pages, page_kept_only_locally);
}

std::expected<ChapterPages, std::string> locate_chapter_pages(const records::ChapterManifest& chapter,
                                                              const std::filesystem::path& blob_root,
                                                              files::FileOps& ops) {
  ChapterPages found = ChapterPages::OnDevice;
  for (const records::PageBlobDescriptor& page : chapter.pages) {
    auto status = ops.status(storage::blob_file_path(blob_root, page.blob_id));
    if (status) continue;
    // A file where the subdirectory should be also means the blob is absent.
    if (!status.error().is_not_found() && status.error().os_error() != ENOTDIR) {
      return std::unexpected(status.error().display());
    }
    // Missing ends the search, as no later page can improve it, while Hosted goes on because a
    // later page may still be Missing. A chapter without pages stays OnDevice.
    if (page_kept_only_locally(page)) return ChapterPages::Missing;
    found = ChapterPages::Hosted;
  }
  return found;
}

}  // namespace ruded::app
