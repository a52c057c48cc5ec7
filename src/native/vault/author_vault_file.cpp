/*
 * Converts between a publisher payload and sealed container bytes, in two layers. The inner pair
 * works on the bare payload; the outer pair takes that payload out of the author record or builds
 * a record around it. Container errors pass up unchanged.
 */
#include "native/vault/author_vault_file.hpp"

#include <utility>

#include "native/vault/vault.hpp"

namespace ruded::vault {

Result<Bytes> seal_vault_file(const records::PublisherVaultPayload& payload, std::string_view passphrase) {
  // The passphrase check and the key derivation come before the payload is encoded.
  auto sealer = VaultSealer::create(passphrase);
  if (!sealer) return fail(std::move(sealer.error()));
  auto plaintext = records::encode_publisher_vault_payload(payload);
  if (!plaintext) return fail(std::move(plaintext.error()));
  // Sealing is called on an rvalue and spends the sealer, so its salt, key and nonce serve this
  // one container.
  return std::move(*sealer).seal(plaintext->view());
}

Result<records::PublisherVaultPayload> open_vault_file(ByteView container, std::string_view passphrase) {
  auto plaintext = open_vault_container(container, passphrase);
  if (!plaintext) return fail(std::move(plaintext.error()));
  return records::decode_publisher_vault_payload(plaintext->view());  // the plaintext wipes itself
}

Result<Bytes> seal_vault(const author::AuthorVault& vault, std::string_view passphrase) {
  // The payment verifier is not part of the sealed bytes, so unlocking must be given one again.
  return seal_vault_file(vault.payload, passphrase);
}

Result<author::AuthorVault> unlock_author_vault(ByteView container, std::string_view passphrase,
                                                payment::PaymentVerifierHandle payment_verifier) {
  auto payload = open_vault_file(container, passphrase);
  if (!payload) return fail(std::move(payload.error()));
  return author::AuthorVault{std::move(*payload), std::move(payment_verifier)};
}

}  // namespace ruded::vault
