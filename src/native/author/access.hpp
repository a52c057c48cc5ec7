// The author side of access: a reader's request for a chapter (AccessRequest, answered with
// a key envelope) or for a comic-wide product (ProductAccessRequest, answered with a product
// access grant and a key envelope), checked against the signed offer it names, refused when
// replayed, judged on its payment's settlement, and recorded in the author vault record so
// that each request is answered once and each payment pays once.
//
// The author service runs, under its write lock on the record: a look-up of an earlier
// answer, the checks before payment (answer_access_request / prepare_paid_product_access,
// which also hold the record under its portable size); then, without the lock, the rail's
// settlement; then, under the lock again, the issuing step, which repeats every replay
// check. An issuing step records nothing before its last step and returns the facts that
// undo what it recorded, for a record that could not be stored.
//
// Pure functions of their arguments and the record; any thread; the caller owns the
// record. Failures are NativeError values with the messages below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/author/author_vault.hpp"
#include "native/author/offers.hpp"
#include "native/payment/payment_evidence.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/access.hpp"
#include "native/records/vault_payload.hpp"

namespace ruded::author {

using SignedAccessGrant = records::SignedAccessGrant;
using SignedProductAccessGrant = records::SignedProductAccessGrant;

inline constexpr std::string_view kEvmErc20Rail = "evm-erc20";
using payment::PaymentSettlement;

inline constexpr std::string_view kSettledOutsideWindow = "payment settled outside the signed offer window";
inline constexpr std::string_view kGrantBindingMismatch = "access grant binding mismatch";
inline constexpr std::string_view kOfferBindingMismatch = "offer/access binding mismatch";
inline constexpr std::string_view kOtherOffer = "access request references another offer";
inline constexpr std::string_view kRequestExpired = "offer or access request has expired";
inline constexpr std::string_view kPaymentIdInvalid = "payment proof ID is invalid";
inline constexpr std::string_view kPaymentNotSettled = "payment is pending, failed, or refunded";
inline constexpr std::string_view kProductBindingMismatch = "product offer/access binding mismatch";
inline constexpr std::string_view kForeignProductRequest = "product access request belongs to another publisher";
inline constexpr std::string_view kGrantNeedsNoPayment = "grant access does not require another payment";
inline constexpr std::string_view kPaidRequestWithGrant = "paid product request unexpectedly contains a grant";
inline constexpr std::string_view kGrantMissing = "product access grant is missing";
inline constexpr std::string_view kGrantNotValidated = "product access grant did not validate";
inline constexpr std::string_view kPrepaidExhausted = "prepaid balance is exhausted";

// ---- payment window and grant binding ------------------------------------------------------

// The settlement time t (settled_at, else request_time) when t <= offer_expires_at and
// t + 300 (saturating) >= both offer_issued_at and request_time; an "evm-erc20" payment
// must report settled_at. Otherwise PaymentNotFinal kSettledOutsideWindow.
[[nodiscard]] Result<std::uint64_t> check_settlement_window(std::string_view rail, std::uint64_t offer_issued_at,
                                                            std::uint64_t offer_expires_at,
                                                            std::uint64_t request_time,
                                                            std::optional<std::uint64_t> settled_at);

// "grant:" + lower-case hex of the grant's object hash + ":" + lower-case hex of
// SHA-256(nonce): the payment proof of a request that presents a grant again.
[[nodiscard]] std::string grant_claim_text(const Bytes32& grant_hash, const Bytes32& nonce);

// The grant the request presents (it must carry one) was signed by this publisher's root
// key (kind "access-grant", version 1) for exactly this offer and this reader, is dated at
// most 300 s ahead of now, has not expired, and the request's proof is its grant claim
// text; returns the grant's object hash. Binding failures: kGrantBindingMismatch.
[[nodiscard]] Result<Bytes32> check_product_grant_binding(const AuthorVault& vault,
                                                          const SignedProductOffer& offer,
                                                          const records::ProductAccessRequest& request,
                                                          std::uint64_t now);

// ---- chapter access ------------------------------------------------------------------------

struct AccessRequestHashes {
  Bytes32 offer_hash{};
  Bytes32 request_hash{};
};

// The request against its offer, in order: the offer's schema (version 1 without
// offer_version or 2 with a non-zero one), request version 1, the binding (kind "offer",
// both publisher ids the record's, the same chapter, a proof that is not blank and at most
// 4096 bytes), the offer hash the request names, the offer's authority for SignOffer at the
// request's time, and the times (request at most 300 s ahead of now, offer issued at most
// 300 s after the request, request not after the offer's expiry). Reads only.
[[nodiscard]] Result<AccessRequestHashes> validate_access_request(const AuthorVault& vault,
                                                                  const SignedChapterOffer& offer,
                                                                  const records::AccessRequest& request,
                                                                  std::uint64_t now, bool listed);

// The checks before payment: validate_access_request, the request and its proof text not
// used before (AccessRequestUsed), the record within kPortableVaultLimitBeforeRequest;
// returns the record's payment rail, which is to settle the payment. Reads only.
[[nodiscard]] Result<payment::PaymentVerifierHandle> answer_access_request(
    const AuthorVault& vault, const SignedChapterOffer& offer,
    const records::AccessRequest& request, std::uint64_t now, bool listed);

struct KeyEnvelopeUndo {
  std::string payment_id;
  Bytes32 request_hash{};
};

struct KeyEnvelopeIssue {
  records::IssuedEnvelope issued;
  std::optional<KeyEnvelopeUndo> undo;  // none for a repeated request
};

// Issues (and records) the key envelope that answers a paid request; a request answered
// before gets its stored envelope again and pays nothing more. answer_time is the time the
// checks before payment used; now is read after the settlement.
[[nodiscard]] Result<KeyEnvelopeIssue> issue_key_envelope(AuthorVault& vault,
                                                          const SignedChapterOffer& offer,
                                                          const records::AccessRequest& request,
                                                          std::uint64_t answer_time, std::uint64_t now,
                                                          const PaymentSettlement& settlement, bool listed);

// The key envelope for a request whose payment costs nothing (the free rail), recorded
// nowhere: the same checks as issue_key_envelope except the replay bookkeeping. Recording
// free requests would let anyone grow the record, and pay a vault seal, per request until
// it reaches its portable limit; a repeated free request simply gets a fresh envelope.
[[nodiscard]] Result<SignedAccessGrant> issue_unrecorded_key_envelope(const AuthorVault& vault,
                                                                      const SignedChapterOffer& offer,
                                                                      const records::AccessRequest& request,
                                                                      std::uint64_t answer_time, std::uint64_t now,
                                                                      const PaymentSettlement& settlement,
                                                                      bool listed);

// Removes what issue_key_envelope recorded, for a record that could not be stored.
void undo_key_envelope(AuthorVault& vault, const KeyEnvelopeUndo& undo);

// The key envelope for a product request already bound to its product offer: the chapter
// key sealed to the reader under the key-envelope associated data, issued at
// max(now, created_at). Records nothing.
[[nodiscard]] Result<SignedAccessGrant> issue_product_key_envelope(const AuthorVault& vault,
                                                                   const records::ProductAccessRequest& request,
                                                                   const Bytes32& offer_hash,
                                                                   const Bytes32& request_hash, std::uint64_t now);

// ---- product access ------------------------------------------------------------------------

struct ProductAccessBinding {
  Bytes32 offer_hash{};
  Bytes32 request_hash{};
  bool has_grant = false;
  Bytes32 grant_hash{};  // set when has_grant
};

// The request against its product offer: the offer judged at the request's time (a first
// purchase) or at now (a grant redemption), request version 1, the binding
// (kProductBindingMismatch), the offer's authority for SignOffer, the presented grant's
// binding. Reads only.
[[nodiscard]] Result<ProductAccessBinding> bind_product_access_request(const AuthorVault& vault,
                                                                       const SignedProductOffer& offer,
                                                                       const records::ProductAccessRequest& request,
                                                                       std::uint64_t now, bool listed);

// The stored answer to this very request, if any.
[[nodiscard]] Result<std::optional<records::IssuedProductAccess>> find_issued_product_access(
    const AuthorVault& vault, const records::ProductAccessRequest& request);

// The checks before a product purchase is paid (bound, no grant, not used, within
// kPortableVaultLimitBeforeRequest); returns the record's payment rail, which is to settle
// the payment against product_offer_as_chapter_offer. Reads only.
[[nodiscard]] Result<payment::PaymentVerifierHandle> prepare_paid_product_access(
    const AuthorVault& vault, const SignedProductOffer& offer,
    const records::ProductAccessRequest& request, std::uint64_t now, bool listed);

struct ProductAccessUndo {
  std::optional<std::string> payment_id;
  Bytes32 request_hash{};
  Bytes32 grant_hash{};
  Bytes32 chapter_id{};
  bool claimed = false;  // a prepaid claim was added
};

struct ProductAccessIssue {
  records::IssuedProductAccess issued;
  std::optional<ProductAccessUndo> undo;  // none for a repeated request
};

// Sells the product: a new grant (issued at the settlement time; a subscription expires
// duration_secs later) and the envelope of the requested chapter.
[[nodiscard]] Result<ProductAccessIssue> issue_access_grant(AuthorVault& vault,
                                                            const SignedProductOffer& offer,
                                                            const records::ProductAccessRequest& request,
                                                            std::uint64_t answer_time, std::uint64_t now,
                                                            const PaymentSettlement& settlement, bool listed);

// Answers a further chapter of a product under the grant the request presents.
[[nodiscard]] Result<ProductAccessIssue> redeem_product_access_grant(AuthorVault& vault,
                                                                     const SignedProductOffer& offer,
                                                                     const records::ProductAccessRequest& request,
                                                                     std::uint64_t now, bool listed);

// Spends one unlock of a prepaid grant on a chapter it has not unlocked before; true when
// this call spent one, false for other products or a chapter unlocked already.
[[nodiscard]] Result<bool> claim_prepaid_unlock(AuthorVault& vault,
                                                const SignedProductAccessGrant& grant, const Bytes32& chapter_id);

// Removes what an answer recorded, for a record that could not be stored.
void undo_product_access(AuthorVault& vault, const ProductAccessUndo& undo);

}  // namespace ruded::author
