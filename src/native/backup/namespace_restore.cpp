#include "native/backup/namespace_restore.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "native/backup/backup_object.hpp"
#include "native/backup/backup_stream.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/process_sequence.hpp"
#include "native/files/restore_plan.hpp"
#include "native/files/state_file.hpp"

namespace ruded::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidBackupPath = "invalid backup path";
constexpr std::string_view kInvalidRestoreDestination = "invalid restore destination";
constexpr std::string_view kObjectSuffix = ".cbor";

fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
  return path;
}

RestoreFailure failure_of(const NativeError& error) { return RestoreFailure{error.display(), false}; }

std::string combined_failure(const std::string& failure, const std::string& rollback_failure) {
  return "namespace restore failed: " + failure + "; rollback failed: " + rollback_failure;
}

// `relative` joined to `base`, the parents of the result created.
async::awaitable<Result<fs::path>> prepare_destination(const fs::path& base, std::string_view relative) {
  auto target = path_below(base, relative);
  if (!target) co_return fail(NativeError::io(std::string(kInvalidBackupPath), NativeError::IoKind::InvalidInput));
  if (auto made = co_await files::create_directories(target->parent_path()); !made) co_return fail(made.error());
  co_return std::move(*target);
}

async::awaitable<Result<void>> rename_path(files::FileOps& ops, const fs::path& from, const fs::path& to) {
  co_return co_await files::run_blocking_io([&]() { return ops.rename(from, to); });
}

// Removes a directory tree; its outcome is not the caller's concern.
async::awaitable<void> remove_tree(const fs::path& path) {
  (void)co_await files::run_blocking_io([&]() -> Result<void> {
    std::error_code error;
    fs::remove_all(path, error);
    return {};
  });
}

// The owned files of the live namespace, each planned for removal.
async::awaitable<Result<void>> plan_live_files(const fs::path& data_dir, files::RestorePlan& plan) {
  for (std::string_view directory : kObjectDirectories) {
    auto walked =
        co_await files::walk_directory_files(std::nullopt, data_dir, fs::path(directory), std::string(kObjectSuffix), plan);
    if (!walked) co_return walked;
  }
  auto drafts = co_await files::insert_existing_path(std::nullopt, data_dir, fs::path(author::kDraftsFileName), plan);
  if (!drafts) co_return drafts;
  co_return co_await files::walk_directory_files(std::nullopt, data_dir, fs::path(author::kChapterImportsDir),
                                                 std::string(author::kStagedPageSuffix), plan);
}

// The owned files of S, each claiming the live path it replaces.
async::awaitable<Result<void>> plan_staged_files(const fs::path& staging_dir, files::RestorePlan& plan) {
  for (std::string_view directory : kObjectDirectories) {
    auto walked = co_await files::walk_directory_files(staging_dir / directory, staging_dir, fs::path(directory),
                                                       std::string(kObjectSuffix), plan);
    if (!walked) co_return walked;
  }
  auto drafts =
      co_await files::insert_existing_path(staging_dir / author::kDraftsFileName, staging_dir, fs::path(author::kDraftsFileName), plan);
  if (!drafts) co_return drafts;
  co_return co_await files::walk_directory_files(staging_dir / author::kChapterImportsDir, staging_dir,
                                                 fs::path(author::kChapterImportsDir), std::string(author::kStagedPageSuffix), plan);
}

// Where a former file of `destination` is kept in S: S/".previous"/<path relative to D>.
std::optional<fs::path> previous_path_of(const fs::path& data_dir, const fs::path& staging_dir,
                                         const fs::path& destination) {
  const fs::path relative = destination.lexically_relative(data_dir);
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  return staging_dir / kPreviousDirectory / relative;
}

// --- in-memory form ---

struct SnapshotEntry {
  fs::path path;
  std::optional<Bytes> previous;  // none: the file did not exist
};

// Puts the snapshot back for entries [0, count), last first, then author.vault. Every entry
// is tried; the first failure is returned. Entries not put back are collected.
async::awaitable<std::optional<NativeError>> put_back(const std::vector<SnapshotEntry>& snapshot, std::size_t count,
                                                      const SnapshotEntry& vault, files::FileOps& ops,
                                                      std::vector<const SnapshotEntry*>& not_put_back) {
  std::optional<NativeError> first;
  auto restore_one = [&](const SnapshotEntry& entry) -> async::awaitable<void> {
    auto restored = co_await files::write_or_remove_state_file(entry.path, entry.previous, ops);
    if (!restored) {
      if (!first) first = restored.error();
      not_put_back.push_back(&entry);
    }
  };
  for (std::size_t i = count; i-- > 0;) co_await restore_one(snapshot[i]);
  co_await restore_one(vault);
  co_return first;
}

