#include "native/files/state_file_set.hpp"

#include <optional>
#include <utility>

#include "native/files/atomic_replace.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/detail/writer_lock.hpp"
#include "native/files/optional_file.hpp"

namespace ruded::files {

namespace {

struct StateFileSnapshot {
  ReplaceTarget target;
  std::optional<Bytes> previous;
};

Result<void> replace_with(FileOps& ops, const ReplaceTarget& target, ByteView contents,
                          bool* rename_tried = nullptr) {
  return replace_file(ops, target, [&](int fd) { return write_all(ops, fd, contents); }, rename_tried);
}

Result<void> restore(FileOps& ops, const StateFileSnapshot& snapshot) {
  if (snapshot.previous) return replace_with(ops, snapshot.target, *snapshot.previous);
  // A removal is durable only once its directory is synced: else a power loss could bring the
  // new file back and leave the set half new.
  if (auto removed = remove_if_present(ops, snapshot.target.directory / snapshot.target.name); !removed) {
    return removed;
  }
  return sync_directory(ops, snapshot.target.directory);
}

// The whole set, blocking: snapshot, writes, and on a failure the rollback.
Result<void> write_set(FileOps& ops, const std::vector<ReplaceTarget>& targets,
                       const std::vector<StateFileEntry>& entries) {
  std::vector<StateFileSnapshot> snapshots;
  snapshots.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto previous = read_whole_file(ops, entries[i].path);
    if (!previous) return fail(previous.error());
    snapshots.push_back({targets[i], std::move(*previous)});
  }

  std::size_t replaced = entries.size();  // the entries that may have changed: 0 .. replaced - 1
  std::optional<NativeError> commit_error;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool rename_tried = false;
    if (auto written = replace_with(ops, targets[i], entries[i].contents, &rename_tried); !written) {
      replaced = rename_tried ? i + 1 : i;
      commit_error = std::move(written.error());
      break;
    }
  }
  if (!commit_error) return {};

  // A failed write that got as far as its rename may have landed (a directory sync after it
  // failed), so it is restored too; one that failed before is not: its file never changed,
  // and rewriting it on a full disk would only fail as well.
  std::optional<NativeError> rollback_error;
  for (std::size_t i = replaced; i-- > 0;) {
    if (auto restored = restore(ops, snapshots[i]); !restored && !rollback_error) rollback_error = restored.error();
  }
  if (!rollback_error) return fail(std::move(*commit_error));
  return fail(NativeError::io("generation commit failed: " + commit_error->display() +
                              "; rollback failed: " + rollback_error->display()));
}

}  // namespace

async::awaitable<Result<void>> write_state_files(std::vector<StateFileEntry> entries, FileOps& ops) {
  if (entries.empty()) co_return Result<void>{};
  std::vector<ReplaceTarget> targets;
  targets.reserve(entries.size());
  for (const auto& entry : entries) {
    auto target = check_replace_target(entry.path);
    if (!target) co_return fail(target.error());
    targets.push_back(std::move(*target));
  }
  // Cancellation and deadlines reach the set only while it waits for the lock or for the
  // pool, both before anything is read or written. The one blocking step below then runs to
  // its end and nothing after it is awaited, so a started set always finishes (or rolls back).
  auto serialised = co_await detail::state_file_writer_lock().lock();
  co_return co_await run_blocking_io([&]() { return write_set(ops, targets, entries); });
}

async::awaitable<Result<void>> write_state_file_pair(std::filesystem::path first, ByteView first_contents,
                                                     std::filesystem::path second, ByteView second_contents,
                                                     FileOps& ops) {
  std::vector<StateFileEntry> entries;
  entries.push_back({std::move(first), Bytes(first_contents.begin(), first_contents.end())});
  entries.push_back({std::move(second), Bytes(second_contents.begin(), second_contents.end())});
  co_return co_await write_state_files(std::move(entries), ops);
}

}  // namespace ruded::files
