// POST /v1/product-access: a ProductAccessResponse (key envelope and product grant) for a
// ProductAccessRequest, either bought (payment path: settled with no lock held) or under a
// grant the reader presents (grant path: never settled, the grant and its offer's authority
// checked). A new answer is persisted with the vault before it leaves, and undone in memory
// when that fails; a request answered before gets its stored answer again.

#include <optional>
#include <utility>

#include "native/author/access.hpp"
#include "native/author/offers.hpp"
#include "native/author_service/author_router.hpp"
#include "native/author_service/detail/route_support.hpp"
#include "native/payment/payment_evidence.hpp"
#include "native/records/access.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author_service {

namespace {

using author::AuthorVault;
using author::SignedProductOffer;

// Returns a copy, so the offer stays usable after the caller has let go of the vault lock. An
// unknown hash gives nullopt.
std::optional<SignedProductOffer> find_vault_product_offer(const AuthorVault& vault, const Bytes32& offer_hash) {
  const auto found = vault.payload.product_offers.find(offer_hash);
  if (found == vault.payload.product_offers.end()) return std::nullopt;
  return found->second;
}

}  // namespace

async::awaitable<AuthorResponse> serve_product_access(const AuthorServiceState& state, ByteView body) {
  auto decoded = records::from_canonical_cbor<records::ProductAccessRequest>(body);
  if (!decoded) co_return error_response(decoded.error());
  const records::ProductAccessRequest request = std::move(*decoded);

  // Both values are taken under one read lock, so they describe the same state of the catalogue,
  // and the offer is copied because that lock ends with the block. A candidate whose hash cannot
  // be computed is passed over.
  std::optional<SignedProductOffer> offer;
  bool listed = false;
  {
    auto catalog_lock = co_await state.catalog_lock->read();
    const records::PublisherCatalog& catalog = state.catalog->catalog;
    for (const auto& candidate : catalog.product_offers) {
      auto hash = records::object_hash(candidate);
      if (hash && *hash == request.product_offer_hash) {
        offer = candidate;
        break;
      }
    }
    listed = is_listed(catalog, request.product_offer_hash);
  }
  const std::uint64_t now = state.clock();

  {
    auto vault = co_await state.vault->lock();
    // This lookup comes before the search for the offer, so a repeated request gets its stored
    // answer even when the offer can no longer be found.
    auto stored = author::find_issued_product_access(*vault, request);
    if (!stored) co_return error_response(stored.error());
    if (*stored) co_return cbor_response((*stored)->response);
    if (!offer) offer = find_vault_product_offer(*vault, request.product_offer_hash);
    // The last resort, after the catalogue and the vault: the offer carried inside the presented
    // grant. A paying request has no such source and fails below.
    if (!offer && request.grant) offer = request.grant->payload.product_offer;
    if (!offer) co_return error_response(NativeError::invalid_protocol_object("product offer is unavailable"));
  }

  // Declared outside the branches so that the lock taken in either one is held from the issue
  // through persisting and a possible undo.
  std::optional<async::AsyncMutexCell<AuthorVault>::Guard> vault;
  // A placeholder that is never answered: each branch assigns a result or returns first.
  Result<author::ProductAccessIssue> issued = fail(NativeError::network("unreachable"));
  if (request.grant) {
    vault.emplace(co_await state.vault->lock());
    issued = author::redeem_product_access_grant(**vault, *offer, request, now, listed);
  } else {
    // Moved out of the locked block, so that settle() below can take its time without holding up
    // other users of the vault.
    payment::PaymentVerifierHandle verifier;
    {
      auto checking = co_await state.vault->lock();
      auto prepared = author::prepare_paid_product_access(*checking, *offer, request, now, listed);
      if (!prepared) co_return error_response(prepared.error());
      verifier = std::move(*prepared);
    }
    const records::ChapterOffer binding = author::product_offer_as_chapter_offer(offer->payload, request.chapter_id);
    const payment::SettlementContext context{std::nullopt, request.reader_public_key, request.nonce};
    const ByteView proof(reinterpret_cast<const std::uint8_t*>(request.payment_proof.data()),
                         request.payment_proof.size());
    auto evidence = co_await verifier->settle(binding, context, proof);
    if (!evidence) co_return error_response(evidence.error());
    const payment::PaymentSettlement settlement = payment::settlement_of(*evidence);
    // The vault may have changed while the payment settled, so the issue works on the state found
    // under this new lock. It gets two times: the one read before settlement and the one read now.
    vault.emplace(co_await state.vault->lock());
    const std::uint64_t issue_time = state.clock();
    issued = author::issue_access_grant(**vault, *offer, request, now, issue_time, settlement, listed);
  }
  if (!issued) co_return error_response(issued.error());
  // An issue that carries no undo is answered without persisting.
  if (issued->undo && state.vault_persister) {
    auto revert = [&vault, &issued] { author::undo_product_access(**vault, *issued->undo); };
    // Declared after the guard and the issue it refers to, so it is destroyed before them: on an
    // error return, an exception or a cancelled coroutine, the undo still runs with the vault
    // locked.
    UndoUnlessKept<decltype(revert)> undo(revert);
    const AuthorVault& sealed = **vault;
    auto persisted = co_await state.vault_persister->persist(sealed);
    if (!persisted) co_return error_response(persisted.error());
    undo.keep();
  }
  co_return cbor_response(issued->issued.response);
}

}  // namespace ruded::author_service
