#include "native/files/state_file_set.hpp"

#include <optional>

#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"

namespace ruded::files {

namespace {
struct StateFileSnapshot {
  std::filesystem::path path;
  std::optional<Bytes> previous;
};
}  // namespace

async::awaitable<Result<void>> write_state_files(std::vector<StateFileEntry> entries, FileOps& ops) {
  std::vector<StateFileSnapshot> snapshots;
  snapshots.reserve(entries.size());
  for (const auto& entry : entries) {
    auto previous = co_await read_optional_file(entry.path, ops);
    if (!previous) co_return fail(previous.error());
    snapshots.push_back({entry.path, std::move(*previous)});
  }

  std::size_t failed_at = entries.size();
  std::optional<NativeError> commit_error;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto written = co_await write_state_file(entries[i].path, entries[i].contents, ops);
    if (!written) {
      failed_at = i;
      commit_error = written.error();
      break;
    }
  }
  if (!commit_error) co_return Result<void>{};

  // The failed write may have landed before its failure was seen (a directory sync after
  // the rename), so it is restored too.
  std::optional<NativeError> rollback_error;
  for (std::size_t i = failed_at + 1; i-- > 0;) {
    auto restored = co_await write_or_remove_state_file(snapshots[i].path, std::move(snapshots[i].previous), ops);
    if (!restored && !rollback_error) rollback_error = restored.error();
  }
  if (!rollback_error) co_return fail(std::move(*commit_error));
  co_return fail(NativeError::io("generation commit failed: " + commit_error->display() +
                                 "; rollback failed: " + rollback_error->display()));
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
