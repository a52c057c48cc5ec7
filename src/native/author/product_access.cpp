/*
 * Turns a request made under a signed product offer into chapter access, either by a new payment
 * or by redeeming a grant bought earlier. Binding comes first on both paths: it ties the request
 * to this vault's publisher, to the exact offer and, where present, to the grant, and yields the
 * request hash. That hash keys `used_requests` and `issued_product_access`, so a request already
 * answered gets its stored answer back instead of a second grant or unlock. For a purchase, the
 * preparing step supplies a payment verifier and the issuing step takes the resulting settlement.
 * Changes are made to the vault record in memory, and a new answer comes with an undo record that
 * can take them back.
 */
#include "native/author/access.hpp"

#include <algorithm>
#include <variant>

#include "native/author/detail/access_checks.hpp"
#include "native/author/detail/clock_rules.hpp"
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

// Returns a reference into the grant's embedded offer, so the grant must outlive the result.
const records::AccessProduct& product_of(const SignedProductAccessGrant& grant) {
  return grant.payload.product_offer.payload.product;
}

}  // namespace

// Checks the offer, then the request's fields, then the offer's authorization, and last the grant
// if there is one. The vault is const here: binding records nothing, so it can run once before
// payment and again when the answer is issued. Both hashes that later steps use as keys come from
// this result.
Result<ProductAccessBinding> bind_product_access_request(const AuthorVault& vault,
                                                         const SignedProductOffer& offer,
                                                         const ProductAccessRequest& request, std::uint64_t now,
                                                         bool listed) {
  // A first purchase is judged at the request's time, a redemption at the present.
  const bool has_grant = request.grant.has_value();
  // For an offer expiring at 5000 and a purchase request created at 4900 but handled at 6000, `t`
  // is 4900, so the delay does not count against the buyer. With a grant, `t` would be 6000.
  const std::uint64_t t = has_grant ? now : request.created_at;
  if (auto checked = check_product_offer(offer.payload, t); !checked) return fail(std::move(checked.error()));
  if (auto version = identity::check_payload_version(request.version); !version) {
    return fail(std::move(version.error()));
  }
  // The request names its offer by hash. Recomputing that hash from the offer passed in ensures
  // both sides mean the same signed object, price and chapter list included.
  auto offer_hash = records::object_hash(offer);
  if (!offer_hash) return fail(std::move(offer_hash.error()));
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  const std::uint64_t tolerance = detail::kClockToleranceSeconds;
  // Every product alternative must have a `chapter_ids` member for this visit to compile. The
  // explicit return type keeps it a reference into the offer; without it the lambda would return a
  // copy and the reference would dangle.
  const std::vector<Bytes32>& chapters =
      std::visit([](const auto& p) -> const std::vector<Bytes32>& { return p.chapter_ids; }, offer.payload.product);
  // One combined test, so each mismatch gives the same error text. The clock tolerance excuses a
  // request dated slightly ahead of `now` or slightly before the offer's issue, but not one after
  // its expiry: with `expires_at` 5000, a purchase created at 5000 passes and one at 5001 fails. A
  // redemption skips the offer window, since its grant outlives the offer. The saturating
  // additions keep a huge time from wrapping round to a small one.
  const bool bound =
      offer.kind == v1::kProductOfferKind && offer.payload.publisher_id == publisher_id &&
      request.publisher_id == publisher_id && request.product_offer_hash == *offer_hash &&
      std::ranges::find(chapters, request.chapter_id) != chapters.end() &&
      is_presentable_proof(request.payment_proof) &&
      request.created_at <= detail::saturating_add(now, tolerance) &&
      (has_grant || (offer.payload.issued_at <= detail::saturating_add(request.created_at, tolerance) &&
                     request.created_at <= offer.payload.expires_at));
  if (!bound) return fail_protocol(std::string(kProductBindingMismatch));
  // Authorization takes two times: when the offer was issued and `t`, the time this request is
  // judged at. The vault's own delegations and revocations are the ones consulted.
  if (auto authorized = identity::verify_authorized(offer, identity::vault_root_public_key(vault.payload),
                                                    records::Capability::SignOffer, vault.payload.delegations,
                                                    vault.payload.revocations, offer.payload.issued_at, t, listed);
      !authorized) {
    return fail(std::move(authorized.error()));
  }
  // The grant hash stays at its empty value for a purchase, so callers must read it only when
  // `has_grant` is set. The request hash is always filled in before the binding is returned.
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

// Looks up the answer already given to this exact request and returns a copy. An empty optional
// means not answered yet, while a wrong version or another publisher is an error. No offer,
// payment or time is examined, so an old answer can still be fetched after its offer expired.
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

// The step before payment is verified. It leaves the vault unchanged, so the issuing step has to
// repeat the binding and the replay tests, as other requests may have been answered in between. A
// request with a grant is refused here because it belongs to redemption.
Result<payment::PaymentVerifierHandle> prepare_paid_product_access(const AuthorVault& vault,
                                                                   const SignedProductOffer& offer,
                                                                   const ProductAccessRequest& request,
                                                                   std::uint64_t now, bool listed) {
  auto binding = bind_product_access_request(vault, offer, request, now, listed);
  if (!binding) return fail(std::move(binding.error()));
  if (binding->has_grant) return fail_protocol(std::string(kGrantNeedsNoPayment));
  return admit_unanswered_request(vault, binding->request_hash, request.payment_proof);
}

// Answers a paid request. `answer_time` is the time the binding is judged at, while `now` goes to
// the key envelope. All fallible work is done before the request, payment and answer are recorded,
// so an error return leaves none of these three behind.
Result<ProductAccessIssue> issue_access_grant(AuthorVault& vault, const SignedProductOffer& offer,
                                              const ProductAccessRequest& request, std::uint64_t answer_time,
                                              std::uint64_t now, const PaymentSettlement& settlement, bool listed) {
  auto binding = bind_product_access_request(vault, offer, request, answer_time, listed);
  if (!binding) return fail(std::move(binding.error()));
  if (binding->has_grant) return fail_protocol(std::string(kPaidRequestWithGrant));
  // This must precede the replay test below: an answered request has its payment in
  // `used_payments` and would be refused there. The missing undo tells the caller that this call
  // changed nothing, so a later failure must not withdraw the earlier answer.
  if (const auto issued = vault.payload.issued_product_access.find(binding->request_hash);
      issued != vault.payload.issued_product_access.end()) {
    return ProductAccessIssue{issued->second, std::nullopt};
  }
  // The settlement's payment id is tested as well as the request and its proof, so one payment
  // cannot buy two grants through two different requests.
  if (is_replayed(vault, binding->request_hash, request.payment_proof) ||
      vault.payload.used_payments.contains(settlement.payment_id)) {
    return fail(NativeError::access_request_used());
  }
  if (auto valid = check_settlement(settlement); !valid) return fail(std::move(valid.error()));
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeIssue); !portable) {
    return fail(std::move(portable.error()));
  }
  if (auto final_payment = check_final(settlement); !final_payment) return fail(std::move(final_payment.error()));
  // The time returned here, not `now`, becomes the grant's issue time and the start of a
  // subscription.
  auto settled = check_settlement_window(offer.payload.rail, offer.payload.issued_at, offer.payload.expires_at,
                                         request.created_at, settlement.settled_at);
  if (!settled) return fail(std::move(settled.error()));

  records::ProductAccessGrant payload;
  payload.version = 1;
  payload.publisher_id = identity::vault_publisher_id(vault.payload);
  payload.reader_public_key = request.reader_public_key;
  // The whole signed offer travels inside the grant, which is how a later redemption still knows
  // the product's chapters and its number of unlocks.
  payload.product_offer = offer;
  payload.issued_at = *settled;
  // Only a subscription is given an expiry here. Settled at 1,000,000 with a duration of 2,592,000
  // seconds (30 days), it ends at 3,592,000.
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
  // The claim changes the vault, so it comes after the last other step that can fail. Moved
  // earlier, a failed signature or envelope would leave an unlock spent with no answer recorded.
  auto claimed = claim_prepaid_unlock(vault, *grant, request.chapter_id);
  if (!claimed) return fail(std::move(claimed.error()));

  records::IssuedProductAccess issued{settlement.payment_id, {std::move(*envelope), std::move(*grant)}};
  vault.payload.used_requests.insert(binding->request_hash);
  vault.payload.used_payments.insert(settlement.payment_id);
  vault.payload.issued_product_access.insert_or_assign(binding->request_hash, issued);
  mark_payload_changed(vault);
  // `*claimed` records whether this call spent the unlock, so that undoing it does not free a
  // chapter claimed by an earlier one.
  return ProductAccessIssue{std::move(issued), ProductAccessUndo{settlement.payment_id, binding->request_hash,
                                                                 *grant_hash, request.chapter_id, *claimed}};
}

