#include "native/author/access.hpp"

#include <algorithm>
#include <variant>

#include "native/author/detail/clock_rules.hpp"
#include "native/content/chapter_key_envelope.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/identity/authorization.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"
#include "native/v1/digest_inputs.hpp"

namespace ruded::author {

namespace {

using records::ProductAccessRequest;
using records::PublisherVaultPayload;

bool is_presentable_proof(std::string_view proof) {
  return !text::trim_white_space(proof).empty() && proof.size() <= payment::kMaxPaymentProofBytes;
}

bool is_replayed(const AuthorVault& vault, const Bytes32& request_hash, const std::string& proof) {
  return vault.payload.used_requests.contains(request_hash) ||
         vault.payload.used_payments.contains(payment::payment_id_of_proof(proof));
}

Result<void> check_settlement(const PaymentSettlement& settlement) {
  if (settlement.payment_id.empty() || settlement.payment_id.size() > payment::kMaxPaymentProofBytes) {
    return fail(NativeError::payment_not_final(std::string(kPaymentIdInvalid)));
  }
  return {};
}

Result<void> check_final(const PaymentSettlement& settlement) {
  if (!settlement.is_final || settlement.is_refunded) {
    return fail(NativeError::payment_not_final(std::string(kPaymentNotSettled)));
  }
  return {};
}

// The chapter key sealed to the reader, signed as a key envelope.
Result<SignedAccessGrant> seal_key_envelope(const AuthorVault& vault, const Bytes32& chapter_id,
                                            const Bytes32& offer_hash, const Bytes32& request_hash,
                                            const Bytes32& reader_public_key, std::uint64_t created_at,
                                            std::uint64_t now) {
  const auto key = vault.payload.chapter_keys.find(chapter_id);
  if (key == vault.payload.chapter_keys.end()) return fail(chapter_key_unavailable());
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  const Bytes aad = v1::encode_key_envelope_aad(publisher_id, chapter_id, offer_hash, request_hash, reader_public_key);
  auto sealed = content::seal_chapter_key_envelope(reader_public_key, key->second.view(), aad);
  if (!sealed) return fail(std::move(sealed.error()));
  records::AccessGrant grant;
  grant.version = 1;
  grant.publisher_id = publisher_id;
  grant.chapter_id = chapter_id;
  grant.offer_hash = offer_hash;
  grant.access_request_hash = request_hash;
  grant.reader_public_key = reader_public_key;
  grant.encapsulated_key.assign(sealed->encapsulated_key.begin(), sealed->encapsulated_key.end());
  grant.ciphertext.assign(sealed->ciphertext.begin(), sealed->ciphertext.end());
  grant.issued_at = std::max(now, created_at);
  return SignedAccessGrant::sign(vault.payload.root_secret.view(), v1::kAccessGrantKind, std::move(grant));
}

const records::AccessProduct& product_of(const SignedProductAccessGrant& grant) {
  return grant.payload.product_offer.payload.product;
}

}  // namespace

// ---- payment window and grant binding ------------------------------------------------------

Result<std::uint64_t> check_settlement_window(std::string_view rail, std::uint64_t offer_issued_at,
                                              std::uint64_t offer_expires_at, std::uint64_t request_time,
                                              std::optional<std::uint64_t> settled_at) {
  const std::uint64_t t = settled_at.value_or(request_time);
  const std::uint64_t tolerated = detail::saturating_add(t, detail::kClockToleranceSeconds);
  const bool inside = t <= offer_expires_at && tolerated >= offer_issued_at && tolerated >= request_time;
  // That rail must say when the payment settled.
  const bool dated = settled_at.has_value() || rail != kEvmErc20Rail;
  if (!inside || !dated) return fail(NativeError::payment_not_final(std::string(kSettledOutsideWindow)));
  return t;
}

std::string grant_claim_text(const Bytes32& grant_hash, const Bytes32& nonce) {
  return "grant:" + encoding::hex_encode(grant_hash) + ":" + encoding::hex_encode(crypto::sha256(nonce));
}

Result<Bytes32> check_product_grant_binding(const AuthorVault& vault, const SignedProductOffer& offer,
                                            const ProductAccessRequest& request, std::uint64_t now) {
  if (!request.grant) return fail_protocol(std::string(kGrantBindingMismatch));
  const SignedProductAccessGrant& grant = *request.grant;
  const Bytes32 root_public_key = identity::vault_root_public_key(vault.payload);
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

// ---- chapter access ------------------------------------------------------------------------

Result<AccessRequestHashes> validate_access_request(const AuthorVault& vault,
                                                    const SignedChapterOffer& offer,
                                                    const records::AccessRequest& request, std::uint64_t now,
                                                    bool listed) {
  if (auto schema = payment::check_chapter_offer_schema(offer.payload); !schema) return fail(std::move(schema.error()));
  if (auto version = identity::check_payload_version(request.version); !version) {
    return fail(std::move(version.error()));
  }
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  const bool bound = offer.kind == v1::kChapterOfferKind && offer.payload.publisher_id == publisher_id &&
                     request.publisher_id == publisher_id && request.chapter_id == offer.payload.chapter_id &&
                     is_presentable_proof(request.payment_proof);
  if (!bound) return fail_protocol(std::string(kOfferBindingMismatch));
  auto offer_hash = records::object_hash(offer);
  if (!offer_hash) return fail(std::move(offer_hash.error()));
  if (request.offer_hash != *offer_hash) return fail_protocol(std::string(kOtherOffer));
  auto request_hash = records::request_hash(request);
  if (!request_hash) return fail(std::move(request_hash.error()));
  if (auto authorized = identity::verify_authorized(offer, identity::vault_root_public_key(vault.payload),
                                                    records::Capability::SignOffer, vault.payload.delegations,
                                                    vault.payload.revocations, offer.payload.issued_at, request.created_at,
                                                    listed);
      !authorized) {
    return fail(std::move(authorized.error()));
  }
  const std::uint64_t tolerance = detail::kClockToleranceSeconds;
  const bool current = request.created_at <= detail::saturating_add(now, tolerance) &&
                       (!offer.payload.issued_at ||
                        *offer.payload.issued_at <= detail::saturating_add(request.created_at, tolerance)) &&
                       request.created_at <= offer.payload.expires_at;
  if (!current) return fail_protocol(std::string(kRequestExpired));
  return AccessRequestHashes{*offer_hash, *request_hash};
}

Result<payment::PaymentVerifierHandle> answer_access_request(const AuthorVault& vault, const SignedChapterOffer& offer,
                                                             const records::AccessRequest& request, std::uint64_t now,
                                                             bool listed) {
  auto hashes = validate_access_request(vault, offer, request, now, listed);
  if (!hashes) return fail(std::move(hashes.error()));
  if (is_replayed(vault, hashes->request_hash, request.payment_proof)) {
    return fail(NativeError::access_request_used());
  }
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeRequest); !portable) {
    return fail(std::move(portable.error()));
  }
  return vault.payment_verifier;
}

