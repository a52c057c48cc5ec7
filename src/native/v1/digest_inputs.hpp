// Labelled digest inputs: short fixed-shape tuples encoded as one canonical CBOR array whose
// first element is a domain label, so digests of different purposes never coincide. The
// caller hashes the bytes (an identifier) or passes them as associated data; these
// functions never hash.
//
// Element forms: a label is an array of its ASCII byte values (head 0x98 0x21 for the
// 33-byte labels), never a text string; a 32-byte value is an array of 32 integers; a list
// of them an array of such arrays; an embedded record is the value tree its writer builds,
// in canonical form; a 128-bit integer is plain below 2^64 and a tag-2 bignum above. The
// array itself keeps its element order.
//
//   encode_key_envelope_aad          "ruded-key-envelope-aad-v1"          publisher, chapter, offer hash,
//                                                                         request hash, reader key
//   encode_evm_payment_claim         "ruded-evm-payment-claim-v1"         offer nonce, claim key, claim value,
//                                                                         binding (zeros when absent)
//   encode_chapter_revision_input    "ruded-v1-chapter-revision"          chapter, content id, key commitment
//   encode_gift_ledger_id_input      "ruded-v1-gift-ledger"               publisher, chapter
//   encode_content_id_input          "ruded-v1-content-id"                chapter, page blob ids (in page order)
//   encode_sei_payment_claim         "ruded-sei-native-payment-claim-v1"  chapter offer map, claim key,
//                                                                         claim value, binding
//   encode_native_sei_transfer_plan  "ruded-native-sei-transfer-plan-v1"  plan map, maximum fee in wei
//
// Each operation carries its own label. Any values are accepted (all-zero identifiers, an
// empty page list); refusing them is the caller's business. None can fail but the transfer
// plan's, whose embedded writer is the wallet's ("CBOR serialization: …"). Pure functions;
// any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/offers.hpp"
#include "native/records/record.hpp"

namespace ruded::v1 {

inline constexpr std::string_view kKeyEnvelopeAadLabel = "ruded-key-envelope-aad-v1";
inline constexpr std::string_view kEvmPaymentClaimLabel = "ruded-evm-payment-claim-v1";
inline constexpr std::string_view kChapterRevisionLabel = "ruded-v1-chapter-revision";
inline constexpr std::string_view kGiftLedgerLabel = "ruded-v1-gift-ledger";
inline constexpr std::string_view kContentIdLabel = "ruded-v1-content-id";
inline constexpr std::string_view kSeiNativePaymentClaimLabel = "ruded-sei-native-payment-claim-v1";
inline constexpr std::string_view kNativeSeiTransferPlanLabel = "ruded-native-sei-transfer-plan-v1";

[[nodiscard]] Bytes encode_key_envelope_aad(const Bytes32& publisher_id, const Bytes32& chapter_id,
                                            const Bytes32& offer_hash, const Bytes32& request_hash,
                                            const Bytes32& reader_public_key);
[[nodiscard]] Bytes encode_evm_payment_claim(const Bytes32& offer_nonce, const Bytes32& claim_public_key,
                                             const Bytes32& claim_value, const std::optional<Bytes32>& binding);
[[nodiscard]] Bytes encode_chapter_revision_input(const Bytes32& chapter_id, const Bytes32& content_id,
                                                  const Bytes32& chapter_key_commitment);
[[nodiscard]] Bytes encode_gift_ledger_id_input(const Bytes32& publisher_id, const Bytes32& chapter_id);
[[nodiscard]] Bytes encode_content_id_input(const Bytes32& chapter_id, std::span<const Bytes32> page_blob_ids);
[[nodiscard]] Bytes encode_sei_payment_claim(const records::ChapterOffer& offer, const Bytes32& claim_public_key,
                                             const Bytes32& claim_value, const std::optional<Bytes32>& binding);

// The transfer plan is embedded as whatever value tree its writer builds (the wallet's
// record). The maximum fee is taken as given: the wallet computes gas limit times fee per
// gas in 128 bits and refuses an overflow before calling.
[[nodiscard]] Bytes encode_native_sei_transfer_plan_value(records::CborValue plan,
                                                          records::UInt128 maximum_fee_wei);
template <class Plan>
[[nodiscard]] Result<Bytes> encode_native_sei_transfer_plan(const Plan& plan, records::UInt128 maximum_fee_wei) {
  auto tree = records::to_cbor_value(plan);
  if (!tree) return fail_protocol("CBOR serialization: " + tree.error().message);
  return encode_native_sei_transfer_plan_value(std::move(*tree), maximum_fee_wei);
}

}  // namespace ruded::v1
