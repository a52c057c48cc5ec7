#include "native/storage/local_blob_store.hpp"

#include <string>

#include "native/encoding/hex.hpp"

namespace ruded::storage {

std::filesystem::path blob_file_path(const std::filesystem::path& root, const Bytes32& hash) {
  const std::string name = encoding::hex_encode(hash);
  return root / name.substr(0, 2) / name;
}

}  // namespace ruded::storage
