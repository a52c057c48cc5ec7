// State-file sets: several files that must change together (new manifests with the sealed
// vault, a delegation with the vault). write_state_files() writes them one after the other
// through write_state_file() and, when one write fails, puts every file it touched back to
// its contents from before the call (or removes it if it did not exist), so the set ends
// wholly new or, as far as the disk allows, wholly old.
//
// No lock is taken around the set (each file write takes the writer's mutex on its own);
// callers that must exclude other writers of the same files hold their own lock.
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

// Snapshot every entry first (a snapshot read that fails for a reason other than a missing
// file returns that error with nothing written), then write in list order. When write i
// fails, restores entries i, i-1, ..., 0 (all attempted) and returns the write error
// unchanged, or, if a restoration failed, Io "generation commit failed: <write error>;
// rollback failed: <first restoration error>". A path listed twice ends as it was before.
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