// Answers a request that carries a grant instead of a new payment. The binding has already checked
// the grant against the offer and the request; what remains is to return an earlier answer, or to
// build the key envelope and spend an unlock where the product is a prepaid balance.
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
  // Only the request hash is tested for reuse. A redemption brings no settlement, and its grant is
  // meant to be presented again for further chapters.
  if (vault.payload.used_requests.contains(binding->request_hash)) return fail(NativeError::access_request_used());
  if (auto portable = check_portable_vault_limit(vault, kPortableVaultLimitBeforeIssue); !portable) {
    return fail(std::move(portable.error()));
  }
  auto envelope = issue_product_key_envelope(vault, request, binding->offer_hash, binding->request_hash, now);
  if (!envelope) return fail(std::move(envelope.error()));
  auto claimed = claim_prepaid_unlock(vault, *request.grant, request.chapter_id);
  if (!claimed) return fail(std::move(claimed.error()));

  // The payment id is left empty because this answer consumed no payment; undoing it therefore
  // leaves `used_payments` alone.
  records::IssuedProductAccess issued{std::nullopt, {std::move(*envelope), *request.grant}};
  vault.payload.used_requests.insert(binding->request_hash);
  vault.payload.issued_product_access.insert_or_assign(binding->request_hash, issued);
  mark_payload_changed(vault);
  return ProductAccessIssue{std::move(issued), ProductAccessUndo{std::nullopt, binding->request_hash,
                                                                 binding->grant_hash, request.chapter_id, *claimed}};
}