// Writes the former contents that could not be put back into S/".previous", where the user
// (or support) can recover them; a file that did not exist before needs nothing kept.
async::awaitable<void> keep_former_contents(const fs::path& data_dir, const fs::path& staging_dir,
                                            const std::vector<const SnapshotEntry*>& entries,
                                            files::FileOps& ops) {
  for (const SnapshotEntry* entry : entries) {
    if (!entry->previous) continue;
    const auto kept = previous_path_of(data_dir, staging_dir, entry->path);
    if (!kept) continue;
    if (!co_await files::create_directories(kept->parent_path())) continue;
    (void)co_await files::write_state_file(*kept, *entry->previous, ops);
  }
}

}  // namespace

Result<fs::path> create_restore_directory(const fs::path& data_dir) {
  if (auto made = files::create_directories_blocking(data_dir); !made) return fail(made.error());
  const std::string prefix = std::string(kRestoreDirectoryPrefix) + std::to_string(files::current_process_id()) + "-";
  for (;;) {
    fs::path candidate = data_dir / (prefix + std::to_string(files::next_process_sequence()));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    // A directory of that name survives from an earlier process: never reuse it.
    if (errno != EEXIST) return fail(NativeError::from_errno(errno));
  }
}

async::awaitable<RestoreResult> restore_publisher_namespace(fs::path data_dir, ByteView sealed_vault,
                                                            const std::map<std::string, Bytes>& public_files,
                                                            const std::map<std::string, Bytes>& draft_files,
                                                            Bytes32 backup_digest, files::FileOps& ops) {
  data_dir = without_trailing_separator(std::move(data_dir));
  auto created = co_await files::run_blocking_io([&]() { return create_restore_directory(data_dir); });
  if (!created) co_return std::unexpected(failure_of(created.error()));
  const fs::path staging_dir = std::move(*created);

  // Everything before the marker leaves the live namespace as it was (apart from empty
  // parent directories) and S removed.
  auto abandon = [&](const NativeError& error) -> async::awaitable<RestoreResult> {
    co_await remove_tree(staging_dir);
    co_return std::unexpected(failure_of(error));
  };

  // 1. Dry run: every file can be written where it will go.
  if (auto vault = co_await files::write_state_file(staging_dir / kAuthorVaultFile, sealed_vault, ops); !vault) {
    co_return co_await abandon(vault.error());
  }
  const std::array<const std::map<std::string, Bytes>*, 2> both{&public_files, &draft_files};
  for (const auto* files_map : both) {
    for (const auto& [relative, bytes] : *files_map) {
      auto target = co_await prepare_destination(staging_dir, relative);
      if (!target) co_return co_await abandon(target.error());
      if (auto written = co_await files::write_state_file(*target, bytes, ops); !written) {
        co_return co_await abandon(written.error());
      }
    }
  }

  // 2. The plan: every owned live file removed unless the backup has it.
  files::RestorePlan live;
  if (auto planned = co_await plan_live_files(data_dir, live); !planned) co_return co_await abandon(planned.error());
  std::map<fs::path, const Bytes*> plan;
  for (const auto& entry : live) plan.emplace(entry.first, nullptr);
  for (const auto* files_map : both) {
    for (const auto& [relative, bytes] : *files_map) {
      auto target = co_await prepare_destination(data_dir, relative);
      if (!target) co_return co_await abandon(target.error());
      plan.insert_or_assign(std::move(*target), &bytes);
    }
  }

  // 3. The snapshot of every destination, then of author.vault.
  std::vector<SnapshotEntry> snapshot;
  snapshot.reserve(plan.size());
  for (const auto& entry : plan) {
    auto previous = co_await files::read_optional_file(entry.first, ops);
    if (!previous) co_return co_await abandon(previous.error());
    snapshot.push_back({entry.first, std::move(*previous)});
  }
  SnapshotEntry vault_snapshot{data_dir / kAuthorVaultFile, std::nullopt};
  {
    auto previous = co_await files::read_optional_state_file(vault_snapshot.path, files::kVaultFileReadLimit, ops);
    if (!previous) co_return co_await abandon(previous.error());
    vault_snapshot.previous = std::move(*previous);
  }

  // 4. The marker, then the vault. A write that fails may still have renamed its file into
  // place (only the directory sync failed), so a failed marker is removed again and a
  // failed vault write is undone like any other step.
  const fs::path marker = data_dir / kRestoreMarkerFile;
  if (auto marked = co_await files::write_state_file(marker, backup_digest, ops); !marked) {
    (void)co_await files::remove_staged_file(marker, ops);
    co_return co_await abandon(marked.error());
  }
  auto undo = [&](std::size_t applied, const std::string& failure) -> async::awaitable<RestoreResult> {
    std::vector<const SnapshotEntry*> not_put_back;
    const auto rollback = co_await put_back(snapshot, applied, vault_snapshot, ops, not_put_back);
    if (rollback) {
      co_await keep_former_contents(data_dir, staging_dir, not_put_back, ops);
      co_return std::unexpected(RestoreFailure{combined_failure(failure, rollback->display()), true});
    }
    co_await remove_tree(staging_dir);
    if (auto unmarked = co_await files::remove_staged_file(marker, ops); !unmarked) {
      co_return std::unexpected(failure_of(unmarked.error()));
    }
    co_return std::unexpected(RestoreFailure{failure, false});
  };
  if (auto vault = co_await files::write_state_file(vault_snapshot.path, sealed_vault, ops); !vault) {
    co_return co_await undo(0, vault.error().display());
  }

  // 5. Every destination in plan order.
  std::size_t index = 0;
  for (const auto& [destination, bytes] : plan) {
    Result<void> applied;
    if (bytes) {
      applied = co_await files::write_state_file(destination, *bytes, ops);
    } else {
      applied = co_await files::remove_staged_file(destination, ops);
    }
    if (!applied) co_return co_await undo(index + 1, applied.error().display());
    ++index;
  }

  // 6. Done: S, then the marker.
  co_await remove_tree(staging_dir);
  if (auto unmarked = co_await files::remove_staged_file(marker, ops); !unmarked) {
    co_return std::unexpected(failure_of(unmarked.error()));
  }
  co_return RestoreResult{};
}

