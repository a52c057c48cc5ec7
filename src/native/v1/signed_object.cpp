#include "native/v1/signed_object.hpp"

#include "native/crypto/verified_signatures.hpp"
#include "native/records/cbor_writer.hpp"

namespace ruded::v1::detail {

namespace {

// 0x85 (an array of five elements), then the domain label as an array of its 22 byte
// values (never a text string): the same 46 bytes at the start of every signing input.
const Bytes& signing_prefix() {
  static const Bytes prefix = [] {
    Bytes bytes{0x85};
    records::write_canonical_cbor(records::CborValue::byte_array(as_bytes(kSignedObjectDomain)), bytes);
    return bytes;
  }();
  return prefix;
}

}  // namespace

Bytes signing_bytes_of(std::string_view kind, const Bytes32& signer_public_key, ByteView canonical_payload) {
  using records::CborValue;
  const Bytes& prefix = signing_prefix();
  Bytes out;
  out.reserve(prefix.size() + 1 + 9 + kind.size() + 66 + canonical_payload.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  records::write_canonical_cbor(CborValue::unsigned_integer(kEnvelopeVersion), out);
  records::write_canonical_cbor(CborValue::text(kind), out);
  // The key is an array of 32 integers, never a byte string.
  records::write_canonical_cbor(CborValue::byte_array(signer_public_key), out);
  out.insert(out.end(), canonical_payload.begin(), canonical_payload.end());
  return out;
}

Bytes envelope_bytes_before_payload(std::string_view kind) {
  using records::CborValue;
  Bytes out{0xa5};  // a map of the five fields, all always written
  records::write_canonical_cbor(CborValue::text("kind"), out);
  records::write_canonical_cbor(CborValue::text(kind), out);
  records::write_canonical_cbor(CborValue::text("payload"), out);
  return out;
}

Bytes envelope_bytes_after_payload(std::uint16_t version, ByteView signature, const Bytes32& signer_public_key) {
  using records::CborValue;
  Bytes out;
  records::write_canonical_cbor(CborValue::text("version"), out);
  records::write_canonical_cbor(CborValue::unsigned_integer(version), out);
  records::write_canonical_cbor(CborValue::text("signature"), out);
  records::write_canonical_cbor(CborValue::bytes(signature), out);
  records::write_canonical_cbor(CborValue::text("signer_public_key"), out);
  records::write_canonical_cbor(CborValue::byte_array(signer_public_key), out);
  return out;
}

Result<void> check_signature(const Bytes32& signer_public_key, ByteView message, ByteView signature) {
  // The same object is checked at several steps of a start (and again at the next one in
  // this run); bytes that verified once are not verified again.
  if (!crypto::ed25519_verify_remembered(signer_public_key, message, signature)) {
    return fail(NativeError::signature_verification_failed());
  }
  return {};
}

void remember_signature(const Bytes32& signer_public_key, ByteView message, ByteView signature) {
  crypto::ed25519_remember_signature(signer_public_key, message, signature);
}

}  // namespace ruded::v1::detail
