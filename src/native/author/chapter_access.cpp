/*
 * Decides whether a reader's request for a chapter may be answered, and seals the chapter key to
 * that reader once its payment is settled. Each chapter path starts with validate_access_request,
 * whose two hashes identify the offer and the request from then on. Answering a request leaves the
 * record as it is; issuing writes the request, the payment and the envelope into the record
 * together, and returns what is needed to take them back. The unrecorded and product paths share
 * the same sealing helper but leave the record untouched.
 */
#include "native/author/access.hpp"

#include <algorithm>

#include "native/author/detail/access_checks.hpp"
#include "native/author/detail/clock_rules.hpp"
#include "native/content/chapter_key_envelope.hpp"
#include "native/identity/authorization.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/v1/digest_inputs.hpp"

namespace ruded::author {

namespace {

using records::ProductAccessRequest;
using detail::admit_unanswered_request;
using detail::check_final;
using detail::check_settlement;
using detail::is_presentable_proof;
using detail::is_replayed;

// The chapter key sealed to the reader, signed as a key envelope.
Result<SignedAccessGrant> seal_key_envelope(const AuthorVault& vault, const Bytes32& chapter_id,
                                            const Bytes32& offer_hash, const Bytes32& request_hash,
                                            const Bytes32& reader_public_key, std::uint64_t created_at,
                                            std::uint64_t now) {
  // The record must hold the key of this chapter; without it nothing is sealed or signed.
  const auto key = vault.payload.chapter_keys.find(chapter_id);
  if (key == vault.payload.chapter_keys.end()) return fail(chapter_key_unavailable());
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  // The associated data ties the ciphertext to publisher, chapter, offer, request and reader. The
  // grant below carries the same five values, so the reader can rebuild this data to open the
  // envelope; a field changed in one place and not in the other would make opening fail.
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
  // A reader's clock may run ahead of this one, and the grant must not be dated before its
  // request. With now 1000 and a request created at 1200, issued_at becomes 1200.
  grant.issued_at = std::max(now, created_at);
  // Grants are signed with the root secret, even when a delegate signed the offer.
  return SignedAccessGrant::sign(vault.payload.root_secret.view(), v1::kAccessGrantKind, std::move(grant));
}

}  // namespace

// Checks run from the shape of the offer to its binding, hashes, authority and times, and the
// first failure decides the error. Neither payment nor earlier answers are looked at here, so
// success means the request is well formed for this offer, not that it may be served.
Result<AccessRequestHashes> validate_access_request(const AuthorVault& vault,
                                                    const SignedChapterOffer& offer,
                                                    const records::AccessRequest& request, std::uint64_t now,
                                                    bool listed) {
  if (auto schema = payment::check_chapter_offer_schema(offer.payload); !schema) return fail(std::move(schema.error()));
  if (auto version = identity::check_payload_version(request.version); !version) {
    return fail(std::move(version.error()));
  }
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  // Offer, request and vault must agree on the publisher, and offer and request on the chapter.
  // This runs before any hashing, so a request for a foreign chapter gets the binding error and
  // not the one for another offer.
  const bool bound = offer.kind == v1::kChapterOfferKind && offer.payload.publisher_id == publisher_id &&
                     request.publisher_id == publisher_id && request.chapter_id == offer.payload.chapter_id &&
                     is_presentable_proof(request.payment_proof);
  if (!bound) return fail_protocol(std::string(kOfferBindingMismatch));
  auto offer_hash = records::object_hash(offer);
  if (!offer_hash) return fail(std::move(offer_hash.error()));
  // The same chapter can have several offers. The request has to name exactly this one by hash, or
  // a reader could accept one set of terms and be answered under another.
  if (request.offer_hash != *offer_hash) return fail_protocol(std::string(kOtherOffer));
  auto request_hash = records::request_hash(request);
  if (!request_hash) return fail(std::move(request_hash.error()));
  // The signer's authority is judged at the request's creation time and not at the current time.
  if (auto authorized = identity::verify_authorized(offer, identity::vault_root_public_key(vault.payload),
                                                    records::Capability::SignOffer, vault.payload.delegations,
                                                    vault.payload.revocations, offer.payload.issued_at, request.created_at,
                                                    listed);
      !authorized) {
    return fail(std::move(authorized.error()));
  }
  const std::uint64_t tolerance = detail::kClockToleranceSeconds;
  // The tolerance of 300 seconds applies to the two clock comparisons but not to expiry. With now
  // 1000 a request created at 1300 passes and one at 1301 fails; an offer issued at 1500 needs a
  // request created at 1200 or later; an offer that expires at 2000 refuses a request created at
  // 2001. An offer without issued_at skips the middle test. The additions saturate, so a huge time
  // cannot wrap round to a small one.
  const bool current = request.created_at <= detail::saturating_add(now, tolerance) &&
                       (!offer.payload.issued_at ||
                        *offer.payload.issued_at <= detail::saturating_add(request.created_at, tolerance)) &&
                       request.created_at <= offer.payload.expires_at;
  if (!current) return fail_protocol(std::string(kRequestExpired));
  return AccessRequestHashes{*offer_hash, *request_hash};
}

// The step before payment: it validates, refuses what was already answered and returns the
// verifier for the payment. The vault is const here, so two calls with the same request can both
// succeed until an envelope is issued.
Result<payment::PaymentVerifierHandle> answer_access_request(const AuthorVault& vault, const SignedChapterOffer& offer,
                                                             const records::AccessRequest& request, std::uint64_t now,
                                                             bool listed) {
  auto hashes = validate_access_request(vault, offer, request, now, listed);
  if (!hashes) return fail(std::move(hashes.error()));
  return admit_unanswered_request(vault, hashes->request_hash, request.payment_proof);
}

// The request is validated against answer_time, while now just dates the grant. Every check and
// the sealing come before the first change to the record, so a failure leaves the vault as it was.
Result<KeyEnvelopeIssue> issue_key_envelope(AuthorVault& vault, const SignedChapterOffer& offer,
                                            const records::AccessRequest& request, std::uint64_t answer_time,
                                            std::uint64_t now, const PaymentSettlement& settlement, bool listed) {
  auto hashes = validate_access_request(vault, offer, request, answer_time, listed);
  if (!hashes) return fail(std::move(hashes.error()));
  // A repeated request gets the stored envelope again, without a new look at the settlement. This
  // must come before the replay test, because issuing also marks the request as used and a retry
  // would be refused there. The empty undo tells the caller that nothing was changed.
  if (const auto issued = vault.payload.issued_envelopes.find(hashes->request_hash); issued != vault.payload.issued_envelopes.end()) {
    return KeyEnvelopeIssue{issued->second, std::nullopt};
  }
  if (is_replayed(vault, hashes->request_hash, request.payment_proof)) {
    return fail(NativeError::access_request_used());
  }
  if (auto valid = check_settlement(settlement); !valid) return fail(std::move(valid.error()));
  // Tested before the record grows by another envelope.
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeIssue); !portable) {
    return fail(std::move(portable.error()));
  }
  if (auto final_payment = check_final(settlement); !final_payment) return fail(std::move(final_payment.error()));
  // An offer without issued_at passes 0 as the start of its window.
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
  // These three entries belong together: the first two block replays, the third serves retries.
  // undo_key_envelope has to remove the same three. The envelope is copied into the record because
  // the return value still needs it.
  vault.payload.used_requests.insert(hashes->request_hash);
  vault.payload.used_payments.insert(settlement.payment_id);
  vault.payload.issued_envelopes.insert_or_assign(hashes->request_hash, issued);
  mark_payload_changed(vault);
  return KeyEnvelopeIssue{std::move(issued), KeyEnvelopeUndo{settlement.payment_id, hashes->request_hash}};
}

// Makes the same request and settlement checks as issue_key_envelope, but skips the replay,
// used-payment and vault-size checks and records nothing. Each successful call seals the key anew,
// so preventing a second use of the payment is left to the caller.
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

// Meant for the undo value of a fresh issue. Afterwards neither the request nor the payment counts
// as used, and the same request can be issued again. The payload is marked as changed here as
// well, since the removal alters the record just as the issue did.
void undo_key_envelope(AuthorVault& vault, const KeyEnvelopeUndo& undo) {
  vault.payload.used_requests.erase(undo.request_hash);
  vault.payload.used_payments.erase(undo.payment_id);
  vault.payload.issued_envelopes.erase(undo.request_hash);
  mark_payload_changed(vault);
}

// Performs no checks of its own: request, offer and payment must have been accepted before the
// call, and both hashes are sealed and signed as given.
Result<SignedAccessGrant> issue_product_key_envelope(const AuthorVault& vault,
                                                     const ProductAccessRequest& request, const Bytes32& offer_hash,
                                                     const Bytes32& request_hash, std::uint64_t now) {
  return seal_key_envelope(vault, request.chapter_id, offer_hash, request_hash, request.reader_public_key,
                           request.created_at, now);
}

}  // namespace ruded::author
