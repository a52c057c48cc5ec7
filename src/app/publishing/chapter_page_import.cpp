/*
 * Collects a source image on disk, with the import token as the only link between the calls. Begin
 * makes the token and an empty file; the later commands turn the token back into the same path and
 * append to that file or remove it. Each command takes the publisher lock before it touches the
 * disk, and checks any token it was given before using the path.
 */
#include "app/publishing/chapter_page_import.hpp"

#include <utility>

#include "native/author/staged_pages.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/staged_chunk.hpp"
#include "native/files/state_file.hpp"
#include "native/files/transfer_limits.hpp"
#include "native/files/transfer_token.hpp"

namespace ruded::app {

// The token becomes part of a file name, so the commands get their path here and must test for
// nullopt before using it.
std::optional<std::filesystem::path> source_page_path(const std::filesystem::path& data_dir,
                                                      std::string_view import_token) {
  return files::staging_file_path(data_dir / author::kChapterImportsDir, import_token, kSourcePageSuffix);
}

async::awaitable<std::expected<std::string, std::string>> begin_chapter_page_import(AuthorNetworkState& author_network,
                                                                                    std::filesystem::path data_dir) {
  // The guard is named though never read: it has to live until the coroutine ends, and an unnamed
  // one would release the lock at once.
  auto publisher_lock = co_await author_network.operation_lock.lock();
  std::string token = files::new_transfer_token(files::kChapterSourcePageLabel);
  auto created = co_await files::create_directories(data_dir / author::kChapterImportsDir);
  if (!created) co_return std::unexpected(created.error().display());
  const Bytes empty;
  // The directory has to exist before this write. The dereference relies on a fresh token having
  // the form that source_page_path accepts.
  auto written = co_await files::write_state_file(*source_page_path(data_dir, token), empty);
  if (!written) co_return std::unexpected(written.error().display());
  co_return token;
}

async::awaitable<std::expected<std::uint64_t, std::string>> stage_chapter_page_chunk(AuthorNetworkState& author_network,
                                                                                     std::filesystem::path data_dir,
                                                                                     std::string import_token,
                                                                                     commands::ChunkArgument chunk) {
  auto publisher_lock = co_await author_network.operation_lock.lock();
  const auto source = source_page_path(data_dir, import_token);
  if (!source) co_return std::unexpected(std::string(kSourcePageChunkInvalid));
  // The pointer stays valid across the await because `chunk` lives in the coroutine's own frame.
  // Anything that is not Bytes must be the Base64 string below; a further alternative in
  // ChunkArgument would make std::get throw.
  if (const auto* bytes = std::get_if<Bytes>(&chunk)) {
    co_return co_await files::append_staged_bytes(*source, *bytes, kSourcePageChunkInvalid, kSourcePageSizeInvalid,
                                                  files::kSourcePageLimitBytes, files::ChunkSync::None);
  }
  co_return co_await files::append_staged_chunk(*source, std::get<std::string>(chunk), kSourcePageChunkInvalid,
                                                kSourcePageSizeInvalid, files::kSourcePageLimitBytes,
                                                files::ChunkSync::None);
}

// Waits for the lock like the others, so a removal cannot run in the middle of an append to the
// same file.
async::awaitable<std::expected<void, std::string>> discard_chapter_page_import(AuthorNetworkState& author_network,
                                                                               std::filesystem::path data_dir,
                                                                               std::string import_token) {
  auto publisher_lock = co_await author_network.operation_lock.lock();
  const auto source = source_page_path(data_dir, import_token);
  if (!source) co_return std::expected<void, std::string>{};
  auto removed = co_await files::remove_staged_file(*source);
  if (!removed) co_return std::unexpected(removed.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace ruded::app
