/*
 * Converts the payment wallet secret to and from its one-entry map and reads a commitment scheme
 * by name. For the secret, decode calls decode_value, which runs decode_unchecked and then
 * validate_payment_wallet_secret; a failure in one step skips the rest. The scheme reader handles
 * byte strings itself and leaves other forms to EnumCodec.
 */
#include "native/records/payment.hpp"

namespace ruded::records {
namespace {

// The record's one field, read into a wiping key before the range check.
struct WalletSecretFields {
  crypto::SecretKey32 secret;
};
constexpr auto describe(For<WalletSecretFields>) {
  return record<WalletSecretFields>("PaymentWalletSecret", UnknownKeys::Refuse,
                                    field("secret", &WalletSecretFields::secret));
}

}  // namespace

CborValue PaymentWalletSecretCodec::to_value(const wallet::PaymentWalletSecret& secret) {
  std::vector<CborEntry> entries;
  entries.reserve(1);
  // Key and array form must stay equal to what write_canonical emits.
  entries.push_back({CborValue::static_text("secret"), CborValue::byte_array(ByteView(secret.bytes()))});
  return CborValue::map(std::move(entries));
}

Decoded<crypto::SecretKey32> PaymentWalletSecretCodec::decode_unchecked(RecordDecoder& d) {
  WalletSecretFields fields;
  if (auto s = RecordCodec<WalletSecretFields>::decode(d, fields); !s) return decode_failure(std::move(s.error()));
  return std::move(fields.secret);
}

Decoded<wallet::PaymentWalletSecret> PaymentWalletSecretCodec::decode_value(RecordDecoder& d) {
  auto secret = decode_unchecked(d);
  if (!secret) return decode_failure(std::move(secret.error()));
  return validate_payment_wallet_secret(*secret);
}

DecodeStatus PaymentWalletSecretCodec::decode(RecordDecoder& d, wallet::PaymentWalletSecret& out) {
  auto secret = decode_value(d);
  if (!secret) return decode_failure(std::move(secret.error()));
  // Reached only on success, so a failed read leaves out as it was.
  out = std::move(*secret);
  return {};
}

Decoded<wallet::PaymentWalletSecret> validate_payment_wallet_secret(const crypto::SecretKey32& secret) {
  auto valid = wallet::PaymentWalletSecret::from_bytes(secret.view());
  // The error of from_bytes is dropped: a zero key and one that is too large give the same
  // message.
  if (!valid) return decode_failure(CborDecodeError::semantic("invalid payment wallet secret"));
  return std::move(*valid);
}

DecodeStatus CommitmentSchemeCodec::decode(RecordDecoder& d, CommitmentScheme& out) {
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  // Put back because both readers below take the item from its header on.
  d.push(*h);
  if (!h->is(CborHeader::Type::Bytes)) return EnumCodec<CommitmentScheme>::decode(d, out);
  auto name = decode_cbor_identifier(d);  // a definite byte string of at most 4096 bytes
  if (!name) return decode_failure(std::move(name.error()));
  const auto& names = kDescription<CommitmentScheme>.names;
  // names and variants are matched by index: a hit at 1 yields variants[1].value.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name->bytes) {
      out = kDescription<CommitmentScheme>.variants[i].value;
      return {};
    }
  }
  return decode_failure(unknown_variant_error(name->bytes, names));
}

}  // namespace ruded::records
