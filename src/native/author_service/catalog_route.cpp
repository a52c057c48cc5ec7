// GET /v1/catalog: the stored catalogue bytes, or, when an offer is within 300 s of its
// expiry or the vault still holds expired offers, a catalogue with renewed offers that is
// checked, persisted with the vault and swapped in before it is served. Every failure
// undoes what the request changed in the vault; the previous catalogue stays.

#include <map>
#include <utility>
#include <vector>

#include "native/author/offers.hpp"
#include "native/author_service/author_router.hpp"
#include "native/author_service/detail/route_support.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "native/numeric/saturating.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author_service {

namespace {

using author::AuthorVault;
using author::SignedChapterOffer;
using author::SignedProductOffer;

// What one request changed in the vault, kept so that a failure can put it back. `pruned` owns the
// expired offers themselves, while the two renewed lists need only hashes, since undoing a new
// offer means removing it. `renewing` tells whether `offer_versions` was captured: an empty map is
// also a valid snapshot and cannot show that by itself.
struct RenewalUndo {
  std::vector<std::pair<Bytes32, SignedChapterOffer>> pruned;
  std::vector<Bytes32> renewed_offers;
  std::vector<Bytes32> renewed_products;
  std::map<Bytes32, std::uint64_t> offer_versions;  // as before the renewal
  bool renewing = false;
};

// Moves the offers back under their old hashes. The list is cleared because its offers are
// moved-from afterwards, so a second call finds nothing and returns before marking the payload.
void reinsert_vault_offers(AuthorVault& vault, std::vector<std::pair<Bytes32, SignedChapterOffer>>& pairs) {
  if (pairs.empty()) return;
  for (auto& [hash, offer] : pairs) vault.payload.offers.insert_or_assign(hash, std::move(offer));
  pairs.clear();
  author::mark_payload_changed(vault);
}

// Takes the new offers out before the pruned ones return, so a hash on both lists ends up with its
// old offer. The final mark is needed even when nothing was pruned, because the removals above
// change the payload too.
void restore_vault_offers(AuthorVault& vault, RenewalUndo& undo) {
  for (const Bytes32& hash : undo.renewed_offers) vault.payload.offers.erase(hash);
  for (const Bytes32& hash : undo.renewed_products) author::remove_product_offer(vault, hash);
  // Signing a chapter offer also counts the chapter's offer versions.
  if (undo.renewing) vault.payload.offer_versions = std::move(undo.offer_versions);
  reinsert_vault_offers(vault, undo.pruned);
  author::mark_payload_changed(vault);
}

// Returns the offer unchanged while it expires after `soon`; otherwise signs the same product and
// terms anew and notes the new hash for the undo. With now = 1000 and soon = 1300, an expiry of
// 1301 is kept and one of 1300 is replaced by 87,400.
Result<SignedProductOffer> renew_product_offer(AuthorVault& vault, const SignedProductOffer& offer, std::uint64_t now,
                                               std::uint64_t soon, std::vector<Bytes32>& renewed) {
  if (offer.payload.expires_at > soon) return offer;
  const records::ProductOffer& old = offer.payload;
  const author::OfferTerms terms{old.rail, old.network, old.asset, old.amount_minor, old.payee};
  auto signed_offer = author::sign_product_offer(vault, old.product, terms, now,
                                                 numeric::saturating_add(now, kRenewedOfferLifetimeSecs));
  if (!signed_offer) return fail(std::move(signed_offer.error()));
  auto hash = records::object_hash(*signed_offer);
  if (!hash) return fail(std::move(hash.error()));
  renewed.push_back(*hash);
  return signed_offer;
}

// Uses the same inclusive bound as the product renewal. Pruning alone forces a refresh, so that
// the removal also goes through the persister.
bool needs_refresh(const records::PublisherCatalog& catalog, std::uint64_t soon, bool pruned) {
  if (pruned) return true;
  for (const auto& offer : catalog.offers) {
    if (offer.payload.expires_at <= soon) return true;
  }
  for (const auto& offer : catalog.product_offers) {
    if (offer.payload.expires_at <= soon) return true;
  }
  return false;
}

// Steps 6.1 to 6.6: the renewed catalogue and its bytes; the vault holds the new offers.
Result<CatalogState> renew_catalog(AuthorVault& vault, const records::PublisherCatalog& current, std::uint64_t now,
                                   std::uint64_t soon, RenewalUndo& undo) {
  // Must precede the first signing, or the undo would restore counts that already include new
  // offers.
  undo.offer_versions = vault.payload.offer_versions;
  undo.renewing = true;
  std::vector<SignedChapterOffer> offers;
  offers.reserve(current.offers.size());
  for (const auto& offer : current.offers) {
    auto renewed = author::renew_chapter_offer(vault, offer, now, soon);
    if (!renewed) return fail(std::move(renewed.error()));
    // Noted inside the loop, so that a failure on a later offer still undoes this one.
    if (renewed->replacement_hash) undo.renewed_offers.push_back(*renewed->replacement_hash);
    offers.push_back(std::move(renewed->offer));
  }
  std::vector<SignedProductOffer> products;
  products.reserve(current.product_offers.size());
  for (const auto& offer : current.product_offers) {
    auto renewed = renew_product_offer(vault, offer, now, soon, undo.renewed_products);
    if (!renewed) return fail(std::move(renewed.error()));
    products.push_back(std::move(*renewed));
  }
  CatalogState next;
  // Works on a copy: `current` stays servable until the caller swaps the result in.
  next.catalog = current;
  next.catalog.offers = std::move(offers);
  next.catalog.product_offers = std::move(products);
  if (auto checked = exchange::check_publisher_catalog(next.catalog, now); !checked) {
    return fail(std::move(checked.error()));
  }
  auto encoded = records::to_canonical_cbor(next.catalog);
  if (!encoded) return fail(std::move(encoded.error()));
  if (encoded->size() > kCatalogTransportLimit) return fail_protocol("catalog exceeds the Author transport limit");
  next.bytes = std::make_shared<const Bytes>(std::move(*encoded));
  return next;
}

// Shares the immutable buffer instead of copying it, so a later catalogue swap leaves a response
// still being written intact.
AuthorResponse catalog_response(SharedBytes bytes) {
  AuthorResponse response;
  response.content_type = kCborContentType;
  response.body = std::move(bytes);
  return response;
}

}  // namespace

