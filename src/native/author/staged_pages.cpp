#include "native/author/staged_pages.hpp"

// GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
// delete, and then reports the pair as mismatched: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <set>
#include <utility>

#include "native/author/drafts.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::author {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint64_t read_big_endian_u64(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

enum class ReadOutcome : std::uint8_t { Read, Unavailable, TooLarge };

// The whole file, refusing one longer than `limit` before a byte of it is read.
ReadOutcome read_bounded(const std::filesystem::path& path, std::size_t limit, Bytes& out) {
  files::FileOps& ops = files::system_file_ops();
  auto fd = ops.open(path, files::OpenMode::Read);
  if (!fd) return ReadOutcome::Unavailable;
  files::FileCloser closer(ops, *fd);
  auto size = ops.size(path);
  if (!size) return ReadOutcome::Unavailable;
  if (*size > limit) return ReadOutcome::TooLarge;
  // One byte of room beyond the reported size tells a file that grew since from one that
  // did not; staged pages are only ever replaced whole, so that is a damaged file.
  out.resize(static_cast<std::size_t>(*size) + 1);
  auto got = files::read_up_to(ops, *fd, out);
  if (!got) return ReadOutcome::Unavailable;
  if (*got > limit) return ReadOutcome::TooLarge;
  out.resize(*got);
  return ReadOutcome::Read;
}

}  // namespace

bool is_staged_page_token(std::string_view token) {
  return token.size() == 64 && std::ranges::all_of(token, is_hex_digit);
}

std::string lower_case_token(std::string_view token) {
  std::string lower(token);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::filesystem::path staged_page_path(const std::filesystem::path& data_dir, std::string_view token) {
  return data_dir / kChapterImportsDir / (lower_case_token(token) + std::string(kStagedPageSuffix));
}

std::expected<StagedPageFile, std::string> make_staged_page_file(std::uint64_t source_size, ByteView converted_page) {
  if (converted_page.size() > kMaxConvertedPageSize) return std::unexpected(std::string(kConvertedPageTooLarge));
  StagedPageFile file;
  file.contents.reserve(kStagedPagePrefixSize + converted_page.size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    file.contents.push_back(static_cast<std::uint8_t>(source_size >> shift));
  }
  file.contents.insert(file.contents.end(), converted_page.begin(), converted_page.end());
  file.token = encoding::hex_encode(crypto::sha256(file.contents));
  return file;
}

async::awaitable<std::expected<StagedChapterPage, std::string>> load_staged_chapter_page(
    std::filesystem::path data_dir, std::string token) {
  using Loaded = std::expected<StagedChapterPage, std::string>;
  if (!is_staged_page_token(token)) co_return std::unexpected(std::string(kStagedPageTokenInvalid));
  const std::filesystem::path path = staged_page_path(data_dir, token);
  auto step = [&]() -> Loaded {
    Bytes file;
    switch (read_bounded(path, kMaxStagedPageFileSize, file)) {
      case ReadOutcome::Unavailable:
        return std::unexpected(std::string(kStagedPageUnavailable));
      case ReadOutcome::TooLarge:
        return std::unexpected(std::string(kStagedPageIntegrityFailed));
      case ReadOutcome::Read:
        break;
    }
    if (file.size() < kMinStagedPageFileSize ||
        encoding::hex_encode(crypto::sha256(file)) != lower_case_token(token)) {
      return std::unexpected(std::string(kStagedPageIntegrityFailed));
    }
    const std::uint64_t source_size = read_big_endian_u64(file);
    if (source_size == 0 || source_size > kMaxStagedSourceSize) {
      return std::unexpected(std::string(kStagedPageSizeInvalid));
    }
    file.erase(file.begin(), file.begin() + kStagedPagePrefixSize);
    return StagedChapterPage{source_size, std::move(file)};
  };
  auto loaded = co_await files::run_blocking_io(std::move(step));
  // A step that never ran read nothing.
  if (!loaded && loaded.error() == files::kBackgroundTaskFailed) {
    co_return std::unexpected(std::string(kStagedPageUnavailable));
  }
  co_return loaded;
}

async::awaitable<void> clean_chapter_imports(std::filesystem::path data_dir, std::vector<std::string> tokens,
                                             std::vector<records::ipc::AuthorDraft> drafts) {
  std::set<std::string, std::less<>> kept;
  for (const auto& draft : drafts) {
    for (const std::string& token : draft.staged_pages) kept.insert(lower_case_token(token));
  }
  std::vector<std::filesystem::path> doomed;
  for (const std::string& token : tokens) {
    if (!is_staged_page_token(token) || kept.contains(lower_case_token(token))) continue;
    doomed.push_back(staged_page_path(data_dir, token));
  }
  if (doomed.empty()) co_return;
  auto step = [&]() -> std::expected<void, std::string> {
    files::FileOps& ops = files::system_file_ops();
    // A page that is already gone, or cannot be removed now, is left to a later clean-up.
    for (const auto& path : doomed) (void)ops.remove(path);
    return {};
  };
  (void)co_await files::run_blocking_io(std::move(step));
}

async::awaitable<std::expected<void, std::string>> release_staged_pages(std::filesystem::path data_dir,
                                                                        std::vector<std::string> tokens) {
  auto drafts = co_await load_author_drafts(data_dir);
  if (!drafts) co_return std::unexpected(std::move(drafts.error()));
  co_await clean_chapter_imports(std::move(data_dir), std::move(tokens), std::move(*drafts));
  co_return std::expected<void, std::string>();
}

}  // namespace ruded::author
