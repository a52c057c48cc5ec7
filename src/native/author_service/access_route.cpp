// POST /v1/access: a chapter key envelope for an AccessRequest. The vault mutex is held for
// the checks before payment and again for the issuing step; the rail settles the payment
// with no lock held. A new envelope is persisted with the vault before it is answered, and
// undone in memory when that fails. A request settled by the free rail is answered without
// being recorded (author::issue_unrecorded_key_envelope), so anonymous requests cannot grow
// the vault or cost a seal each.

#include <algorithm>
#include <optional>
#include <utility>

#include "native/author/access.hpp"
#include "native/author/offers.hpp"
#include "native/author_service/author_router.hpp"
#include "native/author_service/detail/route_support.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/payment/payment_evidence.hpp"
#include "native/records/access.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author_service {

namespace {

using author::AuthorVault;
using author::SignedAccessGrant;
using author::SignedChapterOffer;

// The stored envelope of this very request, nothing when there is none.
Result<std::optional<SignedAccessGrant>> find_replayed_access_grant(const AuthorVault& vault,
                                                                    const records::AccessRequest& request) {
  // Version and publisher are checked before the request is hashed, so a request meant for another
  // vault never reaches the lookup.
  if (auto version = identity::check_payload_version(request.version); !version) {
    return fail(std::move(version.error()));
  }
  if (request.publisher_id != identity::vault_publisher_id(vault.payload)) {
    return fail_protocol("access request belongs to another publisher");
  }
  auto request_hash = records::request_hash(request);
  if (!request_hash) return fail(std::move(request_hash.error()));
  const auto issued = vault.payload.issued_envelopes.find(*request_hash);
  // Finding nothing is a success holding an empty optional; the caller tells it apart from an
  // error and goes on to a fresh issue.
  if (issued == vault.payload.issued_envelopes.end()) return std::optional<SignedAccessGrant>();
  const records::AccessGrant& grant = issued->second.envelope.payload;
  // The hash key alone is not relied on: the stored grant must also name the same publisher,
  // chapter, offer, request hash and reader key, or the entry is reported as an error instead of
  // being handed out.
  const bool same = grant.publisher_id == request.publisher_id && grant.chapter_id == request.chapter_id &&
                    grant.offer_hash == request.offer_hash && grant.access_request_hash == *request_hash &&
                    grant.reader_public_key == request.reader_public_key;
  if (!same) return fail(NativeError::ciphertext_hash_mismatch());
  return std::optional<SignedAccessGrant>(issued->second.envelope);
}

}  // namespace

// `body` is read only before the first suspension; everything later works from the decoded
// request, which lives in the coroutine frame.
async::awaitable<AuthorResponse> serve_access(const AuthorServiceState& state, ByteView body) {
  auto decoded = records::from_canonical_cbor<records::AccessRequest>(body);
  if (!decoded) co_return error_response(decoded.error());
  const records::AccessRequest request = std::move(*decoded);

  std::optional<SignedChapterOffer> offer;
  bool listed = false;
  {
    // This read lock ends with its block, so it is never held together with the vault mutex.
    // `listed` is read under the same lock as the offer, so both describe one state of the
    // catalog.
    auto catalog_lock = co_await state.catalog_lock->read();
    const records::PublisherCatalog& catalog = state.catalog->catalog;
    if (auto found = exchange::find_catalog_offer(catalog.offers, request.offer_hash)) offer = std::move(*found);
    listed = is_listed(catalog, request.offer_hash);
  }
  // Fixed before payment and passed to both the check and the issuing step, which also gets a
  // fresh `issue_time` read once settlement is over.
  const std::uint64_t now = state.clock();

  payment::PaymentVerifierHandle verifier;
  {
    auto vault = co_await state.vault->lock();
    auto replayed = find_replayed_access_grant(*vault, request);
    if (!replayed) co_return error_response(replayed.error());
    // Answered before the offer lookup and settlement, so repeating a recorded request costs no
    // second payment and works even when its offer can no longer be found.
    if (*replayed) co_return cbor_response(**replayed);
    // The vault is asked only when the catalog did not have the offer.
    if (!offer) offer = author::find_chapter_offer(*vault, request.offer_hash);
    if (!offer) co_return error_response(NativeError::invalid_protocol_object("offer is unavailable"));
    auto answered = author::answer_access_request(*vault, *offer, request, now, listed);
    if (!answered) co_return error_response(answered.error());
    verifier = std::move(*answered);
  }

  const payment::SettlementContext context{std::nullopt, request.reader_public_key, request.nonce};
  // A view, not a copy: `request` stays in the coroutine frame, so the bytes remain valid while
  // settlement is suspended.
  const ByteView proof(reinterpret_cast<const std::uint8_t*>(request.payment_proof.data()),
                       request.payment_proof.size());
  auto evidence = co_await verifier->settle(offer->payload, context, proof);
  if (!evidence) co_return error_response(evidence.error());
  const payment::PaymentSettlement settlement = payment::settlement_of(*evidence);

  // Held until the function returns, across the persist as well. The vault may have changed during
  // settlement, so the issuing calls get the request, offer and times again.
  auto vault = co_await state.vault->lock();
  const std::uint64_t issue_time = state.clock();
  if (offer->payload.rail == author::kFreeRail) {
    auto envelope = author::issue_unrecorded_key_envelope(*vault, *offer, request, now, issue_time, settlement, listed);
    if (!envelope) co_return error_response(envelope.error());
    co_return cbor_response(*envelope);
  }
  auto issued = author::issue_key_envelope(*vault, *offer, request, now, issue_time, settlement, listed);
  if (!issued) co_return error_response(issued.error());
  // Without an undo record or a persister, the save is skipped and the envelope is answered
  // directly.
  if (issued->undo && state.vault_persister) {
    // Declared after `vault`, the guard is destroyed before the lock is released, so the revert
    // still runs under the mutex, on the error return or when the persist throws.
    auto revert = [&vault, &issued] { author::undo_key_envelope(*vault, *issued->undo); };
    UndoUnlessKept<decltype(revert)> undo(revert);
    const AuthorVault& sealed = *vault;
    auto persisted = co_await state.vault_persister->persist(sealed);
    if (!persisted) co_return error_response(persisted.error());
    undo.keep();
  }
  co_return cbor_response(issued->issued.envelope);
}

}  // namespace ruded::author_service
