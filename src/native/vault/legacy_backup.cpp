/*
 * Opens the container with the shared vault routine, then decodes the backup record from its
 * plaintext; container errors pass through unchanged.
 */
#include "native/vault/legacy_backup.hpp"

#include <utility>

#include "native/vault/vault.hpp"

namespace ruded::vault {

Result<records::PublisherNamespaceBackup> open_legacy_publisher_backup(ByteView container,
                                                                       std::string_view passphrase) {
  auto plaintext = open_vault_container(container, passphrase);
  if (!plaintext) return fail(std::move(plaintext.error()));
  auto backup = records::decode_cbor<records::PublisherNamespaceBackup>(plaintext->view());
  // The prefix tells a decoding failure from a failed unlock.
  if (!backup) return fail_protocol("vault payload: " + backup.error().text());
  return std::move(*backup);
}

}  // namespace ruded::vault
