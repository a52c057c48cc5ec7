/*
 * Reads, removes and tests files whose absence is a normal answer. The whole-file readers are
 * layers over read_regular_file: one turns an oversized result into an error, one lifts the limit,
 * one turns absence back into an error. The coroutines run the same blocking functions as a single
 * pool step, with the path held in the coroutine's frame while the step refers to it.
 */
#include "native/files/optional_file.hpp"

#include <array>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "native/files/blocking_io.hpp"
#include "native/files/state_file.hpp"

namespace ruded::files {

Result<bool> path_exists(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A file where a directory of the path should be means the path is absent, as for fs::exists.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    return fail(NativeError::from_error_code(error));
  }
  // Both absence errors reach this line and give false.
  return !error && std::filesystem::exists(status);
}

// Three outcomes are kept apart: an absent file has no bytes, an empty file has a present but
// empty Bytes, and an oversized one has the flag set and no bytes.
Result<BoundedFileRead> read_regular_file(FileOps& ops, const std::filesystem::path& path, std::uint64_t limit) {
  auto fd = ops.open(path, OpenMode::ReadRegular);
  if (!fd) {
    if (fd.error().is_not_found()) return BoundedFileRead{};
    // ReadRegular reports EINVAL for an object that is not a regular file, so the path is looked
    // at again to choose the message.
    if (fd.error().os_error() == EINVAL) {
      // A directory reads as the system says of one, as it always has; anything else is named.
      std::error_code ignored;
      if (std::filesystem::is_directory(path, ignored)) return fail(NativeError::from_errno(EISDIR));
      return fail(NativeError::storage(path.string() + " is not a regular file"));
    }
    return fail(fd.error());
  }
  FileCloser file(ops, *fd);
  Bytes contents;
  std::array<std::uint8_t, 64 * 1024> block{};
  for (;;) {
    // One byte past the limit is enough to know the file is larger.
    const std::uint64_t room = limit - std::min<std::uint64_t>(limit, contents.size());
    // With a limit of 10, the first read asks for 11 bytes: getting 11 proves the file too large,
    // getting 10 is accepted. The next read then has room 0 and asks for 1 byte, which tells the
    // end from a file that goes on. The sum cannot exceed the block, as room is smaller than it in
    // that branch.
    const std::size_t want = room >= block.size() ? block.size() : static_cast<std::size_t>(room) + 1;
    auto n = ops.read(*fd, std::span<std::uint8_t>(block.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (*n > room) return BoundedFileRead{.oversized = true, .bytes = std::nullopt};
    contents.insert(contents.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return BoundedFileRead{.oversized = false, .bytes = std::move(contents)};
}

Result<std::optional<Bytes>> read_state_file(FileOps& ops, const std::filesystem::path& path, std::uint64_t limit) {
  auto read = read_regular_file(ops, path, limit);
  if (!read) return fail(std::move(read.error()));
  if (read->oversized) {
    return fail(NativeError::storage(path.string() + " is larger than " + std::to_string(limit) + " bytes"));
  }
  return std::move(read->bytes);
}

Result<std::optional<Bytes>> read_whole_file(FileOps& ops, const std::filesystem::path& path) {
  // At the largest 64-bit limit, room stays above the block size for any file that fits in memory,
  // so the oversized branch is not reached.
  return read_state_file(ops, path, std::numeric_limits<std::uint64_t>::max());
}

Result<Bytes> read_existing_file(FileOps& ops, const std::filesystem::path& path) {
  auto bytes = read_whole_file(ops, path);
  if (!bytes) return fail(bytes.error());
  // The outer Result holds read failures and the inner optional absence; here absence becomes
  // ENOENT.
  if (!*bytes) return fail(NativeError::from_errno(ENOENT));
  return std::move(**bytes);
}

async::awaitable<Result<std::optional<Bytes>>> read_optional_file(std::filesystem::path path, FileOps& ops) {
  co_return co_await run_blocking_io([&]() { return read_whole_file(ops, path); });
}

async::awaitable<Result<std::optional<Bytes>>> read_optional_state_file(std::filesystem::path path,
                                                                        std::uint64_t limit, FileOps& ops) {
  co_return co_await run_blocking_io([&]() { return read_state_file(ops, path, limit); });
}

Result<void> remove_if_present(FileOps& ops, const std::filesystem::path& path) {
  auto removed = ops.remove(path);
  // Absence is success, so repeating a removal is harmless.
  if (!removed && !removed.error().is_not_found()) return fail(removed.error());
  return {};
}

async::awaitable<Result<void>> remove_staged_file(std::filesystem::path path, FileOps& ops) {
  co_return co_await run_blocking_io([&]() { return remove_if_present(ops, path); });
}

async::awaitable<Result<void>> write_or_remove_state_file(std::filesystem::path path, std::optional<Bytes> contents,
                                                          FileOps& ops) {
  // Contents of zero bytes still count as contents and write an empty file; only nullopt removes
  // it.
  if (contents) co_return co_await write_state_file(std::move(path), *contents, ops);
  co_return co_await remove_staged_file(std::move(path), ops);
}

}  // namespace ruded::files
