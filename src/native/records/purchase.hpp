// The reader library's purchase entries: purchases prepared, requests sent and not yet
// answered, product grants received and payment claims waiting to be fulfilled. Each is
// the value of one of six maps of ReaderLibrary keyed by a 32-byte identifier, and each
// carries the reader key pair it was made under (`reader_secret` wipes itself).
//
//   PendingAccess          request, reader_secret, reader_public, offer (null when none),
//                          automatic_payment_day (null)
//   PreparedAccess         reader_secret, reader_public, request_nonce, created_at, offer,
//                          payment_proof (null), automatic_payment_day (null)
//   ProductGrantRecord     grant, reader_secret, reader_public
//   PendingProductAccess   request, reader_secret, reader_public, offer, automatic_payment_day
//   PendingFulfillment     context (an EvmClaimBinding), reader_secret, reader_public
//   PreparedProductAccess  reader_secret, reader_public, request_nonce, created_at, offer,
//                          chapter_id, payment_proof (null), automatic_payment_day (null)
//
// All six are tolerant (an undeclared key is skipped with its value); every key is always
// written, absent optional values as null; a missing optional key reads as none. What the
// entries mean and how they are made is the reader's purchase logic's. Plain values; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/records/access.hpp"
#include "native/records/offers.hpp"
#include "native/records/payment.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::records {

using SignedChapterOffer = v1::SignedObject<ChapterOffer>;
using SignedProductOffer = v1::SignedObject<ProductOffer>;

struct PendingAccess {
  AccessRequest request;
  crypto::SecretKey32 reader_secret;
  Bytes32 reader_public{};
  std::optional<SignedChapterOffer> offer;
  std::optional<std::uint64_t> automatic_payment_day;
  friend bool operator==(const PendingAccess&, const PendingAccess&) = default;
};
constexpr auto describe(For<PendingAccess>) {
  using R = PendingAccess;
  return record<R>("PendingAccess", UnknownKeys::Skip, field("request", &R::request),
                   field("reader_secret", &R::reader_secret), field("reader_public", &R::reader_public),
                   field("offer", &R::offer, null_when_absent),
                   field("automatic_payment_day", &R::automatic_payment_day, null_when_absent));
}

struct PreparedAccess {
  crypto::SecretKey32 reader_secret;
  Bytes32 reader_public{};
  Bytes32 request_nonce{};
  std::uint64_t created_at = 0;
  SignedChapterOffer offer;
  std::optional<std::string> payment_proof;
  std::optional<std::uint64_t> automatic_payment_day;
  friend bool operator==(const PreparedAccess&, const PreparedAccess&) = default;
};
constexpr auto describe(For<PreparedAccess>) {
  using R = PreparedAccess;
  return record<R>("PreparedAccess", UnknownKeys::Skip, field("reader_secret", &R::reader_secret),
                   field("reader_public", &R::reader_public), field("request_nonce", &R::request_nonce),
                   field("created_at", &R::created_at), field("offer", &R::offer),
                   field("payment_proof", &R::payment_proof, null_when_absent),
                   field("automatic_payment_day", &R::automatic_payment_day, null_when_absent));
}

struct ProductGrantRecord {
  SignedProductAccessGrant grant;
  crypto::SecretKey32 reader_secret;
  Bytes32 reader_public{};
  friend bool operator==(const ProductGrantRecord&, const ProductGrantRecord&) = default;
};
constexpr auto describe(For<ProductGrantRecord>) {
  using R = ProductGrantRecord;
  return record<R>("ProductGrantRecord", UnknownKeys::Skip, field("grant", &R::grant),
                   field("reader_secret", &R::reader_secret), field("reader_public", &R::reader_public));
}

struct PendingProductAccess {
  ProductAccessRequest request;
  crypto::SecretKey32 reader_secret;
  Bytes32 reader_public{};
  SignedProductOffer offer;
  std::optional<std::uint64_t> automatic_payment_day;
  friend bool operator==(const PendingProductAccess&, const PendingProductAccess&) = default;
};
constexpr auto describe(For<PendingProductAccess>) {
  using R = PendingProductAccess;
  return record<R>("PendingProductAccess", UnknownKeys::Skip, field("request", &R::request),
                   field("reader_secret", &R::reader_secret), field("reader_public", &R::reader_public),
                   field("offer", &R::offer),
                   field("automatic_payment_day", &R::automatic_payment_day, null_when_absent));
}

struct PendingFulfillment {
  EvmClaimBinding context;
  crypto::SecretKey32 reader_secret;
  Bytes32 reader_public{};
  friend bool operator==(const PendingFulfillment&, const PendingFulfillment&) = default;
};
constexpr auto describe(For<PendingFulfillment>) {
  using R = PendingFulfillment;
  return record<R>("PendingFulfillment", UnknownKeys::Skip, field("context", &R::context),
                   field("reader_secret", &R::reader_secret), field("reader_public", &R::reader_public));
}

struct PreparedProductAccess {
  crypto::SecretKey32 reader_secret;
  Bytes32 reader_public{};
  Bytes32 request_nonce{};
  std::uint64_t created_at = 0;
  SignedProductOffer offer;
  Bytes32 chapter_id{};
  std::optional<std::string> payment_proof;
  std::optional<std::uint64_t> automatic_payment_day;
  friend bool operator==(const PreparedProductAccess&, const PreparedProductAccess&) = default;
};
constexpr auto describe(For<PreparedProductAccess>) {
  using R = PreparedProductAccess;
  return record<R>("PreparedProductAccess", UnknownKeys::Skip, field("reader_secret", &R::reader_secret),
                   field("reader_public", &R::reader_public), field("request_nonce", &R::request_nonce),
                   field("created_at", &R::created_at), field("offer", &R::offer), field("chapter_id", &R::chapter_id),
                   field("payment_proof", &R::payment_proof, null_when_absent),
                   field("automatic_payment_day", &R::automatic_payment_day, null_when_absent));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::PendingAccess);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PreparedAccess);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ProductGrantRecord);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PendingProductAccess);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PendingFulfillment);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PreparedProductAccess);
