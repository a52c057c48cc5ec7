// "author.vault" as bytes: the publisher's PublisherVaultPayload sealed in the vault
// container (vault.hpp), and the author vault record opened from it.
//
//   seal_vault_file / open_vault_file    payload <-> container bytes (version 2 written,
//                                        versions 1 and 2 read)
//   seal_vault / unlock_author_vault     the author vault record <-> container bytes; the
//                                        record carries the payment rail its opener gives
//
// Sealing checks the passphrase first (at least 12 bytes), then draws salt and nonce and
// derives the key, then encodes the payload canonically into a wiping buffer and encrypts
// it. Opening checks the header, derives, authenticates and decodes the plaintext without a
// canonical comparison. Failures: "vault passphrase must be at least 12 bytes" and "invalid
// vault header" (InvalidProtocolObject), CryptographicOperationFailed (random source,
// derivation, encryption, authentication: a wrong passphrase or any altered byte), "vault
// payload: " and the decoder's message. Key and plaintext are wiped on every path.
//
// Synchronous and pure apart from the system random source; each call runs one Argon2id
// derivation (64 MiB): call on the blocking pool. Nothing here touches a file.
#pragma once

#include <string_view>

#include "native/author/author_vault.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/vault_payload.hpp"

namespace ruded::vault {

[[nodiscard]] Result<Bytes> seal_vault_file(const records::PublisherVaultPayload& payload,
                                            std::string_view passphrase);
[[nodiscard]] Result<records::PublisherVaultPayload> open_vault_file(ByteView container, std::string_view passphrase);

// Seals the record's payload; the record is not changed.
[[nodiscard]] Result<Bytes> seal_vault(const author::AuthorVault& vault, std::string_view passphrase);
// Opens the container and gives the record the rail `payment_verifier`.
[[nodiscard]] Result<author::AuthorVault> unlock_author_vault(ByteView container, std::string_view passphrase,
                                                              payment::PaymentVerifierHandle payment_verifier);

}  // namespace ruded::vault