Result<KeyEnvelopeIssue> issue_key_envelope(AuthorVault& vault, const SignedChapterOffer& offer,
                                            const records::AccessRequest& request, std::uint64_t answer_time,
                                            std::uint64_t now, const PaymentSettlement& settlement, bool listed) {
  auto hashes = validate_access_request(vault, offer, request, answer_time, listed);
  if (!hashes) return fail(std::move(hashes.error()));
  if (const auto issued = vault.payload.issued_envelopes.find(hashes->request_hash); issued != vault.payload.issued_envelopes.end()) {
    return KeyEnvelopeIssue{issued->second, std::nullopt};
  }
  if (is_replayed(vault, hashes->request_hash, request.payment_proof)) {
    return fail(NativeError::access_request_used());
  }
  if (auto valid = check_settlement(settlement); !valid) return fail(std::move(valid.error()));
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeIssue); !portable) {
    return fail(std::move(portable.error()));
  }
  if (auto final_payment = check_final(settlement); !final_payment) return fail(std::move(final_payment.error()));
  if (auto window = check_settlement_window(offer.payload.rail, offer.payload.issued_at.value_or(0),
                                            offer.payload.expires_at, request.created_at, settlement.settled_at);
      !window) {
    return fail(std::move(window.error()));
  }
  // One payment unlocks one request.
  if (vault.payload.used_payments.contains(settlement.payment_id)) return fail(NativeError::access_request_used());
  auto envelope = seal_key_envelope(vault, request.chapter_id, hashes->offer_hash, hashes->request_hash,
                                    request.reader_public_key, request.created_at, now);
  if (!envelope) return fail(std::move(envelope.error()));

  records::IssuedEnvelope issued{settlement.payment_id, std::move(*envelope)};
  vault.payload.used_requests.insert(hashes->request_hash);
  vault.payload.used_payments.insert(settlement.payment_id);
  vault.payload.issued_envelopes.insert_or_assign(hashes->request_hash, issued);
  mark_payload_changed(vault);
  return KeyEnvelopeIssue{std::move(issued), KeyEnvelopeUndo{settlement.payment_id, hashes->request_hash}};
}

