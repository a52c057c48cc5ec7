// Replacing the publisher namespace of the application data directory D with a validated
// backup's files. The restore owns exactly these files of D and nothing else:
//
//   "author.vault"                                      replaced by the sealed vault given
//   "<object directory>/*.cbor" (regular files only)    the backup's public files
//   "author-drafts.json", "chapter-imports/*.page"      the backup's draft files
//
// Files of those kinds that the backup lacks are removed; files in sub-directories, other
// names, links and everything else in D are never touched; directories are created when
// needed and never removed.
//
// Both forms write the restore marker ".publisher-restore.pending" (the 32-byte digest of
// the backup being restored) just before the first change of the live namespace and remove
// it when done, so an import interrupted half-way can be repeated with the same backup.
//
//   restore_publisher_namespace  an older single-container backup held in memory: a dry run
//                                into a fresh restore directory S, a snapshot of every file
//                                it will change, then each destination written or removed
//                                through the state-file writer; on a failure the snapshot
//                                is put back, last first.
//   commit_staged_namespace      a streamed backup that the stream reader unpacked into S:
//                                each live file is moved to S/".previous" and the staged
//                                file renamed into its place, with a journal; on a failure
//                                the journal is undone, last first.
//
// Either ends with the namespace wholly new, or wholly as before with marker and S gone.
// When a step of the undo fails too, the failure is "namespace restore failed: <failure>;
// rollback failed: <first undo failure>" and everything needed to finish by hand stays on
// disk: the marker, S with every former file not put back (under S/".previous/<path>"),
// and for the in-memory form the snapshot entries not put back, written there. S is then
// never removed; `rollback_incomplete` tells the caller to keep it as well.
//
// Restore directories are ".publisher-restore-<process id>-<sequence>" directly in D, made
// only by create_restore_directory(): a name already taken (a process id reused after a
// crash) is skipped for the next sequence value, so stale files never pass into the live
// namespace and a directory kept by an earlier failed rollback is never reused or removed.
//
// Coroutines on the Runtime; each file operation is awaited in turn and runs on the blocking
// pool. Callers hold the locks that keep other publisher changes out. `ops` is the seam for
// fault injection; it must outlive the call, as must the byte views handed in.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/author/drafts.hpp"
#include "native/author/staged_pages.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::backup {

inline constexpr std::string_view kAuthorVaultFile = "author.vault";
inline constexpr std::string_view kRestoreMarkerFile = ".publisher-restore.pending";
inline constexpr std::string_view kRestoreDirectoryPrefix = ".publisher-restore-";
inline constexpr std::string_view kPreviousDirectory = ".previous";

// Creates D (with its parents) when missing, then a new, empty restore directory in it
// (0700). Blocking: call on the blocking pool.
[[nodiscard]] Result<std::filesystem::path> create_restore_directory(const std::filesystem::path& data_dir);

struct RestoreFailure {
  std::string text;
  // An undo step failed: the marker and S (with the former files not put back) stay.
  bool rollback_incomplete = false;
};
using RestoreResult = std::expected<void, RestoreFailure>;

// Paths of the maps are relative, "/"-separated and already validated.
[[nodiscard]] async::awaitable<RestoreResult> restore_publisher_namespace(
    std::filesystem::path data_dir, ByteView sealed_vault, const std::map<std::string, Bytes>& public_files,
    const std::map<std::string, Bytes>& draft_files, Bytes32 backup_digest,
    files::FileOps& ops = files::system_file_ops());

// `staging_dir` is S as the stream reader left it, directly in D. A failure before the live
// namespace changed leaves S to the caller (rollback_incomplete false, marker absent).
[[nodiscard]] async::awaitable<RestoreResult> commit_staged_namespace(std::filesystem::path data_dir,
                                                                      std::filesystem::path staging_dir,
                                                                      ByteView sealed_vault, Bytes32 backup_digest,
                                                                      files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::backup
