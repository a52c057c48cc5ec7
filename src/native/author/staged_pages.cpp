/*
 * Turns converted chapter pages into self-checking staged files, reads them back, and deletes
 * those that no draft needs. Building a file only fills memory: the size prefix and page are
 * joined and then hashed to give the token. Loading goes the other way, from token to path to a
 * bounded read, and releases the page only once digest and prefix have passed. Loading and
 * clean-up derive their paths through the same function, so they agree on which file a token
 * means. Release loads the stored drafts first and hands them to the clean-up, which deletes only
 * what they leave unnamed.
 */
#include "native/author/staged_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "native/author/drafts.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/file_ops.hpp"
#include "native/files/transfer_token.hpp"

namespace ruded::author {

namespace {

// Needs at least 8 bytes and does not check; the loader's minimum file size guarantees them. The
// first byte is the most significant, so 00 00 00 00 00 00 01 00 gives 256.
std::uint64_t read_big_endian_u64(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Keeps an oversized file apart from an unreadable one, because the loader reports the first as an
// integrity failure and the second as unavailable.
enum class ReadOutcome : std::uint8_t { Read, Unavailable, TooLarge };

// The whole file, refusing one longer than `limit` before a byte of it is read.
ReadOutcome read_bounded(const std::filesystem::path& path, std::size_t limit, Bytes& out) {
  files::FileOps& ops = files::system_file_ops();
  auto opened = open_staged_page(path);
  if (!opened || !*opened) return ReadOutcome::Unavailable;
  const int fd = **opened;
  files::FileCloser closer(ops, fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return ReadOutcome::Unavailable;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) return ReadOutcome::TooLarge;
  // One byte of room beyond the reported size tells a file that grew since from one that
  // did not; staged pages are only ever replaced whole, so that is a damaged file.
  out.resize(static_cast<std::size_t>(size) + 1);
  auto got = files::read_up_to(ops, fd, out);
  if (!got) return ReadOutcome::Unavailable;
  // Catches a file that was exactly at the limit when measured and then grew: the spare byte is
  // filled and the count is limit + 1. A smaller file that grew passes here with one extra byte
  // and is left to the digest check.
  if (*got > limit) return ReadOutcome::TooLarge;
  out.resize(*got);
  return ReadOutcome::Read;
}

}  // namespace

std::optional<std::filesystem::path> staged_page_path(const std::filesystem::path& data_dir, std::string_view token) {
  return files::staging_file_path(data_dir / kChapterImportsDir, token, kStagedPageSuffix);
}

Result<std::optional<int>> open_staged_page(const std::filesystem::path& path) {
  // O_NONBLOCK makes opening a FIFO return at once; it changes nothing for a regular file.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(NativeError::from_errno(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(NativeError::from_errno(error));
  }
  // The check is made on the open descriptor, not the path, so it describes the very file that
  // will be read even if the name is replaced meanwhile.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

std::expected<StagedPageFile, std::string> make_staged_page_file(std::uint64_t source_size, ByteView converted_page) {
  if (converted_page.size() > kMaxConvertedPageSize) return std::unexpected(std::string(kConvertedPageTooLarge));
  StagedPageFile file;
  file.contents.reserve(kStagedPagePrefixSize + converted_page.size());
  // Most significant byte first, matching read_big_endian_u64: a source size of 256 is written as
  // six zero bytes, then 1, then 0.
  for (int shift = 56; shift >= 0; shift -= 8) {
    file.contents.push_back(static_cast<std::uint8_t>(source_size >> shift));
  }
  file.contents.insert(file.contents.end(), converted_page.begin(), converted_page.end());
  // Hashed after both parts are in place, so the token covers the size prefix as well as the page.
  file.token = encoding::hex_encode(crypto::sha256(file.contents));
  return file;
}

async::awaitable<std::expected<StagedChapterPage, std::string>> load_staged_chapter_page(
    std::filesystem::path data_dir, std::string token) {
  using Loaded = std::expected<StagedChapterPage, std::string>;
  const auto path = staged_page_path(data_dir, token);
  if (!path) co_return std::unexpected(std::string(kStagedPageTokenInvalid));
  // Captures the path by reference from the coroutine frame, so the step must be awaited here and
  // not outlive this call.
  auto step = [&]() -> Loaded {
    Bytes file;
    switch (read_bounded(*path, kMaxStagedPageFileSize, file)) {
      case ReadOutcome::Unavailable:
        return std::unexpected(std::string(kStagedPageUnavailable));
      case ReadOutcome::TooLarge:
        return std::unexpected(std::string(kStagedPageIntegrityFailed));
      case ReadOutcome::Read:
        break;
    }
    // Compares with the file name's stem, not the caller's token, which may be in upper case while
    // hex_encode's digest is lower case.
    if (file.size() < kMinStagedPageFileSize || encoding::hex_encode(crypto::sha256(file)) != path->stem().native()) {
      return std::unexpected(std::string(kStagedPageIntegrityFailed));
    }
    const std::uint64_t source_size = read_big_endian_u64(file);
    // A matching digest only shows that the contents fit the name, so the range of the prefix is
    // checked separately.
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
                                             std::vector<AuthorDraft> drafts) {
  // Compared in the lower case that names the file, so letter case cannot make a page a
  // draft names look unnamed.
  std::set<std::string, std::less<>> kept;
  for (const auto& draft : drafts) {
    for (const std::string& token : draft.staged_pages) {
      // A draft entry that is not a valid token is ignored, since it cannot name a staged file.
      if (auto lower = files::normalize_transfer_token(token)) kept.insert(std::move(*lower));
    }
  }
  std::vector<std::filesystem::path> doomed;
  for (const std::string& token : tokens) {
    auto path = staged_page_path(data_dir, token);
    if (!path || kept.contains(path->stem().native())) continue;
    // A token listed twice is queued twice; the second removal finds nothing and its result is
    // ignored.
    doomed.push_back(std::move(*path));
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
  // Judged by the drafts as stored, so a draft that drops a page must be saved before this call,
  // or the page is kept.
  auto drafts = co_await load_author_drafts(data_dir);
  if (!drafts) co_return std::unexpected(std::move(drafts.error()));
  co_await clean_chapter_imports(std::move(data_dir), std::move(tokens), std::move(*drafts));
  co_return std::expected<void, std::string>();
}

}  // namespace ruded::author
