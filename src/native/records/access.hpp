// Access records: what a reader sends to the author service and what the author answers.
//
//   AccessRequest          body of /v1/access; answers a signed ChapterOffer
//   ProductAccessRequest   body of /v1/product-access; answers a signed ProductOffer and may
//                          present an earlier grant (`grant`, no entry when absent)
//   AccessGrant            payload of the signed key envelope (kind "key-envelope"): one
//                          chapter key sealed to one reader key, bound to the offer and the
//                          request it answers
//   ProductAccessGrant     payload of the signed product grant (kind "access-grant");
//                          `expires_at` no entry when absent
//   ProductAccessResponse  the answer to a product access request: envelope and grant
//   IssuedEnvelope, IssuedProductAccess
//                          the publisher vault's memory of answered requests (tolerant;
//                          IssuedProductAccess.payment_id null when absent)
//
// The requests, grants and the response are strict (an undeclared key fails with the list
// of their keys) and travel in canonical CBOR: read them with from_canonical_cbor (decode,
// encode again, compare; "non-canonical CBOR" otherwise). The request hash, which names a
// request in the key envelope that answers it and in the vault's used requests, is
// request_hash(): the SHA-256 of the canonical bytes. The codecs check form only; versions,
// expiry, proofs and bindings are the author workflow's. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/canonical.hpp"
#include "native/records/offers.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::records {

struct AccessRequest {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  Bytes32 offer_hash{};  // object hash of the signed ChapterOffer answered
  std::string payment_proof;
  Bytes32 reader_public_key{};
  Bytes32 nonce{};
  std::uint64_t created_at = 0;
  friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
};
constexpr auto describe(For<AccessRequest>) {
  using R = AccessRequest;
  return record<R>("AccessRequest", UnknownKeys::Refuse, field("version", &R::version),
                   field("publisher_id", &R::publisher_id), field("chapter_id", &R::chapter_id),
                   field("offer_hash", &R::offer_hash), field("payment_proof", &R::payment_proof),
                   field("reader_public_key", &R::reader_public_key), field("nonce", &R::nonce),
                   field("created_at", &R::created_at));
}

struct AccessGrant {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  Bytes32 offer_hash{};
  Bytes32 access_request_hash{};
  Bytes32 reader_public_key{};
  Bytes encapsulated_key;  // 32 bytes as the author workflow seals it; no length rule here
  Bytes ciphertext;        // 48 bytes as sealed
  std::uint64_t issued_at = 0;
  friend bool operator==(const AccessGrant&, const AccessGrant&) = default;
};
constexpr auto describe(For<AccessGrant>) {
  using R = AccessGrant;
  return record<R>("AccessGrant", UnknownKeys::Refuse, field("version", &R::version),
                   field("publisher_id", &R::publisher_id), field("chapter_id", &R::chapter_id),
                   field("offer_hash", &R::offer_hash), field("access_request_hash", &R::access_request_hash),
                   field("reader_public_key", &R::reader_public_key),
                   field("encapsulated_key", &R::encapsulated_key, as_byte_string),
                   field("ciphertext", &R::ciphertext, as_byte_string), field("issued_at", &R::issued_at));
}

struct ProductAccessGrant {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};
  Bytes32 reader_public_key{};
  v1::SignedObject<ProductOffer> product_offer;  // the offer bought, whole
  std::uint64_t issued_at = 0;
  std::optional<std::uint64_t> expires_at;  // no entry when the grant has no end
  friend bool operator==(const ProductAccessGrant&, const ProductAccessGrant&) = default;
};
constexpr auto describe(For<ProductAccessGrant>) {
  using R = ProductAccessGrant;
  return record<R>("ProductAccessGrant", UnknownKeys::Refuse, field("version", &R::version),
                   field("publisher_id", &R::publisher_id), field("reader_public_key", &R::reader_public_key),
                   field("product_offer", &R::product_offer), field("issued_at", &R::issued_at),
                   field("expires_at", &R::expires_at, omit_when_absent));
}

using SignedAccessGrant = v1::SignedObject<AccessGrant>;
using SignedProductAccessGrant = v1::SignedObject<ProductAccessGrant>;

struct ProductAccessRequest {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  Bytes32 product_offer_hash{};  // object hash of the signed ProductOffer answered
  std::string payment_proof;
  Bytes32 reader_public_key{};
  Bytes32 nonce{};
  std::uint64_t created_at = 0;
  std::optional<SignedProductAccessGrant> grant;  // a grant presented again; no entry when absent
  friend bool operator==(const ProductAccessRequest&, const ProductAccessRequest&) = default;
};
constexpr auto describe(For<ProductAccessRequest>) {
  using R = ProductAccessRequest;
  return record<R>("ProductAccessRequest", UnknownKeys::Refuse, field("version", &R::version),
                   field("publisher_id", &R::publisher_id), field("chapter_id", &R::chapter_id),
                   field("product_offer_hash", &R::product_offer_hash), field("payment_proof", &R::payment_proof),
                   field("reader_public_key", &R::reader_public_key), field("nonce", &R::nonce),
                   field("created_at", &R::created_at), field("grant", &R::grant, omit_when_absent));
}

// The body of the answer to /v1/product-access.
struct ProductAccessResponse {
  SignedAccessGrant envelope;
  SignedProductAccessGrant grant;
  friend bool operator==(const ProductAccessResponse&, const ProductAccessResponse&) = default;
};
constexpr auto describe(For<ProductAccessResponse>) {
  using R = ProductAccessResponse;
  return record<R>("ProductAccessResponse", UnknownKeys::Refuse, field("envelope", &R::envelope),
                   field("grant", &R::grant));
}

// The vault's record of an answered access request (keyed by the request hash).
struct IssuedEnvelope {
  std::string payment_id;
  SignedAccessGrant envelope;
  friend bool operator==(const IssuedEnvelope&, const IssuedEnvelope&) = default;
};
constexpr auto describe(For<IssuedEnvelope>) {
  using R = IssuedEnvelope;
  return record<R>("IssuedEnvelope", UnknownKeys::Skip, field("payment_id", &R::payment_id),
                   field("envelope", &R::envelope));
}

// The vault's record of an answered product access request (keyed by the request hash).
struct IssuedProductAccess {
  std::optional<std::string> payment_id;  // null when none
  ProductAccessResponse response;
  friend bool operator==(const IssuedProductAccess&, const IssuedProductAccess&) = default;
};
constexpr auto describe(For<IssuedProductAccess>) {
  using R = IssuedProductAccess;
  return record<R>("IssuedProductAccess", UnknownKeys::Skip, field("payment_id", &R::payment_id, null_when_absent),
                   field("response", &R::response));
}

// The request hash: SHA-256 of the request's canonical CBOR.
template <class Request>
[[nodiscard]] Result<Bytes32> request_hash(const Request& request) {
  return object_hash(request);
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::AccessRequest);
RUDED_RECORD_CODECS_EXTERN(ruded::records::AccessGrant);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ProductAccessGrant);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ProductAccessRequest);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ProductAccessResponse);
RUDED_RECORD_CODECS_EXTERN(ruded::records::IssuedEnvelope);
RUDED_RECORD_CODECS_EXTERN(ruded::records::IssuedProductAccess);
