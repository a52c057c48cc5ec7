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
#include "native/records/record.hpp"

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

// The request hash: SHA-256 of the request's canonical CBOR.
template <class Request>
[[nodiscard]] Result<Bytes32> request_hash(const Request& request) {
  return object_hash(request);
}

}  // namespace ruded::records
