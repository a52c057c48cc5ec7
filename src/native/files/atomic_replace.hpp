// Whole-file replacement, the blocking core of the state-file writer: the new contents go
// into a temporary file beside the target (".<name>.tmp-<process id>-<sequence>", created
// 0600), which is synced to disk, renamed over the target and made durable by syncing the
// directory. A reader of the target sees the complete old or the complete new contents,
// never a mixture. Directories are never created.
//
// Blocking: call only on the blocking pool. It takes no lock; write_state_file()
// (state_file.hpp) is the serialised, asynchronous entry point for application state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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
// contents, but they are not known to be durable.
[[nodiscard]] Result<void> replace_file(FileOps& ops, const ReplaceTarget& target,
                                        const std::function<Result<void>(int fd)>& fill);

}  // namespace ruded::files
