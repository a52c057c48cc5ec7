// copy_file_replacing: copies a file over a destination without ever truncating the
// destination first. The bytes go into a temporary file beside the destination, which is
// synced and renamed over it (atomic_replace.hpp), so a failed copy leaves an older file at
// the destination whole. Used to save a staged backup export where the user chose.
//
// Blocking: call only on the blocking pool.
#pragma once

#include <filesystem>

#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::files {

// Reads the source in steps of 8,192 bytes through one buffer. A source that cannot be
// opened fails before anything is created. Errors are the failing step's, unchanged.
[[nodiscard]] Result<void> copy_file_replacing(FileOps& ops, const std::filesystem::path& source,
                                               const std::filesystem::path& destination);

}  // namespace ruded::files