Result<SignedAccessGrant> issue_unrecorded_key_envelope(const AuthorVault& vault, const SignedChapterOffer& offer,
                                                        const records::AccessRequest& request,
                                                        std::uint64_t answer_time, std::uint64_t now,
                                                        const PaymentSettlement& settlement, bool listed) {
  auto hashes = validate_access_request(vault, offer, request, answer_time, listed);
  if (!hashes) return fail(std::move(hashes.error()));
  if (auto valid = check_settlement(settlement); !valid) return fail(std::move(valid.error()));
  if (auto final_payment = check_final(settlement); !final_payment) return fail(std::move(final_payment.error()));
  if (auto window = check_settlement_window(offer.payload.rail, offer.payload.issued_at.value_or(0),
                                            offer.payload.expires_at, request.created_at, settlement.settled_at);
      !window) {
    return fail(std::move(window.error()));
  }
  return seal_key_envelope(vault, request.chapter_id, hashes->offer_hash, hashes->request_hash,
                           request.reader_public_key, request.created_at, now);
}

void undo_key_envelope(AuthorVault& vault, const KeyEnvelopeUndo& undo) {
  vault.payload.used_requests.erase(undo.request_hash);
  vault.payload.used_payments.erase(undo.payment_id);
  vault.payload.issued_envelopes.erase(undo.request_hash);
  mark_payload_changed(vault);
}

Result<SignedAccessGrant> issue_product_key_envelope(const AuthorVault& vault,
                                                     const ProductAccessRequest& request, const Bytes32& offer_hash,
                                                     const Bytes32& request_hash, std::uint64_t now) {
  return seal_key_envelope(vault, request.chapter_id, offer_hash, request_hash, request.reader_public_key,
                           request.created_at, now);
}

// ---- product access ------------------------------------------------------------------------

Result<ProductAccessBinding> bind_product_access_request(const AuthorVault& vault,
                                                         const SignedProductOffer& offer,
                                                         const ProductAccessRequest& request, std::uint64_t now,
                                                         bool listed) {
  // A first purchase is judged at the request's time, a redemption at the present.
  const bool has_grant = request.grant.has_value();
  const std::uint64_t t = has_grant ? now : request.created_at;
  if (auto checked = check_product_offer(offer.payload, t); !checked) return fail(std::move(checked.error()));
  if (auto version = identity::check_payload_version(request.version); !version) {
    return fail(std::move(version.error()));
  }
  auto offer_hash = records::object_hash(offer);
  if (!offer_hash) return fail(std::move(offer_hash.error()));
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  const std::uint64_t tolerance = detail::kClockToleranceSeconds;
  const std::vector<Bytes32>& chapters =
      std::visit([](const auto& p) -> const std::vector<Bytes32>& { return p.chapter_ids; }, offer.payload.product);
  const bool bound =
      offer.kind == v1::kProductOfferKind && offer.payload.publisher_id == publisher_id &&
      request.publisher_id == publisher_id && request.product_offer_hash == *offer_hash &&
      std::ranges::find(chapters, request.chapter_id) != chapters.end() &&
      is_presentable_proof(request.payment_proof) &&
      request.created_at <= detail::saturating_add(now, tolerance) &&
      (has_grant || (offer.payload.issued_at <= detail::saturating_add(request.created_at, tolerance) &&
                     request.created_at <= offer.payload.expires_at));
  if (!bound) return fail_protocol(std::string(kProductBindingMismatch));
  if (auto authorized = identity::verify_authorized(offer, identity::vault_root_public_key(vault.payload),
                                                    records::Capability::SignOffer, vault.payload.delegations,
                                                    vault.payload.revocations, offer.payload.issued_at, t, listed);
      !authorized) {
    return fail(std::move(authorized.error()));
  }
  ProductAccessBinding binding{*offer_hash, {}, has_grant, {}};
  if (has_grant) {
    auto grant_hash = check_product_grant_binding(vault, offer, request, now);
    if (!grant_hash) return fail(std::move(grant_hash.error()));
    binding.grant_hash = *grant_hash;
  }
  auto request_hash = records::request_hash(request);
  if (!request_hash) return fail(std::move(request_hash.error()));
  binding.request_hash = *request_hash;
  return binding;
}

