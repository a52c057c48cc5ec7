// Where the program keeps its files: $XDG_DATA_HOME/<application identifier>/, with
// XDG_DATA_HOME defaulting to $HOME/.local/share. Created 0700 on first use. What can be
// made again (the webview's cache) goes to $XDG_CACHE_HOME/<application identifier>/, with
// XDG_CACHE_HOME defaulting to $HOME/.cache.
#pragma once

#include <filesystem>

#include "native/error/native_error.hpp"

namespace ruded::platform {

// The path only; nothing is created. Fails when neither XDG_DATA_HOME nor HOME is set.
[[nodiscard]] Result<std::filesystem::path> data_directory_path();

// The path, created with mode 0700 (parents as needed) when missing.
[[nodiscard]] Result<std::filesystem::path> ensure_data_directory();

// The cache directory, created with mode 0700 (parents as needed) when missing. Fails when
// neither XDG_CACHE_HOME nor HOME is set, or it cannot be made.
[[nodiscard]] Result<std::filesystem::path> ensure_cache_directory();

}  // namespace ruded::platform
