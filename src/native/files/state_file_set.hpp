// State-file sets: several files that must change together (new manifests with the sealed
// vault, a delegation with the vault). write_state_files() writes them one after the other
// and, when one write fails, puts every file it touched back to its contents from before the
// call (or removes it if it did not exist), so the set ends wholly new or, as far as the disk
// allows, wholly old.
//
// A set takes the state-file writer lock once, for the whole set, and runs as one step on the
// blocking pool: snapshot, writes and rollback, each file replaced as write_state_file() does
// (atomic_replace.hpp). No other state-file write lands inside a set. Callers that must keep
// other changes of their own out (a read-modify-write of the vault) still hold their own lock.
//
// Cancellation and deadlines: a set cancelled while it waits for the lock (or before its step
// starts) throws operation_aborted, or fails with "background task failed", having read and
// written nothing. Once its step has started it is immune: it runs to its end, and the caller
// gets its result (wholly new, or the write error after the rollback).
#pragma once

#include <filesystem>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::files {

struct StateFileEntry {
  std::filesystem::path path;
  Bytes contents;
};

// Checks every path first (the errors of check_replace_target(), nothing touched), then
// snapshots every entry (a snapshot read that fails for a reason other than a missing file
// returns that error with nothing written), then writes in list order. When write i
// fails, restores the entries that may have changed, i-1, ..., 0, and i itself only when
// its write got as far as its rename (a write that fails before, at a full disk say, left
// its file as it was), all attempted; returns the write error unchanged, or, if a
// restoration failed, Io "generation commit failed: <write error>; rollback failed: <first
// restoration error>". A path listed twice ends as it was before.
// The whole snapshot is held in memory until the call returns.
[[nodiscard]] async::awaitable<Result<void>> write_state_files(std::vector<StateFileEntry> entries,
                                                               FileOps& ops = system_file_ops());

// The two-entry form: (first, first_contents), then (second, second_contents); both copied.
[[nodiscard]] async::awaitable<Result<void>> write_state_file_pair(std::filesystem::path first,
                                                                   ByteView first_contents,
                                                                   std::filesystem::path second,
                                                                   ByteView second_contents,
                                                                   FileOps& ops = system_file_ops());

}  // namespace ruded::files
