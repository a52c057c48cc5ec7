// Whole-file replacement, the blocking core of the state-file writer: the new contents go
// into a temporary file beside the target (".<name>.tmp-<process id>-<sequence>", mode
// 0600), which is synced to disk, renamed over the target and made durable by syncing the
// directory. A reader of the target sees the complete old or the complete new contents,
// never a mixture. Directories are never created.
//
// replace_file() is blocking: call it only on the blocking pool. replace_file_async() is its
// asynchronous entry for large contents written piece by piece (blobs). Neither takes the
// state-file writer lock; write_state_file() (state_file.hpp) is the serialised entry point
// for application state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::files {

// The target split into the directory that receives the temporary file ("" for a bare name:
// the current directory) and the file name.
struct ReplaceTarget {
  std::filesystem::path directory;
  std::string name;
};

// Fails, touching nothing, with InvalidInput "state file has no parent" (an empty path or a
// root) or "state file name is invalid" (no final name: "..", ".", a trailing "/", or a name
// that is not valid UTF-8).
[[nodiscard]] Result<ReplaceTarget> check_replace_target(const std::filesystem::path& path);

// ".<name>.tmp-<process id>-<sequence>", decimal, unpadded.
[[nodiscard]] std::string temporary_file_name(std::string_view name, std::uint64_t process_id,
                                              std::uint64_t sequence);

// Replaces `path` with what `fill` writes into the temporary file's descriptor. On a failure
// before the rename the temporary file is removed (that removal's own outcome is ignored),
// the target is untouched and the failing step's error is returned unchanged. A failure to
// sync the directory after the rename is returned too: the target then already holds the new
// contents, but they are not known to be durable. `rename_tried`, when given, is set once the
// rename has been asked for: from then on the target may hold the new contents, whatever the
// result; while it stays false the target is untouched.
[[nodiscard]] Result<void> replace_file(FileOps& ops, const ReplaceTarget& target,
                                        const std::function<Result<void>(int fd)>& fill,
                                        bool* rename_tried = nullptr);

// Writes the temporary file of replace_file_async(). Called once, on a blocking-pool thread,
// with the temporary file's descriptor: open for writing only, empty, mode 0600, positioned
// at 0. Write it with write_all(ops, fd, chunk) (the same `ops`, so faults injected there
// reach it) or any write(2) of your own; do not close it, seek it elsewhere or touch the
// target. Return an error to abandon the replacement: it comes back unchanged.
using FillFile = std::move_only_function<Result<void>(int fd)>;

// Replaces `path` atomically with what `fill` writes, without the contents ever being held
// whole: the asynchronous form of check_replace_target() + replace_file(), run as one step
// on the blocking pool (the calling coroutine must run on the Runtime).
//
// - Result: success once the target holds the new contents and its directory is synced; the
//   errors of check_replace_target() (nothing created), fill's own error, the file system's
//   errors (before the rename the temporary file is removed and the target kept; a failed
//   directory sync after it is reported with the target already new), or Io "background
//   task failed" when the step could not run.
// - Not serialised: it neither waits for nor holds the state-file writer lock, so a long
//   write here never delays write_state_file(), write_state_files() or a vault persist, and
//   two calls for one target are not ordered (the last rename wins). Use it only for files
//   that no state-file write or set touches and whose name fixes their contents (blobs named
//   by their digest); order any other writers of a target yourself.
// - Cancellation and deadlines: a caller cancelled before the step starts gets
//   operation_aborted thrown (or "background task failed") with nothing created; once the
//   step has started it runs to its end, fill included. A fill that must stop early checks a
//   flag of its own and returns an error.
// - Lifetime: `fill` is owned by the call and destroyed when the call completes; what it
//   refers to must outlive the awaitable. Name it before the co_await (see awaitable.hpp on
//   GCC 12 and lambda temporaries):
//     files::FillFile fill = [&](int fd) { return copy_encrypted(source, ops, fd); };
//     auto written = co_await files::replace_file_async(blob_path, std::move(fill));
[[nodiscard]] async::awaitable<Result<void>> replace_file_async(std::filesystem::path path, FillFile fill,
                                                                FileOps& ops = system_file_ops());

}  // namespace ruded::files
