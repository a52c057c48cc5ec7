/*
 * Decides whether an access request may be answered, either on a payment or on a grant. The
 * payment checks cover the proof's form, reuse of a request or payment, finality and the time of
 * settlement; the grant check ties a signed grant to this vault, offer, reader and request. The
 * vault is only read here, so recording a request or payment as used is left to the caller.
 */
#include "native/author/access.hpp"

#include <string>

#include "native/author/detail/access_checks.hpp"
#include "native/author/detail/clock_rules.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"
#include "native/v1/digest_inputs.hpp"

namespace ruded::author {

namespace {

using records::ProductAccessRequest;

}  // namespace

// ---- checks both kinds of access share -----------------------------------------------------

namespace detail {

// The size limit counts the untrimmed bytes, so surrounding white space uses it up too.
bool is_presentable_proof(std::string_view proof) {
  return !text::trim_white_space(proof).empty() && proof.size() <= payment::kMaxPaymentProofBytes;
}

// Either match is enough: a new request hash with a payment already used counts as a replay.
bool is_replayed(const AuthorVault& vault, const Bytes32& request_hash, const std::string& proof) {
  return vault.payload.used_requests.contains(request_hash) ||
         vault.payload.used_payments.contains(payment::payment_id_of_proof(proof));
}

Result<payment::PaymentVerifierHandle> admit_unanswered_request(const AuthorVault& vault, const Bytes32& request_hash,
                                                                const std::string& proof) {
  // Comes before the size check, so a repeated request is reported as used even when the vault has
  // reached its limit.
  if (is_replayed(vault, request_hash, proof)) return fail(NativeError::access_request_used());
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeRequest); !portable) {
    return fail(std::move(portable.error()));
  }
  return vault.payment_verifier;
}

Result<void> check_settlement(const PaymentSettlement& settlement) {
  if (settlement.payment_id.empty() || settlement.payment_id.size() > payment::kMaxPaymentProofBytes) {
    return fail(NativeError::payment_not_final(std::string(kPaymentIdInvalid)));
  }
  return {};
}

Result<void> check_final(const PaymentSettlement& settlement) {
  // A refund overrides finality: a settlement that is both final and refunded is refused.
  if (!settlement.is_final || settlement.is_refunded) {
    return fail(NativeError::payment_not_final(std::string(kPaymentNotSettled)));
  }
  return {};
}

}  // namespace detail

// ---- payment window and grant binding ------------------------------------------------------

Result<std::uint64_t> check_settlement_window(std::string_view rail, std::uint64_t offer_issued_at,
                                              std::uint64_t offer_expires_at, std::uint64_t request_time,
                                              std::optional<std::uint64_t> settled_at) {
  const std::uint64_t t = settled_at.value_or(request_time);
  const std::uint64_t tolerated = detail::saturating_add(t, detail::kClockToleranceSeconds);
  // Tolerance is given on the early side only. Taking 10 seconds as an example, with an offer
  // valid from 100 to 200 and a request at 150, a settlement at 140 passes, 139 is too early for
  // the request, and 201 is too late. Without a settlement time, t is the request time, so only
  // the offer's bounds matter.
  const bool inside = t <= offer_expires_at && tolerated >= offer_issued_at && tolerated >= request_time;
  // That rail must say when the payment settled.
  const bool dated = settled_at.has_value() || rail != kEvmErc20Rail;
  if (!inside || !dated) return fail(NativeError::payment_not_final(std::string(kSettledOutsideWindow)));
  return t;
}

// The text a grant request carries as its payment proof. It includes the nonce's hash, so a claim
// made for one nonce does not match a request with another.
std::string grant_claim_text(const Bytes32& grant_hash, const Bytes32& nonce) {
  return "grant:" + encoding::hex_encode(grant_hash) + ":" + encoding::hex_encode(crypto::sha256(nonce));
}

Result<Bytes32> check_product_grant_binding(const AuthorVault& vault, const SignedProductOffer& offer,
                                            const ProductAccessRequest& request, std::uint64_t now) {
  if (!request.grant) return fail_protocol(std::string(kGrantBindingMismatch));
  const SignedProductAccessGrant& grant = *request.grant;
  const Bytes32 root_public_key = identity::vault_root_public_key(vault.payload);
  // This call is given no key; the comparison of signer_public_key with the root key below is what
  // ties the grant to this vault.
  if (auto signature = grant.verify_signature(); !signature) return fail(std::move(signature.error()));
  if (auto version = identity::check_payload_version(grant.payload.version); !version) {
    return fail(std::move(version.error()));
  }
  auto grant_hash = records::object_hash(grant);
  if (!grant_hash) return fail(std::move(grant_hash.error()));
  auto offer_hash = records::object_hash(offer);
  if (!offer_hash) return fail(std::move(offer_hash.error()));
  auto bought_hash = records::object_hash(grant.payload.product_offer);
  if (!bought_hash) return fail(std::move(bought_hash.error()));
  const records::ProductAccessGrant& g = grant.payload;
  // Every condition must hold, and a failure does not tell which one broke. Clock tolerance
  // applies to issued_at but not to expiry: a grant expiring at 500 is accepted at 500 and refused
  // at 501, and one without expires_at does not expire.
  const bool bound = grant.kind == v1::kProductAccessGrantKind && grant.signer_public_key == root_public_key &&
                     g.publisher_id == offer.payload.publisher_id &&
                     g.reader_public_key == request.reader_public_key && g.product_offer == offer &&
                     *bought_hash == *offer_hash &&
                     g.issued_at <= detail::saturating_add(now, detail::kClockToleranceSeconds) &&
                     (!g.expires_at || now <= *g.expires_at) &&
                     request.payment_proof == grant_claim_text(*grant_hash, request.nonce);
  if (!bound) return fail_protocol(std::string(kGrantBindingMismatch));
  return *grant_hash;
}

}  // namespace ruded::author
