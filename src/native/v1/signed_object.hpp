// The v1 signed-object envelope: one payload record bound to the Ed25519 key that signed
// it, under the domain label "ruded-signed-object-v1", an envelope version (1) and a kind
// text. Every object a publisher publishes is a SignedObject<P>.
//
// Signing input: the canonical CBOR of the five-element array
//   [label as an array of its 22 byte values, version, kind as text,
//    signer key as an array of 32 integers, payload map]
// so every signing input begins with the same 47 bytes (0x85, the label, 0x01). Ed25519
// signs those bytes directly (crypto/ed25519.hpp for the verification rules).
//
// Record layout: a map of "version", "kind", "signer_public_key" (array of 32 integers),
// "payload" (the payload's map, nested), "signature" (a byte string); unknown keys refused.
// The envelope's canonical bytes (records/canonical.hpp: to_canonical_cbor) are what is
// stored and exchanged; their SHA-256 (object_hash) names the object.
//
// verify_signature proves only which key signed; whether that key may sign for a
// publisher is identity/authorization.hpp's. Neither looks at the kind or the payload.
// An envelope read by the canonical reader (from_canonical_cbor of the envelope itself)
// keeps its payload's bytes as read: the reader proved them equal to the payload's
// canonical encoding, so its checks run over them instead of encoding the payload again.
// Envelopes built in memory, decoded otherwise or copied rebuild the bytes at every check.
// Signatures made or verified here are remembered (crypto/verified_signatures.hpp), so
// bytes that verified once in this process cost a hash at their next check.
//
// Plain values; pure functions; any thread. The secret given to sign() is borrowed, never
// kept, and every copy of it is cleared before sign() returns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "native/crypto/ed25519.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/canonical.hpp"
#include "native/records/record.hpp"

namespace ruded::v1 {

inline constexpr std::string_view kSignedObjectDomain = "ruded-signed-object-v1";
inline constexpr std::uint16_t kEnvelopeVersion = 1;

// The kinds, one per payload type, set by the operation that signs the payload.
inline constexpr std::string_view kChapterOfferKind = "offer";
inline constexpr std::string_view kProductOfferKind = "product-offer";
inline constexpr std::string_view kDelegationKind = "key-delegation";
inline constexpr std::string_view kRevocationKind = "revocation";
inline constexpr std::string_view kPublisherManifestKind = "publisher-manifest";
inline constexpr std::string_view kComicManifestKind = "comic-manifest";
inline constexpr std::string_view kChapterManifestKind = "chapter-manifest";
inline constexpr std::string_view kCatalogEntryKind = "discovery-announcement";
inline constexpr std::string_view kAccessGrantKind = "key-envelope";
inline constexpr std::string_view kProductAccessGrantKind = "access-grant";

// What a signature covers; it borrows from the envelope it was made from.
template <class P>
struct SigningInput {
  std::string_view kind;
  const Bytes32& signer_public_key;
  const P& payload;
};

namespace detail {
// The signing bytes around a payload's canonical bytes.
[[nodiscard]] Bytes signing_bytes_of(std::string_view kind, const Bytes32& signer_public_key,
                                     ByteView canonical_payload);
[[nodiscard]] Result<void> check_signature(const Bytes32& signer_public_key, ByteView message, ByteView signature);
// A signature this process has just made: its later checks need no curve arithmetic.
void remember_signature(const Bytes32& signer_public_key, ByteView message, ByteView signature);
}  // namespace detail

// The canonical CBOR signing bytes; fails only when the payload's writer fails
// ("CBOR serialization: …"), which no record of this system does.
template <class P>
[[nodiscard]] Result<Bytes> signing_bytes(const SigningInput<P>& input) {
  // The payload is the fifth element of the array; its canonical bytes are those it has
  // inside the canonical array (the array's own order is never changed).
  auto payload = records::to_canonical_cbor(input.payload);
  if (!payload) return fail(std::move(payload.error()));
  return detail::signing_bytes_of(input.kind, input.signer_public_key, *payload);
}

// The payload's canonical bytes as the canonical reader found them (see above). Not part of
// the envelope's value: never written, and equal whatever they hold. A copy starts without
// them, since a copy may be changed; a move takes them along. Whoever changes the payload of
// an envelope that holds them must call clear() first (nothing in this system does).
class ReadPayloadBytes {
 public:
  ReadPayloadBytes() = default;
  explicit ReadPayloadBytes(ByteView bytes) : bytes_(std::make_shared<const Bytes>(bytes.begin(), bytes.end())) {}
  ReadPayloadBytes(const ReadPayloadBytes&) {}
  ReadPayloadBytes& operator=(const ReadPayloadBytes&) {
    bytes_.reset();
    return *this;
  }
  ReadPayloadBytes(ReadPayloadBytes&&) noexcept = default;
  ReadPayloadBytes& operator=(ReadPayloadBytes&&) noexcept = default;
  ~ReadPayloadBytes() = default;