Result<std::optional<records::IssuedProductAccess>> find_issued_product_access(const AuthorVault& vault,
                                                                              const ProductAccessRequest& request) {
  if (auto version = identity::check_payload_version(request.version); !version) {
    return fail(std::move(version.error()));
  }
  if (request.publisher_id != identity::vault_publisher_id(vault.payload)) {
    return fail_protocol(std::string(kForeignProductRequest));
  }
  auto request_hash = records::request_hash(request);
  if (!request_hash) return fail(std::move(request_hash.error()));
  const auto issued = vault.payload.issued_product_access.find(*request_hash);
  if (issued == vault.payload.issued_product_access.end()) return std::optional<records::IssuedProductAccess>();
  return std::optional<records::IssuedProductAccess>(issued->second);
}

Result<payment::PaymentVerifierHandle> prepare_paid_product_access(const AuthorVault& vault,
                                                                   const SignedProductOffer& offer,
                                                                   const ProductAccessRequest& request,
                                                                   std::uint64_t now, bool listed) {
  auto binding = bind_product_access_request(vault, offer, request, now, listed);
  if (!binding) return fail(std::move(binding.error()));
  if (binding->has_grant) return fail_protocol(std::string(kGrantNeedsNoPayment));
  if (is_replayed(vault, binding->request_hash, request.payment_proof)) {
    return fail(NativeError::access_request_used());
  }
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeRequest); !portable) {
    return fail(std::move(portable.error()));
  }
  return vault.payment_verifier;
}

Result<ProductAccessIssue> issue_access_grant(AuthorVault& vault, const SignedProductOffer& offer,
                                              const ProductAccessRequest& request, std::uint64_t answer_time,
                                              std::uint64_t now, const PaymentSettlement& settlement, bool listed) {
  auto binding = bind_product_access_request(vault, offer, request, answer_time, listed);
  if (!binding) return fail(std::move(binding.error()));
  if (binding->has_grant) return fail_protocol(std::string(kPaidRequestWithGrant));
  if (const auto issued = vault.payload.issued_product_access.find(binding->request_hash);
      issued != vault.payload.issued_product_access.end()) {
    return ProductAccessIssue{issued->second, std::nullopt};
  }
  if (is_replayed(vault, binding->request_hash, request.payment_proof) ||
      vault.payload.used_payments.contains(settlement.payment_id)) {
    return fail(NativeError::access_request_used());
  }
  if (auto valid = check_settlement(settlement); !valid) return fail(std::move(valid.error()));
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeIssue); !portable) {
    return fail(std::move(portable.error()));
  }
  if (auto final_payment = check_final(settlement); !final_payment) return fail(std::move(final_payment.error()));
  auto settled = check_settlement_window(offer.payload.rail, offer.payload.issued_at, offer.payload.expires_at,
                                         request.created_at, settlement.settled_at);
  if (!settled) return fail(std::move(settled.error()));

  records::ProductAccessGrant payload;
  payload.version = 1;
  payload.publisher_id = identity::vault_publisher_id(vault.payload);
  payload.reader_public_key = request.reader_public_key;
  payload.product_offer = offer;
  payload.issued_at = *settled;
  if (const auto* subscription = std::get_if<records::MonthlySubscription>(&offer.payload.product)) {
    payload.expires_at = detail::saturating_add(*settled, subscription->duration_secs);
  }
  auto grant = SignedProductAccessGrant::sign(vault.payload.root_secret.view(), v1::kProductAccessGrantKind,
                                              std::move(payload));
  if (!grant) return fail(std::move(grant.error()));
  auto grant_hash = records::object_hash(*grant);
  if (!grant_hash) return fail(std::move(grant_hash.error()));
  auto envelope = issue_product_key_envelope(vault, request, binding->offer_hash, binding->request_hash, now);
  if (!envelope) return fail(std::move(envelope.error()));
  auto claimed = claim_prepaid_unlock(vault, *grant, request.chapter_id);
  if (!claimed) return fail(std::move(claimed.error()));

  records::IssuedProductAccess issued{settlement.payment_id, {std::move(*envelope), std::move(*grant)}};
  vault.payload.used_requests.insert(binding->request_hash);
  vault.payload.used_payments.insert(settlement.payment_id);
  vault.payload.issued_product_access.insert_or_assign(binding->request_hash, issued);
  mark_payload_changed(vault);
  return ProductAccessIssue{std::move(issued), ProductAccessUndo{settlement.payment_id, binding->request_hash,
                                                                 *grant_hash, request.chapter_id, *claimed}};
}