namespace {

struct JournalEntry {
  fs::path destination;
  std::optional<fs::path> previous;  // where the former file was moved
  bool placed = false;               // the staged file is at destination
};

// Syncs every live directory the journal changed. Until they are on disk a power loss may
// bring back neither the staged file nor the displaced one, so this comes before S (and with
// it ".previous") is removed. Returns the first failure; every directory is tried.
Result<void> sync_live_directories(const std::vector<JournalEntry>& journal, files::FileOps& ops) {
  std::set<fs::path> directories;
  for (const auto& entry : journal) {
    if (entry.placed || entry.previous) directories.insert(entry.destination.parent_path());
  }
  Result<void> first;
  for (const auto& directory : directories) {
    if (auto synced = files::sync_directory(ops, directory); !synced && first) first = synced;
  }
  return first;
}

// Undoes the journal, last first, every step tried. The result always carries a failure:
// the one that stopped the commit, or the combined text when an undo step failed.
async::awaitable<RestoreFailure> roll_back_namespace_commit(const fs::path& marker, const fs::path& staging_dir,
                                                            const std::vector<JournalEntry>& journal,
                                                            const std::string& failure, files::FileOps& ops) {
  std::optional<NativeError> first;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (it->placed) {
      if (auto removed = co_await files::remove_staged_file(it->destination, ops); !removed && !first) {
        first = removed.error();
      }
    }
    if (it->previous) {
      if (auto moved = co_await rename_path(ops, *it->previous, it->destination); !moved && !first) {
        first = moved.error();
      }
    }
  }
  if (!first) {
    if (auto synced = co_await files::run_blocking_io([&]() { return sync_live_directories(journal, ops); }); !synced) {
      first = synced.error();
    }
  }
  // The former files not moved back are still under S/".previous": S and the marker stay.
  if (first) co_return RestoreFailure{combined_failure(failure, first->display()), true};
  co_await remove_tree(staging_dir);
  if (auto unmarked = co_await files::remove_staged_file(marker, ops); !unmarked) {
    co_return failure_of(unmarked.error());
  }
  co_return RestoreFailure{failure, false};
}

