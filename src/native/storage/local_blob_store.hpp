// The local blob store: a directory of files named by their hashes. The blob with hash H
// (64 lower-case hex digits) is root/H[0..2]/H, holding exactly its bytes, so the root has
// at most 256 subdirectories. The author service's blob route serves this layout directly
// and pruning walks it.
#pragma once

#include <filesystem>

#include "native/encoding/bytes.hpp"

namespace ruded::storage {

// root / first two hex digits / all 64 hex digits. Cannot fail.
[[nodiscard]] std::filesystem::path blob_file_path(const std::filesystem::path& root, const Bytes32& hash);

}  // namespace ruded::storage
