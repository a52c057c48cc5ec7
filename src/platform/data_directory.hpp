// Where the program keeps its files: $XDG_DATA_HOME/<application identifier>/, with
// XDG_DATA_HOME defaulting to $HOME/.local/share. Created 0700 on first use.
#pragma once

#include <filesystem>

#include "native/error/native_error.hpp"

namespace ruded::platform {

// The path only; nothing is created. Fails when neither XDG_DATA_HOME nor HOME is set.
[[nodiscard]] Result<std::filesystem::path> data_directory_path();

// The path, created with mode 0700 (parents as needed) when missing.
[[nodiscard]] Result<std::filesystem::path> ensure_data_directory();

}  // namespace ruded::platform