Result<ProductAccessIssue> redeem_product_access_grant(AuthorVault& vault, const SignedProductOffer& offer,
                                                       const ProductAccessRequest& request, std::uint64_t now,
                                                       bool listed) {
  auto binding = bind_product_access_request(vault, offer, request, now, listed);
  if (!binding) return fail(std::move(binding.error()));
  if (!request.grant) return fail_protocol(std::string(kGrantMissing));
  if (!binding->has_grant) return fail_protocol(std::string(kGrantNotValidated));
  if (const auto issued = vault.payload.issued_product_access.find(binding->request_hash);
      issued != vault.payload.issued_product_access.end()) {
    return ProductAccessIssue{issued->second, std::nullopt};
  }
  if (vault.payload.used_requests.contains(binding->request_hash)) return fail(NativeError::access_request_used());
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeIssue); !portable) {
    return fail(std::move(portable.error()));
  }
  auto envelope = issue_product_key_envelope(vault, request, binding->offer_hash, binding->request_hash, now);
  if (!envelope) return fail(std::move(envelope.error()));
  auto claimed = claim_prepaid_unlock(vault, *request.grant, request.chapter_id);
  if (!claimed) return fail(std::move(claimed.error()));

  records::IssuedProductAccess issued{std::nullopt, {std::move(*envelope), *request.grant}};
  vault.payload.used_requests.insert(binding->request_hash);
  vault.payload.issued_product_access.insert_or_assign(binding->request_hash, issued);
  mark_payload_changed(vault);
  return ProductAccessIssue{std::move(issued), ProductAccessUndo{std::nullopt, binding->request_hash,
                                                                 binding->grant_hash, request.chapter_id, *claimed}};
}

Result<bool> claim_prepaid_unlock(AuthorVault& vault, const SignedProductAccessGrant& grant,
                                  const Bytes32& chapter_id) {
  const auto* prepaid = std::get_if<records::PrepaidBalance>(&product_of(grant));
  if (!prepaid) return false;
  auto grant_hash = records::object_hash(grant);
  if (!grant_hash) return fail(std::move(grant_hash.error()));
  // An entry is created only by a call that adds a chapter to it.
  const auto claims = vault.payload.grant_claims.find(*grant_hash);
  const std::size_t spent = claims == vault.payload.grant_claims.end() ? 0 : claims->second.size();
  if (claims != vault.payload.grant_claims.end() && claims->second.contains(chapter_id)) return false;
  if (spent >= prepaid->unlock_count) return fail(NativeError::payment_not_final(std::string(kPrepaidExhausted)));
  vault.payload.grant_claims[*grant_hash].insert(chapter_id);
  mark_payload_changed(vault);
  return true;
}

void undo_product_access(AuthorVault& vault, const ProductAccessUndo& undo) {
  vault.payload.used_requests.erase(undo.request_hash);
  vault.payload.issued_product_access.erase(undo.request_hash);
  if (undo.payment_id) vault.payload.used_payments.erase(*undo.payment_id);
  if (undo.claimed) {
    if (const auto claims = vault.payload.grant_claims.find(undo.grant_hash); claims != vault.payload.grant_claims.end()) {
      claims->second.erase(undo.chapter_id);
      if (claims->second.empty()) vault.payload.grant_claims.erase(claims);
    }
  }
  mark_payload_changed(vault);
}

}  // namespace ruded::author
