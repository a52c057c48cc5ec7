/*
 * Carries the vault record to and from CBOR through the shared codec templates, adding just the
 * secret-buffer encoder and a prefix that names the failing record.
 */
#include "native/records/vault_payload.hpp"

#include "native/records/canonical.hpp"

namespace ruded::records {

Result<crypto::SecureBuffer> encode_publisher_vault_payload(const PublisherVaultPayload& payload) {
  return to_canonical_cbor_secret(payload);
}

Result<PublisherVaultPayload> decode_publisher_vault_payload(ByteView plaintext) {
  auto payload = decode_cbor<PublisherVaultPayload>(plaintext);
  if (!payload) return fail_protocol("vault payload: " + payload.error().text());
  return std::move(*payload);
}

}  // namespace ruded::records
