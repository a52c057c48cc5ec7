/*
 * Serialises a signed publisher manifest, names its file by the SHA-256 of the canonical bytes,
 * makes the directory and writes the file; the steps run in that order and the first failure ends
 * the call with its text.
 */
#include "native/manifests/publisher_manifest_store.hpp"

#include "native/files/directories.hpp"
#include "native/files/state_file.hpp"

namespace ruded::manifests {

// data_dir, directory and object are taken by value so they live in the coroutine frame across its
// suspensions.
async::awaitable<TextResult<std::string>> store_publisher_manifest(std::filesystem::path data_dir,
                                                                   std::string directory,
                                                                   SignedPublisherManifest object,
                                                                   files::FileOps& ops) {
  auto bytes = records::to_canonical_cbor(object);
  if (!bytes) co_return std::unexpected(bytes.error().display());
  const std::string hash = encoding::hex_encode(crypto::sha256(*bytes));
  const std::filesystem::path target_dir = data_dir / directory;
  if (auto made = co_await files::create_directories(target_dir, ops); !made) {
    co_return std::unexpected(made.error().display());
  }
  const std::filesystem::path path = target_dir / (hash + std::string(kManifestFileSuffix));
  if (auto written = co_await files::write_state_file(path, *bytes, ops); !written) {
    co_return std::unexpected(written.error().display());
  }
  co_return hash;
}

}  // namespace ruded::manifests
