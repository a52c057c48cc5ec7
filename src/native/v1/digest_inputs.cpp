/*
 * Builds the exact bytes that get hashed or authenticated: a CBOR array opening with a label that
 * separates one purpose from another, followed by the values in a fixed order. Tuples made only of
 * 32-byte values go through encode_values; those holding a list, a record or an amount assemble
 * their elements themselves. Both routes end in encode. Changing a label, the order or the number
 * of elements changes every digest derived from that tuple.
 */
#include "native/v1/digest_inputs.hpp"

#include <initializer_list>
#include <vector>

#include "native/records/cbor_writer.hpp"

namespace ruded::v1 {

namespace {

using records::CborValue;

CborValue label(std::string_view text) { return CborValue::byte_array(as_bytes(text)); }
CborValue value32(const Bytes32& value) { return CborValue::byte_array(value); }
// Stands in for an absent binding, so a claim has the same number of elements with or without one.
const Bytes32 kNoBinding{};

Bytes encode(std::vector<CborValue> elements) {
  // Only maps inside embedded records are reordered; the array keeps its order.
  return records::canonical_cbor(CborValue::array(std::move(elements)));
}

// Takes pointers to avoid copying into the list; they must stay valid until the call returns,
// which holds for the callers here, whose pointers lead to their own reference parameters or to
// kNoBinding.
Bytes encode_values(std::string_view tuple_label, std::initializer_list<const Bytes32*> values) {
  std::vector<CborValue> elements;
  // One extra slot for the label.
  elements.reserve(1 + values.size());
  elements.push_back(label(tuple_label));
  for (const Bytes32* value : values) elements.push_back(value32(*value));
  return encode(std::move(elements));
}

}  // namespace

// Five values after the label make a six-element array.
Bytes encode_key_envelope_aad(const Bytes32& publisher_id, const Bytes32& chapter_id, const Bytes32& offer_hash,
                              const Bytes32& request_hash, const Bytes32& reader_public_key) {
  return encode_values(kKeyEnvelopeAadLabel, {&publisher_id, &chapter_id, &offer_hash, &request_hash, &reader_public_key});
}

Bytes encode_evm_payment_claim(const Bytes32& offer_nonce, const Bytes32& claim_public_key,
                               const Bytes32& claim_value, const std::optional<Bytes32>& binding) {
  // &*binding points into the caller's optional, which outlives this call.
  return encode_values(kEvmPaymentClaimLabel,
                       {&offer_nonce, &claim_public_key, &claim_value, binding ? &*binding : &kNoBinding});
}

Bytes encode_chapter_revision_input(const Bytes32& chapter_id, const Bytes32& content_id,
                                    const Bytes32& chapter_key_commitment) {
  return encode_values(kChapterRevisionLabel, {&chapter_id, &content_id, &chapter_key_commitment});
}

// Takes no key or content value, so the result stays the same for a publisher and chapter when the
// chapter's content changes.
Bytes encode_gift_ledger_id_input(const Bytes32& publisher_id, const Bytes32& chapter_id) {
  return encode_values(kGiftLedgerLabel, {&publisher_id, &chapter_id});
}

Bytes encode_content_id_input(const Bytes32& chapter_id, std::span<const Bytes32> page_blob_ids) {
  std::vector<CborValue> ids;
  ids.reserve(page_blob_ids.size());
  // Page order is kept and is part of the identity: the same pages in another order encode
  // differently.
  for (const Bytes32& id : page_blob_ids) ids.push_back(value32(id));
  std::vector<CborValue> elements;
  elements.reserve(3);
  elements.push_back(label(kContentIdLabel));
  elements.push_back(value32(chapter_id));
  // The IDs go in as one nested array, so the outer array has three elements however many pages
  // there are.
  elements.push_back(CborValue::array(std::move(ids)));
  return encode(std::move(elements));
}

// Differs from the EVM claim in carrying the whole offer where that one has only the offer's
// nonce.
Bytes encode_sei_payment_claim(const records::ChapterOffer& offer, const Bytes32& claim_public_key,
                               const Bytes32& claim_value, const std::optional<Bytes32>& binding) {
  std::vector<CborValue> elements;
  elements.reserve(5);
  elements.push_back(label(kSeiNativePaymentClaimLabel));
  // Embedded as a CBOR value within the array, so canonical_cbor also orders the maps inside the
  // offer.
  elements.push_back(records::DefaultCodec<records::ChapterOffer>::to_value(offer));
  elements.push_back(value32(claim_public_key));
  elements.push_back(value32(claim_value));
  elements.push_back(value32(binding ? *binding : kNoBinding));
  return encode(std::move(elements));
}

// The plan arrives already converted to a CBOR value and is moved in; this function adds the label
// and the fee ceiling, so a plan with another ceiling encodes differently.
Bytes encode_native_sei_transfer_plan_value(CborValue plan, records::UInt128 maximum_fee_wei) {
  std::vector<CborValue> elements;
  elements.reserve(3);
  elements.push_back(label(kNativeSeiTransferPlanLabel));
  elements.push_back(std::move(plan));
  elements.push_back(records::amount_value(maximum_fee_wei));
  return encode(std::move(elements));
}

}  // namespace ruded::v1
