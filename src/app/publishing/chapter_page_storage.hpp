// Where a published chapter's pages can still be read. A publication writes every page blob
// to the local blob directory ("blobs", locator "ruded-author://blobs") and, with hosted
// storage, names the hosted base URL as a further locator; a publisher backup carries the
// signed manifests and never a page blob, so a chapter restored on another device keeps its
// locators and has no local copies.
//
//   kept_only_locally     some page names no locator but the local one: no hosted store
//                         holds it, and a backup leaves it behind
//   locate_chapter_pages  looks each page's blob up in the local directory (one status call
//                         per page; hosted storage is never asked): OnDevice when all are
//                         there, Missing when a page kept only locally is not, else Hosted
//                         (some page is only on hosted storage)
//
// A blob counts as present when anything stands under its name (its bytes are verified when
// read). Failures: the system's text for a status call that fails other than for absence.
// kept_only_locally is pure; locate_chapter_pages is blocking (a file system call per page).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "native/files/file_ops.hpp"
#include "native/records/manifests.hpp"

namespace ruded::app {

enum class ChapterPages : std::uint8_t { OnDevice, Hosted, Missing };

[[nodiscard]] bool kept_only_locally(const records::ChapterManifest& chapter);

// `blob_root` is the local blob directory ("blobs" in the data directory).
[[nodiscard]] std::expected<ChapterPages, std::string> locate_chapter_pages(
    const records::ChapterManifest& chapter, const std::filesystem::path& blob_root,
    files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::app
