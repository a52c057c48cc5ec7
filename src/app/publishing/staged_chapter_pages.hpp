// The commands over staged chapter pages (native/author/staged_pages.hpp has the file form):
//
//   stage_chapter_page              converts an import's source image once into the reader
//                                   variant (AVIF, at most 1800 pixels wide, quality 78) and
//                                   stores it as "chapter-imports/<token>.page"; the token
//   load_staged_chapter_page_chunk  at most 512 KiB of a staged page's AVIF image from `offset`
//   discard_staged_chapter_pages    deletes the listed staged pages that no saved draft names
//
// All three hold the publisher operation lock for their whole run; the discard takes the
// publication lock before it. Staging uses its import up: the source file is deleted once
// read, before it is decoded, so a failure after that needs a new import. The conversion
// runs on the blocking pool while the lock is held, so imports and previews wait for it.
//
// The preview cache (AuthorNetworkState::staged_page_cache) keeps the last page read from
// disk under the token text exactly as given, so every chunk after the first of one page
// comes from memory; the same page under another letter case is another entry. Nothing
// else changes it: a cached page stays readable after its file is discarded or changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/files/file_chunk.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::app {

inline constexpr std::string_view kStartSourceImportAgain = "Start the source page import again.";
inline constexpr std::string_view kSourcePageChanged = "The source page changed while it was being imported.";
inline constexpr std::string_view kStagedChunkOffsetInvalid = "The staged page chunk offset is invalid.";

// The one entry of the preview cache.
struct StagedPageCache {
  std::string token;  // as the caller gave it
  Bytes page;         // the AVIF image: the staged file without its size prefix
};

// The source is checked (1 to 52,428,800 bytes, else it is deleted) and read whole, at most
// one byte past the length its metadata gave; `ops` reads and deletes it.
[[nodiscard]] async::awaitable<std::expected<std::string, std::string>> stage_chapter_page(
    AuthorNetworkState& author_network, std::filesystem::path data_dir, std::string import_token,
    files::FileOps& ops = files::system_file_ops());

[[nodiscard]] async::awaitable<std::expected<FileChunk, std::string>> load_staged_chapter_page_chunk(
    AuthorNetworkState& author_network, std::filesystem::path data_dir, std::string token, std::uint64_t offset);

[[nodiscard]] async::awaitable<std::expected<void, std::string>> discard_staged_chapter_pages(
    ContentStorageState& content_storage, AuthorNetworkState& author_network, std::filesystem::path data_dir,
    std::vector<std::string> staged_pages);

}  // namespace ruded::app
