#include "app/publishing/staged_chapter_pages.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/publishing/chapter_page_import.hpp"
#include "native/author/drafts.hpp"
#include "native/author/staged_pages.hpp"
#include "native/encoding/base64.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/files/transfer_limits.hpp"
#include "native/images/page_images.hpp"

namespace ruded::app {

namespace {

namespace fs = std::filesystem;

struct SourcePage {
  std::uint64_t size = 0;
  Bytes bytes;
};

// Reads the import's source whole and deletes it (an empty or oversized one is deleted
// unread). Blocking.
std::expected<SourcePage, std::string> take_source(files::FileOps& ops, const fs::path& path) {
  struct stat info {};
  // A FIFO, device or directory of that name is no import (and a FIFO would block a read).
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(std::string(kStartSourceImportAgain));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0 || size > files::kSourcePageLimitBytes) {
    if (auto removed = files::remove_if_present(ops, path); !removed) {
      return std::unexpected(removed.error().display());
    }
    return std::unexpected(std::string(kSourcePageSizeInvalid));
  }
  auto opened = author::open_staged_page(path);
  if (!opened) return std::unexpected(opened.error().display());
  if (!*opened) return std::unexpected(std::string(kStartSourceImportAgain));
  files::FileCloser closer(ops, **opened);
  // One byte of room tells a file that grew since its length was read.
  Bytes bytes(static_cast<std::size_t>(size) + 1);
  auto got = files::read_up_to(ops, **opened, bytes);
  if (!got) return std::unexpected(got.error().display());
  // From here on the import is used up, whatever follows.
  if (auto removed = files::remove_if_present(ops, path); !removed) return std::unexpected(removed.error().display());
  if (*got != size) return std::unexpected(std::string(kSourcePageChanged));
  bytes.resize(static_cast<std::size_t>(size));
  return SourcePage{size, std::move(bytes)};
}

// Takes the source and converts it into the reader variant's AVIF image, which replaces the
// source's bytes. Blocking (seconds for a full page).
std::expected<SourcePage, std::string> convert_source(files::FileOps& ops, const fs::path& path) {
  static const images::ImageVariant kReader[] = {{"reader", 1800, 78}};
  auto source = take_source(ops, path);
  if (!source) return source;
  auto variants = images::decode_source_page(source->bytes, kReader);
  if (!variants) return std::unexpected(variants.error().display());
  source->bytes = std::move(variants->front().data);
  return source;
}

std::expected<FileChunk, std::string> chunk_of(ByteView page, std::uint64_t offset) {
  if (offset > page.size()) return std::unexpected(std::string(kStagedChunkOffsetInvalid));
  const std::uint64_t end = std::min<std::uint64_t>(page.size(), offset + files::kMaxChunkBytes);
  const ByteView data = page.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset));
  return FileChunk{encoding::base64_encode(data), end, end == page.size()};
}

}  // namespace

async::awaitable<std::expected<std::string, std::string>> stage_chapter_page(AuthorNetworkState& author_network,
                                                                             fs::path data_dir,
                                                                             std::string import_token,
                                                                             files::FileOps& ops) {
  auto publisher_lock = co_await author_network.operation_lock.lock();
  const auto source_path = source_page_path(data_dir, import_token);
  if (!source_path) co_return std::unexpected(std::string(kStartSourceImportAgain));
  auto convert = [&]() {
    auto page = convert_source(ops, *source_path);
    // A conversion's buffers (the decoded page, its YUV planes, the encoder's per-thread
    // state) are freed into the allocator's per-thread arenas, which keep them: page after
    // page the process held tens of MiB per arena. Handing the free pages back keeps it
    // at one conversion's worth.
    ::malloc_trim(0);
    return page;
  };
  auto converted = co_await files::run_blocking_io(std::move(convert));
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  auto staged = author::make_staged_page_file(converted->size, converted->bytes);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  converted->bytes = Bytes();

  auto created = co_await files::create_directories(data_dir / author::kChapterImportsDir);
  if (!created) co_return std::unexpected(created.error().display());
  auto written = co_await files::write_state_file(*author::staged_page_path(data_dir, staged->token), staged->contents);
  if (!written) co_return std::unexpected(written.error().display());
  co_return std::move(staged->token);
}

async::awaitable<std::expected<FileChunk, std::string>> load_staged_chapter_page_chunk(
    AuthorNetworkState& author_network, fs::path data_dir, std::string token, std::uint64_t offset) {
  auto publisher_lock = co_await author_network.operation_lock.lock();
  {
    auto cache = co_await author_network.staged_page_cache.lock();
    if (*cache && (*cache)->token == token) co_return chunk_of((*cache)->page, offset);
  }
  auto loaded = co_await author::load_staged_chapter_page(data_dir, token);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto entry = std::make_shared<StagedPageCache>();
  entry->token = std::move(token);
  entry->page = std::move(loaded->converted_page);
  // The page is cached even when the offset is refused: the next request is likely valid.
  auto chunk = chunk_of(entry->page, offset);
  auto cache = co_await author_network.staged_page_cache.lock();
  *cache = std::move(entry);
  co_return chunk;
}

async::awaitable<std::expected<void, std::string>> discard_staged_chapter_pages(ContentStorageState& content_storage,
                                                                                AuthorNetworkState& author_network,
                                                                                fs::path data_dir,
                                                                                std::vector<std::string> staged_pages) {
  auto publication_lock = co_await content_storage.publication_lock->lock();
  auto publisher_lock = co_await author_network.operation_lock.lock();
  co_return co_await author::discard_staged_chapter_pages(std::move(data_dir), std::move(staged_pages));
}

}  // namespace ruded::app