// Spends one unlock of a prepaid grant on a chapter and returns true only if this call added the
// claim. Other products need no claim and return false. With 2 unlocks, chapters A and B each
// return true, A again returns false at no cost, and C fails as exhausted. Claims are kept per
// grant hash, so each grant has its own balance.
Result<bool> claim_prepaid_unlock(AuthorVault& vault, const SignedProductAccessGrant& grant,
                                  const Bytes32& chapter_id) {
  const auto* prepaid = std::get_if<records::PrepaidBalance>(&product_of(grant));
  if (!prepaid) return false;
  auto grant_hash = records::object_hash(grant);
  if (!grant_hash) return fail(std::move(grant_hash.error()));
  // An entry is created only by a call that adds a chapter to it.
  const auto claims = vault.payload.grant_claims.find(*grant_hash);
  const std::size_t spent = claims == vault.payload.grant_claims.end() ? 0 : claims->second.size();
  // Tested before the balance, so a chapter already unlocked stays available once every unlock is
  // spent.
  if (claims != vault.payload.grant_claims.end() && claims->second.contains(chapter_id)) return false;
  if (spent >= prepaid->unlock_count) return fail(NativeError::payment_not_final(std::string(kPrepaidExhausted)));
  vault.payload.grant_claims[*grant_hash].insert(chapter_id);
  mark_payload_changed(vault);
  return true;
}

// Takes back one newly issued answer, using the undo record returned with it. Afterwards the same
// request and payment can be presented again. Erasing an absent key does nothing, so a second call
// with the same record finds nothing more to remove unless the request was answered anew in
// between.
void undo_product_access(AuthorVault& vault, const ProductAccessUndo& undo) {
  vault.payload.used_requests.erase(undo.request_hash);
  vault.payload.issued_product_access.erase(undo.request_hash);
  if (undo.payment_id) vault.payload.used_payments.erase(*undo.payment_id);
  if (undo.claimed) {
    if (const auto claims = vault.payload.grant_claims.find(undo.grant_hash); claims != vault.payload.grant_claims.end()) {
      claims->second.erase(undo.chapter_id);
      // Dropping the emptied set restores the state from before the first claim and keeps the rule
      // that an entry holds at least one chapter.
      if (claims->second.empty()) vault.payload.grant_claims.erase(claims);
    }
  }
  mark_payload_changed(vault);
}

}  // namespace ruded::author