// Step 4 of the commit, blocking. Each destination gets its journal entry before its next
// step can fail, so the rollback sees exactly what was moved. Returns the failure, if any.
std::optional<std::string> move_plan_into_place(const fs::path& data_dir, const fs::path& staging_dir,
                                                const files::RestorePlan& plan, std::vector<JournalEntry>& journal,
                                                files::FileOps& ops) {
  for (const auto& [destination, staged] : plan) {
    const auto previous = previous_path_of(data_dir, staging_dir, destination);
    if (!previous) return std::string(kInvalidRestoreDestination);
    JournalEntry& entry = journal.emplace_back(JournalEntry{destination, std::nullopt, false});
    if (auto parents = files::create_directories_blocking(destination.parent_path()); !parents) {
      return parents.error().display();
    }
    std::error_code error;
    const auto status = fs::symlink_status(destination, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      return NativeError::from_error_code(error).display();
    }
    if (!error && fs::exists(status)) {
      if (auto parents = files::create_directories_blocking(previous->parent_path()); !parents) {
        return parents.error().display();
      }
      if (auto moved = ops.rename(destination, *previous); !moved) return moved.error().display();
      entry.previous = *previous;
    }
    if (staged) {
      if (auto moved = ops.rename(*staged, destination); !moved) return moved.error().display();
      entry.placed = true;
    }
  }
  return std::nullopt;
}

}  // namespace

async::awaitable<RestoreResult> commit_staged_namespace(fs::path data_dir, fs::path staging_dir,
                                                        ByteView sealed_vault, Bytes32 backup_digest,
                                                        files::FileOps& ops) {
  data_dir = without_trailing_separator(std::move(data_dir));
  staging_dir = without_trailing_separator(std::move(staging_dir));

  // 1. to 3.: nothing in D changes; S is the caller's to remove.
  const fs::path staged_vault = staging_dir / kAuthorVaultFile;
  if (auto vault = co_await files::write_state_file(staged_vault, sealed_vault, ops); !vault) {
    co_return std::unexpected(failure_of(vault.error()));
  }
  files::RestorePlan plan;
  if (auto live = co_await plan_live_files(data_dir, plan); !live) co_return std::unexpected(failure_of(live.error()));
  if (auto staged = co_await plan_staged_files(staging_dir, plan); !staged) {
    co_return std::unexpected(failure_of(staged.error()));
  }
  plan.insert_or_assign(data_dir / kAuthorVaultFile, staged_vault);
  const fs::path marker = data_dir / kRestoreMarkerFile;
  if (auto marked = co_await files::write_state_file(marker, backup_digest, ops); !marked) {
    // The marker may be in place even so (only the directory sync failed).
    (void)co_await files::remove_staged_file(marker, ops);
    co_return std::unexpected(failure_of(marked.error()));
  }

  // 4. Every destination: the former file out of the way, the staged one into its place.
  // One blocking task for all of them: a few file-system calls per destination cost less
  // than a hop to the pool for each.
  std::vector<JournalEntry> journal;
  journal.reserve(plan.size());
  std::optional<std::string> failure;
  auto move_all = [&]() -> Result<void> {
    failure = move_plan_into_place(data_dir, staging_dir, plan, journal, ops);
    if (failure) return {};
    // Step 5 removes S, the only other copy of each displaced file: the moves go to disk first.
    if (auto synced = sync_live_directories(journal, ops); !synced) failure = synced.error().display();
    return {};
  };
  // A task that never ran (or stopped part way) fails the commit like any other step.
  if (auto moved = co_await files::run_blocking_io(std::move(move_all)); !moved && !failure) {
    failure = moved.error().display();
  }
  if (failure) {
    co_return std::unexpected(co_await roll_back_namespace_commit(marker, staging_dir, journal, *failure, ops));
  }

  // 5. S holds only the displaced files now.
  co_await remove_tree(staging_dir);
  if (auto unmarked = co_await files::remove_staged_file(marker, ops); !unmarked) {
    co_return std::unexpected(failure_of(unmarked.error()));
  }
  co_return RestoreResult{};
}

}  // namespace ruded::backup
