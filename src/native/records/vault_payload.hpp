// The publisher's secret state, the plaintext of "author.vault": PublisherVaultPayload.
// It holds the root secret, every chapter key, the signed objects the publisher issued,
// the history with which the author service refuses replayed requests and reused payments,
// the gift bookkeeping and the payment wallet secret.
//
// Written (encode_publisher_vault_payload): one canonical map of all 17 entries, whatever
// their values (empty maps a0, empty sets and lists 80, no wallet f6), into a wiping buffer;
// the top-level keys stand in the order offers, delegations, revocations, root_secret,
// chapter_keys, gift_intents, gift_ledgers, grant_claims, chapter_heads, used_payments,
// used_requests, offer_versions, payment_wallet, product_offers, gift_operations,
// issued_envelopes, issued_product_access.
//
// Read (decode_publisher_vault_payload): one pass over the decrypted plaintext, without a
// canonical comparison, bytes after the record ignored; keys in any order; an undeclared
// key skipped with its value; root_secret, chapter_keys, delegations, revocations,
// used_requests and used_payments required, the other maps empty when missing; a repeated
// map key keeps the later value, a set one copy; the wallet secret range-checked.
//
// The codec has no size limit: the author workflow encodes a copy to hold the record under
// its ceiling. Plain values; any thread. The secrets (root secret, chapter keys, wallet
// secret) live in wiping types and the encoded bytes in a wiping buffer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/access.hpp"
#include "native/records/delegation.hpp"
#include "native/records/gift.hpp"
#include "native/records/manifest_ref.hpp"
#include "native/records/offers.hpp"
#include "native/records/payment.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"
#include "native/v1/signed_object.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::records {

struct PublisherVaultPayload {
  crypto::SecretKey32 root_secret;                                          // the root Ed25519 seed
  std::map<Bytes32, crypto::SecretKey32> chapter_keys;                      // chapter id -> content key
  std::map<Bytes32, ManifestRef> chapter_heads;                             // chapter id -> head manifest
  std::vector<v1::SignedObject<Delegation>> delegations;                    // in their own order
  std::vector<v1::SignedObject<Revocation>> revocations;                    // in their own order
  std::map<Bytes32, v1::SignedObject<ChapterOffer>> offers;                 // offer hash -> offer
  std::map<Bytes32, std::uint64_t> offer_versions;                          // chapter id -> latest offer_version
  std::map<Bytes32, v1::SignedObject<ProductOffer>> product_offers;         // offer hash -> offer
  std::set<Bytes32> used_requests;                                          // request hashes answered
  std::set<std::string> used_payments;                                      // payment ids used
  std::map<Bytes32, IssuedEnvelope> issued_envelopes;                       // request hash -> answer
  std::map<Bytes32, IssuedProductAccess> issued_product_access;             // request hash -> answer
  std::map<Bytes32, std::set<Bytes32>> grant_claims;                        // grant hash -> chapters unlocked
  std::optional<wallet::PaymentWalletSecret> payment_wallet;
  GiftIntents gift_intents;
  GiftLedgers gift_ledgers;
  GiftOperations gift_operations;
  friend bool operator==(const PublisherVaultPayload&, const PublisherVaultPayload&) = default;
};
constexpr auto describe(For<PublisherVaultPayload>) {
  using R = PublisherVaultPayload;
  return record<R>("PublisherVaultPayload", UnknownKeys::Skip, field("root_secret", &R::root_secret),
                   field("chapter_keys", &R::chapter_keys),
                   field("chapter_heads", &R::chapter_heads, empty_when_missing),
                   field("delegations", &R::delegations), field("revocations", &R::revocations),
                   field("offers", &R::offers, empty_when_missing),
                   field("offer_versions", &R::offer_versions, empty_when_missing),
                   field("product_offers", &R::product_offers, empty_when_missing),
                   field("used_requests", &R::used_requests), field("used_payments", &R::used_payments),
                   field("issued_envelopes", &R::issued_envelopes, empty_when_missing),
                   field("issued_product_access", &R::issued_product_access, empty_when_missing),
                   field("grant_claims", &R::grant_claims, empty_when_missing),
                   field("payment_wallet", &R::payment_wallet, null_when_absent, codec<PaymentWalletSecretCodec>),
                   field("gift_intents", &R::gift_intents, empty_when_missing),
                   field("gift_ledgers", &R::gift_ledgers, empty_when_missing),
                   field("gift_operations", &R::gift_operations, empty_when_missing));
}

// The canonical bytes, in a wiping buffer. Fails only as to_canonical_cbor_secret does
// ("CBOR serialization: …"), which no field of this record can.
[[nodiscard]] Result<crypto::SecureBuffer> encode_publisher_vault_payload(const PublisherVaultPayload& payload);

// Reads the record at the start of the decrypted plaintext; bytes after it are ignored.
// A failure is InvalidProtocolObject "vault payload: " + the decode error's text
// (Semantic(None, "missing field `root_secret`"), …); the caller wipes the plaintext.
[[nodiscard]] Result<PublisherVaultPayload> decode_publisher_vault_payload(ByteView plaintext);

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::PublisherVaultPayload);
