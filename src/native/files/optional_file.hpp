// Whole-file helpers for which a missing file is an answer, not an error: reading gives none,
// removing succeeds. The coroutines run their file work as one step on the runtime's blocking
// pool; a step that cannot deliver its result fails with Io "background task failed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::files {

// Does anything exist at `path` (links followed)? A missing path, or a missing directory on
// it, is false; any other failure to look is the system's error. In the calling thread.
[[nodiscard]] Result<bool> path_exists(const std::filesystem::path& path);

// Every read here takes regular files only, opened without blocking: a FIFO, a device or a
// link to one in the data folder fails at once with Storage "<path> is not a regular file"
// instead of holding a blocking-pool thread or reading without end (a directory with the
// system's "Is a directory").

// The bounds of the files the data folder keeps. A vault holds one record (the author's is
// held to 16 MiB by its portable limit); the ceiling leaves room for its framing and for a
// large reader library.
inline constexpr std::uint64_t kVaultFileReadLimit = 67'108'864;

// What read_regular_file found: nothing (absent), the bytes, or more than the limit.
struct BoundedFileRead {
  bool oversized = false;
  std::optional<Bytes> bytes;
};

// The one routine behind every whole-file read: a regular file, at most `limit` bytes read
// (one byte more tells it is larger, and then no bytes are kept). In the calling thread.
[[nodiscard]] Result<BoundedFileRead> read_regular_file(FileOps& ops, const std::filesystem::path& path,
                                                        std::uint64_t limit);

// A state file or vault of the data folder, whole, or nullopt when absent; larger than
// `limit`: Storage "<path> is larger than <limit> bytes". In the calling thread.
[[nodiscard]] Result<std::optional<Bytes>> read_state_file(FileOps& ops, const std::filesystem::path& path,
                                                           std::uint64_t limit);

// The whole file, or nullopt when it (or a directory on its path) does not exist, read in
// the calling thread: for code that already runs on the blocking pool.
[[nodiscard]] Result<std::optional<Bytes>> read_whole_file(FileOps& ops, const std::filesystem::path& path);

// The whole file, read in the calling thread; one that does not exist fails with the
// system's "not found" (for a file that was listed and must still be there).
[[nodiscard]] Result<Bytes> read_existing_file(FileOps& ops, const std::filesystem::path& path);

// Removes a file in the calling thread; a file that does not exist counts as removed.
[[nodiscard]] Result<void> remove_if_present(FileOps& ops, const std::filesystem::path& path);

// The whole file, or nullopt when it (or a directory on its path) does not exist.
[[nodiscard]] async::awaitable<Result<std::optional<Bytes>>> read_optional_file(std::filesystem::path path,
                                                                                FileOps& ops = system_file_ops());

// read_state_file on the blocking pool.
[[nodiscard]] async::awaitable<Result<std::optional<Bytes>>> read_optional_state_file(
    std::filesystem::path path, std::uint64_t limit, FileOps& ops = system_file_ops());

// Removes a file; a file that does not exist counts as removed.
[[nodiscard]] async::awaitable<Result<void>> remove_staged_file(std::filesystem::path path,
                                                                FileOps& ops = system_file_ops());

// With contents, write_state_file(path, contents); without, remove_staged_file(path).
[[nodiscard]] async::awaitable<Result<void>> write_or_remove_state_file(std::filesystem::path path,
                                                                        std::optional<Bytes> contents,
                                                                        FileOps& ops = system_file_ops());

}  // namespace ruded::files