async::awaitable<AuthorResponse> serve_catalog(const AuthorServiceState& state) {
  const std::uint64_t now = state.clock();
  const std::uint64_t soon = numeric::saturating_add(now, kOfferRenewalWindowSecs);

  // Both locks stay held to the end, even while the persister is awaited. A second request
  // arriving meanwhile therefore sees the finished renewal and does not sign the same offers
  // again.
  auto vault = co_await state.vault->lock();
  auto catalog_lock = co_await state.catalog_lock->write();

  RenewalUndo undo;
  auto& offers = vault->payload.offers;
  for (auto it = offers.begin(); it != offers.end();) {
    // Strictly before `now`: at now = 1000 an expiry of 999 is pruned, while 1000 stays in the
    // vault and falls within the renewal window.
    if (it->second.payload.expires_at < now) {
      undo.pruned.emplace_back(it->first, std::move(it->second));
      it = offers.erase(it);
    } else {
      ++it;
    }
  }
  if (!undo.pruned.empty()) author::mark_payload_changed(*vault);

  // Runs after the pruning, so expired offers do not count. Nothing has been signed yet, hence
  // only the pruned offers need to go back.
  if (auto portable = author::check_portable_vault_limit(*vault, author::kPortableVaultLimitBeforeRequest); !portable) {
    reinsert_vault_offers(*vault, undo.pruned);
    co_return error_response(portable.error());
  }

  CatalogState& current = *state.catalog;
  // Returning here needs no undo, because it happens only when nothing was pruned.
  if (!needs_refresh(current.catalog, soon, !undo.pruned.empty())) co_return catalog_response(current.bytes);

  auto next = renew_catalog(*vault, current.catalog, now, soon, undo);
  if (!next) {
    restore_vault_offers(*vault, undo);
    co_return error_response(next.error());
  }
  if (state.vault_persister) {
    auto revert = [&vault, &undo] { restore_vault_offers(*vault, undo); };
    // Covers an exception or cancellation during the wait as well as a returned error. It is
    // declared after the locks and `undo`, so it is destroyed first and the vault is restored
    // while still locked.
    UndoUnlessKept<decltype(revert)> restore(revert);
    const author::AuthorVault& sealed = *vault;
    auto persisted = co_await state.vault_persister->persist(sealed);
    if (!persisted) co_return error_response(persisted.error());
    restore.keep();
  }
  // Replaced only once persisting has succeeded or there is no persister, and in one step under
  // the write lock, so readers never see a catalogue paired with other bytes.
  current = std::move(*next);
  co_return catalog_response(current.bytes);
}

}  // namespace ruded::author_service
