// Creating the directories the program keeps its files in. Every directory it creates is
// 0700: they hold vaults, drafts and staged pages.
#pragma once

#include <filesystem>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::files {

// Creates `path` and every missing parent (0700 each); an existing directory is success.
// Blocking: for code that already runs on the blocking pool. Fails with the system's error.
[[nodiscard]] Result<void> create_directories_blocking(const std::filesystem::path& path);

// The same, and each directory it makes (or finds made meanwhile by another writer) is made
// durable by syncing its parent through `ops`: a file later synced into the deepest
// directory then cannot vanish with it in a power loss. Blocking. A failed sync is the
// system's error; the directories made so far stay.
[[nodiscard]] Result<void> create_directories_durable_blocking(const std::filesystem::path& path,
                                                               FileOps& ops = system_file_ops());

// The durable form as one step on the runtime's blocking pool ("background task failed" when
// the step cannot deliver its result): the directories a state file goes into (the manifest
// and delegation folders, staging areas) must not vanish in a power loss after a write into
// them was reported done. A directory that exists already costs no sync.
[[nodiscard]] async::awaitable<Result<void>> create_directories(std::filesystem::path path,
                                                                FileOps& ops = system_file_ops());

}  // namespace ruded::files
