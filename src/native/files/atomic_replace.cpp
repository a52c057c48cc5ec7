/*
 * Replaces a file by filling a temporary one and renaming it over the target. check_replace_target
 * splits the path, replace_file does the blocking work in the fixed order fill, sync, close,
 * rename, directory sync, and replace_file_async runs both, with only the second on the blocking
 * pool. Every failure up to and including the rename goes through abandon, which removes the
 * temporary file.
 */
#include "native/files/atomic_replace.hpp"

#include "native/files/blocking_io.hpp"
#include "native/files/process_sequence.hpp"
#include "native/text/unicode.hpp"

namespace ruded::files {

Result<ReplaceTarget> check_replace_target(const std::filesystem::path& path) {
  // "/" has a root but no relative part and is refused here; a bare "a" passes with an empty
  // directory; "dir/" has an empty filename and fails below.
  if (path.empty() || (path.has_root_path() && !path.has_relative_path())) {
    return fail(NativeError::io("state file has no parent", NativeError::IoKind::InvalidInput));
  }
  const std::filesystem::path name = path.filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !text::is_valid_utf8(text)) {
    return fail(NativeError::io("state file name is invalid", NativeError::IoKind::InvalidInput));
  }
  return ReplaceTarget{path.parent_path(), text};
}

std::string temporary_file_name(std::string_view name, std::uint64_t process_id, std::uint64_t sequence) {
  std::string out = ".";
  out.append(name);
  out.append(".tmp-");
  out.append(std::to_string(process_id));
  out.push_back('-');
  out.append(std::to_string(sequence));
  return out;
}

Result<void> replace_file(FileOps& ops, const ReplaceTarget& target,
                          const std::function<Result<void>(int fd)>& fill, bool* rename_tried) {
  // The temporary file shares the target's directory so that the rename stays within one file
  // system; process id and sequence keep concurrent writers' files apart.
  const std::filesystem::path temporary =
      target.directory / temporary_file_name(target.name, current_process_id(), next_process_sequence());
  const std::filesystem::path destination = target.directory / target.name;

  auto abandon = [&](NativeError error) -> Result<void> {
    (void)ops.remove(temporary);
    return fail(std::move(error));
  };

  auto fd = ops.open(temporary, OpenMode::CreateTruncate);
  if (!fd) return abandon(fd.error());
  // Contents are synced before the rename, otherwise a crash could leave the target's name on
  // incomplete data. The explicit close lets its error still stop the replacement.
  auto written = [&]() -> Result<void> {
    FileCloser file(ops, *fd);
    if (auto filled = fill(*fd); !filled) return filled;
    if (auto synced = ops.sync(*fd); !synced) return synced;
    return file.close();
  }();
  if (!written) return abandon(written.error());
  // A rename that reports a failure may still have happened (a reply lost on a network file
  // system), so the caller counts the target as possibly replaced from here on.
  if (rename_tried != nullptr) *rename_tried = true;
  if (auto renamed = ops.rename(temporary, destination); !renamed) return abandon(renamed.error());

  // On Linux only a synced directory makes the rename itself survive a crash.
  return sync_directory(ops, target.directory);
}

async::awaitable<Result<void>> replace_file_async(std::filesystem::path path, FillFile fill, FileOps& ops) {
  auto target = check_replace_target(path);
  if (!target) co_return fail(target.error());
  // fill is move-only and std::function needs a copyable callable, hence the inner lambda holding
  // a reference. The references stay valid because this coroutine's frame waits for the step.
  co_return co_await run_blocking_io([&]() { return replace_file(ops, *target, [&](int fd) { return fill(fd); }); });
}

}  // namespace ruded::files
