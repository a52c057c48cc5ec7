// Creating the directories the program keeps its files in. Every directory it creates is
// 0700: they hold vaults, drafts and staged pages.
#pragma once

#include <filesystem>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"

namespace ruded::files {

// Creates `path` and every missing parent (0700 each); an existing directory is success.
// Blocking: for code that already runs on the blocking pool. Fails with the system's error.
[[nodiscard]] Result<void> create_directories_blocking(const std::filesystem::path& path);

// The same as one step on the runtime's blocking pool ("background task failed" when the step
// cannot deliver its result).
[[nodiscard]] async::awaitable<Result<void>> create_directories(std::filesystem::path path);

}  // namespace ruded::files