  [[nodiscard]] const Bytes* get() const { return bytes_.get(); }
  void clear() { bytes_.reset(); }

  friend bool operator==(const ReadPayloadBytes&, const ReadPayloadBytes&) { return true; }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

template <class P>
struct SignedObject {
  std::uint16_t version = kEnvelopeVersion;
  std::string kind;
  Bytes32 signer_public_key{};
  P payload{};
  Bytes signature;  // 64 bytes once signed; a decoded envelope may hold any length
  ReadPayloadBytes read_payload;  // set only by the canonical reader

  // Signs `payload` under `kind` with the Ed25519 key of `secret` (deterministic: the
  // same secret, kind and payload give the same envelope). Validates neither the kind nor
  // the payload: the operation that calls it does. Fails only as signing_bytes does.
  [[nodiscard]] static Result<SignedObject> sign(crypto::Ed25519Secret secret, std::string_view kind, P payload);

  // Envelope version 1, a 64-byte signature, and a valid Ed25519 signature of the signer
  // key over the signing bytes: around the payload's bytes as read, or rebuilt from the
  // payload. Every failure is SignatureVerificationFailed, except an error building the
  // signing bytes, returned as is.
  [[nodiscard]] Result<void> verify_signature() const;

  // The signing input of this envelope, always with version 1.
  [[nodiscard]] SigningInput<P> signing_input() const { return {kind, signer_public_key, payload}; }

  friend bool operator==(const SignedObject&, const SignedObject&) = default;
};

namespace detail {
// The canonical bytes of the envelope around its payload: what comes before it (the map
// head, the "kind" entry and the key "payload": canonical order puts the shorter keys
// first) and what comes after it (the "version", "signature" and "signer_public_key"
// entries).
[[nodiscard]] Bytes envelope_bytes_before_payload(std::string_view kind);
[[nodiscard]] Bytes envelope_bytes_after_payload(std::uint16_t version, ByteView signature,
                                                 const Bytes32& signer_public_key);
}  // namespace detail

// Called by from_canonical_cbor once `input` is proven to be exactly the envelope's canonical
// encoding: the payload's bytes are the middle part of it. Keeps nothing when the parts
// around the payload are not where that layout puts them.
template <class P>
void keep_canonical_input(SignedObject<P>& object, ByteView input) {
  const Bytes before = detail::envelope_bytes_before_payload(object.kind);
  const Bytes after = detail::envelope_bytes_after_payload(object.version, object.signature, object.signer_public_key);
  if (input.size() < before.size() + after.size() || !std::ranges::equal(input.first(before.size()), before) ||
      !std::ranges::equal(input.last(after.size()), after)) {
    return;
  }
  object.read_payload = ReadPayloadBytes(input.subspan(before.size(), input.size() - before.size() - after.size()));
}

template <class P>
constexpr auto describe(records::For<SignedObject<P>>) {
  using namespace records;
  using S = SignedObject<P>;
  return record<S>("SignedObject", UnknownKeys::Refuse, field("version", &S::version), field("kind", &S::kind),
                   field("signer_public_key", &S::signer_public_key), field("payload", &S::payload),
                   field("signature", &S::signature, as_byte_string));
}

template <class P>
Result<SignedObject<P>> SignedObject<P>::sign(crypto::Ed25519Secret secret, std::string_view kind, P payload) {
  // The key object holds the only copy of the secret and clears it when it goes, on every
  // path out of here.
  const crypto::Ed25519SigningKey key(secret);
  SignedObject object;
  object.version = kEnvelopeVersion;
  object.kind = std::string(kind);
  object.signer_public_key = key.public_key();
  object.payload = std::move(payload);
  auto bytes = signing_bytes(object.signing_input());
  if (!bytes) return fail(std::move(bytes.error()));
  const crypto::Ed25519Signature signature = key.sign(*bytes);
  object.signature.assign(signature.begin(), signature.end());
  detail::remember_signature(object.signer_public_key, *bytes, object.signature);
  return object;
}

template <class P>
Result<void> SignedObject<P>::verify_signature() const {
  if (version != kEnvelopeVersion || signature.size() != crypto::kEd25519SignatureSize) {
    return fail(NativeError::signature_verification_failed());
  }
  if (const Bytes* read = read_payload.get()) {
    return detail::check_signature(signer_public_key, detail::signing_bytes_of(kind, signer_public_key, *read),
                                   signature);
  }
  auto bytes = signing_bytes(signing_input());
  if (!bytes) return fail(std::move(bytes.error()));
  return detail::check_signature(signer_public_key, *bytes, signature);
}

}  // namespace ruded::v1
