// copy_staged_file_to_destination: saves a staged file (a backup export) where the user
// chose in the save dialog. The destination is never truncated first: the copy goes into a
// temporary file beside it that is synced and renamed over it, so a failed save leaves an
// older file there whole. Runs its work as one step on the runtime's blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/files/file_system.hpp"
#include "native/async/awaitable.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::app {

// `destination` is a picked-file address (a path or a "file" URL on the desktop). Fails
// with the I/O error's text; `file_system` must outlive the call.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> copy_staged_file_to_destination(
    FileSystem& file_system, std::string destination, std::filesystem::path source,
    files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::app
