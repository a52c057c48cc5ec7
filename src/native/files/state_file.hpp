// write_state_file: the one way an application state file is replaced (vaults, drafts,
// manifests, data-plane files, staging files). The contents are written to a temporary file
// beside the target, synced, renamed over it and the directory synced (atomic_replace.hpp),
// so a reader sees the whole old or the whole new file and a failure leaves the old one.
//
// Writes are serialised by the one process-wide first-in, first-out writer lock, taken for
// each write and once around a whole set (state_file_set.hpp): two writes of one target never
// interleave and land in the order they were called. The file work runs as one step on the
// runtime's blocking pool; the calling coroutine must run on the Runtime. The contents are
// held whole in memory and the lock is held while they are written, so keep large files
// (blobs) out of it: replace_file_async() (atomic_replace.hpp) writes them piece by piece and
// without the lock.
#pragma once

#include <filesystem>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::files {

// `contents` (possibly empty) must stay valid until the returned awaitable completes; it is
// not copied. Fails with the errors of check_replace_target() and replace_file(), or Io
// "background task failed" when the blocking step could not deliver its result. A target in
// a missing directory fails with the system's "No such file or directory" and creates nothing.
// Cancelling the caller while it waits for the mutex ends the wait (operation_aborted) with
// nothing written; once the file work has started it runs to its end.
[[nodiscard]] async::awaitable<Result<void>> write_state_file(std::filesystem::path path, ByteView contents,
                                                              FileOps& ops = system_file_ops());

}  // namespace ruded::files
