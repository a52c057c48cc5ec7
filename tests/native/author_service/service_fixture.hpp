// A running author service's world for the router and server tests: a vault whose root
// key signed a valid catalogue (one chapter with a key, a free and a paid chapter offer and
// a paid product offer, all kept in the vault), a real vault persister over a scripted
// FileOps, a test clock, and a payment verifier that the test can hold at a gate. Requests
// are built for a fixed reader key. Header-only; links ruded_native.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "native/author/offers.hpp"
#include "native/author_service/author_router.hpp"
#include "native/crypto/hpke.hpp"
#include "native/payment/free_rail.hpp"
#include "native/payment/payment_evidence.hpp"
#include "native/records/access.hpp"
#include "native/records/canonical.hpp"
#include "native/vault/author_vault_file.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_file_ops.hpp"
#include "support/test_catalog.hpp"

namespace ruded::author_service::testing {

using ruded::testing::filled;

// Offers are issued from this second, the router is built at it and the test clock begins at it,
// so a fresh world sits at the very start of each offer's window.
inline constexpr std::uint64_t kStart = ruded::testing::kCatalogNow + 1'000;
// The persister seals with this passphrase, so a test that reads the vault file back has to unlock
// it with the same one.
inline constexpr std::string_view kPassphrase = "correct horse battery staple";
// The rail name "free" is what settle() and access_request() branch on; under another name these
// offers would wait at the gate and carry a made-up proof.
inline const author::OfferTerms kFreeTerms{"free", "none", "FREE", 0, "free"};
inline const author::OfferTerms kSeiTerms{"sei-native", "pacific-1", "usei", 1'000, "sei1payee"};

// The free rail for "free" offers; any other rail settles as final at once, or waits at the
// gate while it is closed. Counts settlements.
class GatedVerifier final : public payment::PaymentVerifier {
 public:
  [[nodiscard]] std::string_view name() const override { return "gated"; }
  [[nodiscard]] std::uint64_t required_confirmations() const override { return 0; }
  [[nodiscard]] Result<std::string> payment_request(const records::ChapterOffer& offer,
                                                    const payment::SettlementContext& context) const override {
    return payment::free_payment_request(offer, context);
  }
  [[nodiscard]] async::awaitable<Result<std::string>> payment_request_async(
      const records::ChapterOffer& offer, const payment::SettlementContext& context) const override {
    co_return payment_request(offer, context);
  }
  // The count goes up before the gate is looked at, so a test can wait for `settled` to rise and
  // know that a request is now held. A free offer is counted too but never waits. `offer`,
  // `context` and `proof` must outlive the wait, since the proof's bytes are copied only after it.
  [[nodiscard]] async::awaitable<Result<payment::VerifiedPaymentEvidence>> settle(
      const records::ChapterOffer& offer, const payment::SettlementContext& context, ByteView proof) const override {
    ++settled;
    if (offer.rail == "free") co_return payment::verify_free_access_proof(offer, context, proof);
    auto executor = co_await boost::asio::this_coro::executor;
    // Polling with a timer suspends this coroutine alone; a blocking wait would hold a runtime
    // thread that other requests need.
    while (closed.load()) {
      boost::asio::steady_timer tick(executor, std::chrono::milliseconds(2));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    // The time passed is the offer's own issued_at, so the outcome does not depend on where the
    // test has set its clock.
    co_return payment::check_payment_offer_binding(offer, context, Bytes(proof.begin(), proof.end()), true,
                                                   offer.issued_at);
  }

  // Mutable because settle() is const, and atomic because the test's thread reads and sets these
  // while runtime threads settle.
  mutable std::atomic<int> settled{0};
  mutable std::atomic<bool> closed{false};
};

struct ServiceWorld {
  ServiceWorld() {
    // The root secret and the chapter key go in before the offers are signed below, since signing
    // works from this vault.
    vault.payload.root_secret = crypto::SecretKey32(filled(0x11));
    vault.payload.chapter_keys.emplace(parts.chapter.chapter_id, crypto::SecretKey32(filled(0x91)));
    // The vault shares the fixture's verifier, so closing the gate through `verifier` holds the
    // payments that the router settles.
    vault.payment_verifier = verifier;
    free_offer = *author::sign_chapter_offer(vault, parts.chapter.chapter_id, kFreeTerms, kStart,
                                             kStart + author::kOfferWindowSeconds);
    paid_offer = *author::sign_chapter_offer(vault, parts.chapter.chapter_id, kSeiTerms, kStart,
                                             kStart + author::kOfferWindowSeconds);
    const records::AccessProduct bundle = records::ComicBundle{parts.chapter.comic_id, {parts.chapter.chapter_id}};
    product_offer = *author::sign_product_offer(vault, bundle, kSeiTerms, kStart, kStart + author::kOfferWindowSeconds);
    // A fixed seed gives the same reader key in every run. Only the public half is kept; a test
    // that must open an envelope derives the pair again from the same 32 bytes.
    auto keys = crypto::hpke_derive_key_pair(Bytes(32, 0x21));
    reader_public_key = keys->public_key;
  }

  // The catalogue of the parts with the vault's offers; chapters name no offer.
  [[nodiscard]] records::PublisherCatalog catalog() const {
    records::PublisherCatalog c = parts.build();
    auto chapter = parts.chapter;
    chapter.offer.reset();
    // Dropping the offer changes the chapter's hash, so the change is carried upwards in order:
    // sign the chapter again, put its new hash in the comic, sign the comic, then make the last
    // history entry that same comic. Skipping a step leaves a hash or history entry naming a
    // record the catalogue no longer holds.
    c.chapters = {parts.by_root(v1::kChapterManifestKind, chapter)};
    auto comic2 = c.comics.front().payload;
    comic2.chapter_manifests = {ruded::testing::hash_of(c.chapters.front())};
    c.comics = {parts.by_root(v1::kComicManifestKind, comic2)};
    c.comic_history.back() = c.comics.front();
    c.offers = {free_offer, paid_offer};
    c.product_offers = {product_offer};
    return c;
  }

  [[nodiscard]] std::shared_ptr<const VaultPersister> persister() {
    // The path is set only here, so it stays empty in a world whose router was built without a
    // persister.
    vault_path = sandbox.path() / "author.vault";
    return std::make_shared<const VaultPersister>(
        vault_path, kPassphrase,
        [](const author::AuthorVault& v, std::string_view passphrase) { return vault::seal_vault(v, passphrase); },
        file_ops);
  }

  // The router over the catalogue at kStart (the clock reads `now`).
  [[nodiscard]] AuthorRouterPtr router(bool with_persister = true) {
    // Each call makes a new cell, and current_vault() looks at the latest one only.
    vault_cell = std::make_shared<VaultCell>(vault);
    // The clock callback captures `this` and reads `now` at every call: a test moves time by
    // storing to `now`, and the world must outlive the router.
    auto built = build_author_router(vault_cell, catalog(), sandbox.path() / "blobs", kStart,
                                     with_persister ? persister() : nullptr, [this] { return now.load(); });
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
    // A failed build is reported as a test failure and yields null.
    return built.value_or(nullptr);
  }

  // The nonce byte sets both the nonce and the paid proof: 1 gives "0xpaid1", 200 gives
  // "0xpaid200". Requests for one offer differ only through it, so at most 256 are distinct.
  [[nodiscard]] records::AccessRequest access_request(const author::SignedChapterOffer& offer,
                                                      std::uint8_t nonce = 0x01) const {
    records::AccessRequest r;
    r.publisher_id = parts.publisher.publisher_id();
    r.chapter_id = offer.payload.chapter_id;
    r.offer_hash = ruded::testing::hash_of(offer);
    r.reader_public_key = reader_public_key;
    r.nonce = filled(nonce);
    r.created_at = kStart + 10;
    if (offer.payload.rail == "free") {
      // The free proof is made from the reader key and nonce, so both must already be set in the
      // request.
      r.payment_proof = *payment::free_payment_request(offer.payload, {std::nullopt, r.reader_public_key, r.nonce});
    } else {
      r.payment_proof = "0xpaid" + std::to_string(nonce);
    }
    return r;
  }

  [[nodiscard]] records::ProductAccessRequest product_request(std::uint8_t nonce = 0x01) const {
    records::ProductAccessRequest r;
    r.publisher_id = parts.publisher.publisher_id();
    r.chapter_id = parts.chapter.chapter_id;
    r.product_offer_hash = ruded::testing::hash_of(product_offer);
    // The prefix differs from the chapter request's, so the same nonce gives "0xbundle1" here and
    // "0xpaid1" there, never one proof for two purchases.
    r.payment_proof = "0xbundle" + std::to_string(nonce);
    r.reader_public_key = reader_public_key;
    r.nonce = filled(nonce);
    r.created_at = kStart + 10;
    return r;
  }

  template <class T>
  [[nodiscard]] static AuthorRequest post(std::string target, const T& record) {
    AuthorRequest request;
    request.method = Method::Post;
    request.target = std::move(target);
    request.body = ruded::testing::canonical_bytes(record);
    return request;
  }
  [[nodiscard]] static AuthorRequest get(std::string target, Method method = Method::Get) {
    AuthorRequest request;
    request.method = method;
    request.target = std::move(target);
    return request;
  }

  // The vault as the router's handlers left it (no request may hold it).
  [[nodiscard]] author::AuthorVault current_vault() const {
    auto held = vault_cell->try_lock();
    EXPECT_TRUE(held.has_value());
    return **held;
  }

  // Declared first and so destroyed last: the directory outlives the other members.
  ruded::testing::TempDir sandbox;
  ruded::testing::CatalogParts parts;
  std::shared_ptr<GatedVerifier> verifier = std::make_shared<GatedVerifier>();
  author::AuthorVault vault;
  author::SignedChapterOffer free_offer;
  author::SignedChapterOffer paid_offer;
  author::SignedProductOffer product_offer;
  Bytes32 reader_public_key{};
  std::shared_ptr<VaultCell> vault_cell;
  ruded::testing::ScriptedFileOps file_ops;
  std::filesystem::path vault_path;
  std::atomic<std::uint64_t> now{kStart};
};

// A body of another kind, a null pointer and a truly empty body all come back as empty bytes, so
// check the status as well when the difference matters.
[[nodiscard]] inline Bytes body_of(const AuthorResponse& response) {
  const auto* bytes = std::get_if<SharedBytes>(&response.body);
  return bytes && *bytes ? **bytes : Bytes{};
}

}  // namespace ruded::author_service::testing
