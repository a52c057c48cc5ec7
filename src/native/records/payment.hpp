// Payment records kept inside the encrypted vaults: the reader's automatic spending limits
// (AutomaticSpendPolicy inside AutomaticSpendState, the reader library's
// `automatic_spend`), the payment wallet secret (the `payment_wallet` of the reader library
// and of the publisher vault payload), and the EVM claim binding of a pending fulfilment
// (EvmClaimBinding with its CommitmentScheme).
//
//   AutomaticSpendPolicy  strict; per_transaction_max_fee_wei 0 when missing, always written
//   AutomaticSpendState   tolerant (undeclared keys skipped)
//   PaymentWalletSecret   {"secret": [32 integers]}, strict; every read checks the key range
//                         (1 <= k <= n - 1) and fails with "invalid payment wallet secret"
//   EvmClaimBinding       strict; commitment_scheme "legacy_sha256" when missing, always written
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::records {

struct AutomaticSpendPolicy {
  std::vector<std::uint64_t> allowed_networks;  // stored order, repeats kept
  std::vector<std::string> allowed_assets;
  UInt128 per_transaction_max_minor = 0;
  UInt128 per_transaction_max_fee_wei = 0;
  UInt128 daily_max_minor = 0;
  UInt128 session_max_minor = 0;
  friend bool operator==(const AutomaticSpendPolicy&, const AutomaticSpendPolicy&) = default;
};
constexpr auto describe(For<AutomaticSpendPolicy>) {
  using R = AutomaticSpendPolicy;
  return record<R>("AutomaticSpendPolicy", UnknownKeys::Refuse, field("allowed_networks", &R::allowed_networks),
                   field("allowed_assets", &R::allowed_assets),
                   field("per_transaction_max_minor", &R::per_transaction_max_minor),
                   field("per_transaction_max_fee_wei", &R::per_transaction_max_fee_wei,
                         default_when_missing(UInt128{0})),
                   field("daily_max_minor", &R::daily_max_minor), field("session_max_minor", &R::session_max_minor));
}

struct AutomaticSpendState {
  AutomaticSpendPolicy policy;
  std::uint64_t day = 0;  // the day that daily_spent_minor counts
  UInt128 daily_spent_minor = 0;
  friend bool operator==(const AutomaticSpendState&, const AutomaticSpendState&) = default;
};
constexpr auto describe(For<AutomaticSpendState>) {
  using R = AutomaticSpendState;
  return record<R>("AutomaticSpendState", UnknownKeys::Skip, field("policy", &R::policy), field("day", &R::day),
                   field("daily_spent_minor", &R::daily_spent_minor));
}

// The codec of wallet::PaymentWalletSecret: a map of the one key "secret" (an array of 32
// integers), read strictly and then range-checked. Name it in a field as
//   field("payment_wallet", &X::payment_wallet, null_when_absent, codec<PaymentWalletSecretCodec>)
// for the optional form of both vaults (null or undefined: none).
struct PaymentWalletSecretCodec {
  using value_type = wallet::PaymentWalletSecret;
  static CborValue to_value(const wallet::PaymentWalletSecret& secret);
  template <class Sink>
  static void write_canonical(Sink& s, const wallet::PaymentWalletSecret& secret) {
    static constexpr std::uint8_t kHead[] = {0xa1, 0x66, 's', 'e', 'c', 'r', 'e', 't'};
    s.write(kHead, sizeof kHead);
    detail::write_byte_elements(s, ByteView(secret.bytes()));
  }
  // The record without the range check (deserialize_payment_wallet_secret).
  [[nodiscard]] static Decoded<crypto::SecretKey32> decode_unchecked(RecordDecoder& d);
  // The record, range-checked (decode_payment_wallet_secret).
  [[nodiscard]] static Decoded<wallet::PaymentWalletSecret> decode_value(RecordDecoder& d);
  static DecodeStatus decode(RecordDecoder& d, wallet::PaymentWalletSecret& out);
  static std::string expecting() { return "struct PaymentWalletSecret"; }
};

// 32 bytes read as a big-endian integer k: unchanged when 1 <= k <= n - 1 (n the order of
// the secp256k1 group), else "invalid payment wallet secret".
[[nodiscard]] Decoded<wallet::PaymentWalletSecret> validate_payment_wallet_secret(const crypto::SecretKey32& secret);

enum class CommitmentScheme : std::uint8_t { LegacySha256, PoseidonV2 };
constexpr auto describe(For<CommitmentScheme>) {
  return enumeration<CommitmentScheme>("CommitmentScheme", variant(CommitmentScheme::LegacySha256, "legacy_sha256"),
                                       variant(CommitmentScheme::PoseidonV2, "poseidon_v2"));
}

// CommitmentScheme is also read from a bare byte string holding the name (as from a text),
// besides the text and one-entry-map forms of every enumeration.
struct CommitmentSchemeCodec : EnumCodec<CommitmentScheme> {
  static DecodeStatus decode(RecordDecoder& d, CommitmentScheme& out);
};

struct EvmClaimBinding {
  CommitmentScheme commitment_scheme = CommitmentScheme::LegacySha256;
  std::uint64_t chain_id = 0;
  std::string contract_address;
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  Bytes32 revision_id{};
  Bytes32 purchase_id{};
  Bytes32 claim_id{};
  Bytes32 offer_id{};
  Bytes32 reader_public_key{};
  Bytes32 key_commitment{};
  friend bool operator==(const EvmClaimBinding&, const EvmClaimBinding&) = default;
};
constexpr auto describe(For<EvmClaimBinding>) {
  using R = EvmClaimBinding;
  return record<R>("EvmClaimBinding", UnknownKeys::Refuse,
                   field("commitment_scheme", &R::commitment_scheme,
                         default_when_missing(CommitmentScheme::LegacySha256), codec<CommitmentSchemeCodec>),
                   field("chain_id", &R::chain_id), field("contract_address", &R::contract_address),
                   field("publisher_id", &R::publisher_id), field("chapter_id", &R::chapter_id),
                   field("revision_id", &R::revision_id), field("purchase_id", &R::purchase_id),
                   field("claim_id", &R::claim_id), field("offer_id", &R::offer_id),
                   field("reader_public_key", &R::reader_public_key), field("key_commitment", &R::key_commitment));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::AutomaticSpendPolicy);
RUDED_RECORD_CODECS_EXTERN(ruded::records::AutomaticSpendState);
RUDED_RECORD_CODECS_EXTERN(ruded::records::CommitmentScheme);
RUDED_RECORD_CODECS_EXTERN(ruded::records::EvmClaimBinding);
