/*
 * Drives the author router in process and checks its answers together with their side effects. The
 * fixture sends requests through the router's handle on a small runtime, then reads the vault, the
 * recorded file operations and the verifier's settlement count from one ServiceWorld. Tests move
 * world_.now to step over a time bound, inject file faults to make a persist fail, and shut the
 * verifier's gate to keep requests in flight. The slot tests at the end go through
 * forward_to_current_router instead, and check that replacing a router and serving requests
 * exclude each other.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/author/access.hpp"
#include "native/crypto/hpke.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "service_fixture.hpp"
#include "support/async_run.hpp"

namespace ruded::author_service {
namespace {

using namespace testing;
using ruded::testing::run_sync;
using namespace std::chrono_literals;

// Coroutines of their own, taking their arguments by value: a lambda's captures would die
// with the lambda before the spawned task runs.
async::awaitable<AuthorResponse> handle_copy(AuthorRouterPtr router, AuthorRequest request) {
  co_return co_await router->handle(request);
}
// The coroutine frame holds its own slot and request, so both last until the forwarded answer is
// complete, even when the test has already gone on to wait for something else.
async::awaitable<AuthorResponse> forward_copy(AuthorRouterSlot slot, AuthorRequest request) {
  co_return co_await forward_to_current_router(slot, request);
}
async::awaitable<AuthorRouterSlot::ReplaceGuard> replace_copy(AuthorRouterSlot slot) {
  co_return co_await slot.replace();
}

class AuthorRouterTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the answer is there, so requests sent this way run strictly one
  // after the other and the vault can be inspected in between.
  AuthorResponse send(const AuthorRouterPtr& router, const AuthorRequest& request) {
    return run_sync(runtime_, router->handle(request));
  }
  // Starts the request on the runtime and returns at once, which lets several be in flight
  // together. The answer, or an exception thrown by the coroutine, comes out of the future's
  // get().
  std::future<AuthorResponse> spawn(const AuthorRouterPtr& router, const AuthorRequest& request) {
    return boost::asio::co_spawn(runtime_.executor(), handle_copy(router, request), boost::asio::use_future);
  }
  // Counts the recorded "rename" operations, which the tests take as the number of times the vault
  // was persisted. The count runs from the start of the test, so an expectation states a total and
  // not the change since the last request.
  int renames() const {
    int n = 0;
    for (const auto& op : world_.file_ops.ops()) n += op == "rename" ? 1 : 0;
    return n;
  }

  // Declared before world_ and therefore destroyed after it.
  async::Runtime runtime_{async::RuntimeOptions{2, 4}};
  ServiceWorld world_;
};

// ---- building and routing -------------------------------------------------------------------

TEST_F(AuthorRouterTest, BuildFailsAtOnceWhileTheVaultIsHeld) {
  auto cell = std::make_shared<VaultCell>(world_.vault);
  // The lock has to stay in scope over the build call. The build is a plain function, not a
  // coroutine, and is expected to return an error here rather than wait for the lock.
  auto held = cell->try_lock();
  auto built = build_author_router(cell, world_.catalog(), "blobs", kStart, nullptr);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "network error: author state is busy");
}

TEST_F(AuthorRouterTest, BuildRefusesTheCatalogueOfAnotherPublisher) {
  author::AuthorVault other = world_.vault;
  // Only the root secret changes. The catalogue still comes from world_, so the vault and the
  // catalogue now name different publishers.
  other.payload.root_secret = crypto::SecretKey32(filled(0x12));
  auto built =
      build_author_router(std::make_shared<VaultCell>(std::move(other)), world_.catalog(), "blobs", kStart, nullptr);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "invalid protocol object: catalog belongs to another publisher");
}

TEST_F(AuthorRouterTest, RoutesByPathAndMethodIgnoringTheQuery) {
  auto router = world_.router();
  struct Case {
    Method method;
    std::string target;
    unsigned status;
    std::string_view allow;
  };
  const std::string hex64(64, 'a');
  // The rows separate three kinds of refusal. A known path with the wrong method gives 405 and the
  // methods it allows; an unknown path, or a well-formed hash without a file, gives 404; a blob
  // name that cannot be decoded or is not a hash gives 400. The escape %zz therefore gives 400 in
  // the path, but leaves the 404 as it is in the query, which is not decoded for routing.
  const Case cases[] = {
      {Method::Get, "/v1/catalog", 200, ""},
      {Method::Get, "/v1/catalog?fresh=1", 200, ""},
      {Method::Head, "/v1/catalog", 200, ""},
      {Method::Post, "/v1/catalog", 405, "GET,HEAD"},
      {Method::Get, "/v1/access", 405, "POST"},
      {Method::Other, "/v1/product-access", 405, "POST"},
      {Method::Post, "/v1/blob/" + hex64, 405, "GET,HEAD"},
      {Method::Get, "/", 404, ""},
      {Method::Get, "/v1/catalog/", 404, ""},
      {Method::Get, "/v1/blob/", 404, ""},
      {Method::Get, "/v1/blob/" + hex64 + "/x", 404, ""},
      {Method::Get, "/v1/blob/" + hex64, 404, ""},
      {Method::Get, "/v1/blob/%61" + hex64.substr(1), 404, ""},  // decoded: 64 hex digits, no file
      {Method::Get, "/v1/blob/" + hex64 + "?x=%zz", 404, ""},
      {Method::Get, "/v1/blob/%zz", 400, ""},
      {Method::Get, "/v1/blob/%4", 400, ""},
      {Method::Get, "/v1/blob/%C3%28", 400, ""},  // not UTF-8
      {Method::Get, "/v1/blob/" + hex64.substr(1), 400, ""},
  };
  for (const auto& c : cases) {
    const AuthorResponse response = send(router, ServiceWorld::get(c.target, c.method));
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.allow, c.allow) << c.target;
    // Refusals carry neither a body nor a content type; a reader has only the status and, for 405,
    // the allowed methods.
    if (c.status != 200) {
      EXPECT_EQ(response.content_length(), 0U) << c.target;
      EXPECT_TRUE(response.content_type.empty()) << c.target;
    }
  }
}

TEST_F(AuthorRouterTest, ABodyOverTheLimitNeverReachesAHandler) {
  auto router = world_.router();
  AuthorRequest request = ServiceWorld::get("/v1/access", Method::Post);
  // The two statuses show how far the request got. One byte over the limit is stopped with 413
  // before decoding, while a body of exactly the limit is let through, and its zero bytes then
  // fail to decode with 400.
  request.body.assign(kAuthorRequestBodyLimit + 1, 0);
  EXPECT_EQ(send(router, request).status, 413U);
  request.body.assign(kAuthorRequestBodyLimit, 0);
  EXPECT_EQ(send(router, request).status, 400U);  // reached the decoder
}

TEST_F(AuthorRouterTest, ErrorStatusesFollowTheVariant) {
  struct Case {
    NativeError error;
    unsigned status;
  };
  // Errors that the request itself can cause map to a 4xx status, and those from storage, network,
  // io or json to 500. A rate limit met by the service is a network error too, so it gives 500 and
  // not 429.
  const Case cases[] = {
      {NativeError::invalid_protocol_object("x"), 400},
      {NativeError::history_budget_exceeded(), 413},
      {NativeError::signature_verification_failed(), 400},
      {NativeError::cryptographic_operation_failed(), 400},
      {NativeError::ciphertext_hash_mismatch(), 400},
      {NativeError::payment_not_final("x"), 402},
      {NativeError::access_request_used(), 409},
      {NativeError::storage("x"), 500},
      {NativeError::network("x"), 500},
      {NativeError::network_rate_limited(5), 500},
      {NativeError::io("x"), 500},
      {NativeError::json("x"), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(author_error_status(c.error), c.status) << c.error.display();
}

// ---- catalogue ------------------------------------------------------------------------------

TEST_F(AuthorRouterTest, ServesTheStoredBytesWhileNoOfferIsDue) {
  auto router = world_.router();
  const AuthorResponse first = send(router, ServiceWorld::get("/v1/catalog"));
  const AuthorResponse second = send(router, ServiceWorld::get("/v1/catalog"));
  ASSERT_EQ(first.status, 200U);
  EXPECT_EQ(first.content_type, "application/cbor");
  EXPECT_EQ(body_of(first), ruded::testing::canonical_bytes(world_.catalog()));
  EXPECT_EQ(body_of(second), body_of(first));
  // Serving a catalogue with nothing to renew must not touch the disk: plain reads would otherwise
  // cost a write each.
  EXPECT_TRUE(world_.file_ops.calls().empty());
}

TEST_F(AuthorRouterTest, ServesACatalogueOfExactlyTheTransportLimitAndRefusesOneByteMore) {
  // Encodes the catalogue afresh on each call, because fit_chapter_pages changes world_.parts and
  // needs to see the size that results.
  const auto size_of = [this] { return ruded::testing::canonical_bytes(world_.catalog()).size(); };
  ruded::testing::fit_chapter_pages(world_.parts, kCatalogTransportLimit, size_of);
  // 4 × 1,048,576 bytes, written out so that a change of kCatalogTransportLimit fails here instead
  // of moving the test along with it.
  ASSERT_EQ(size_of(), 4'194'304U);
  auto router = world_.router();
  ASSERT_TRUE(router);
  const AuthorResponse served = send(router, ServiceWorld::get("/v1/catalog"));
  ASSERT_EQ(served.status, 200U);
  EXPECT_EQ(served.content_length(), 4'194'304U);
  EXPECT_EQ(body_of(served), ruded::testing::canonical_bytes(world_.catalog()));

  ruded::testing::fit_chapter_pages(world_.parts, kCatalogTransportLimit + 1, size_of);
  ASSERT_EQ(size_of(), 4'194'305U);
  // Built directly rather than through world_.router(), since the test needs the error and its
  // text. The size is checked when the router is built, so an oversized catalogue is never left to
  // fail on each request.
  auto built = build_author_router(std::make_shared<VaultCell>(world_.vault), world_.catalog(), "blobs", kStart,
                                   nullptr);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "invalid protocol object: catalog exceeds the Author transport limit");
}

TEST_F(AuthorRouterTest, RenewsAnOfferThreeHundredSecondsBeforeItsExpiryNotThreeHundredAndOne) {
  auto router = world_.router();
  const Bytes stored = body_of(send(router, ServiceWorld::get("/v1/catalog")));
  const std::uint64_t expiry = world_.free_offer.payload.expires_at;

  // With 301 seconds left the stored bytes are served and nothing is written; one second later,
  // with 300 left, the renewal is due. The bound itself belongs to the renewal window.
  world_.now = expiry - 301;
  EXPECT_EQ(body_of(send(router, ServiceWorld::get("/v1/catalog"))), stored);
  EXPECT_EQ(renames(), 0);

  world_.now = expiry - 300;
  const AuthorResponse renewed = send(router, ServiceWorld::get("/v1/catalog"));
  ASSERT_EQ(renewed.status, 200U);
  EXPECT_NE(body_of(renewed), stored);
  EXPECT_EQ(renames(), 1);  // persisted before the answer
  // Decoding and checking the served bytes at the renewal time shows that the new catalogue is
  // valid as a whole, signatures and offers together, and not merely different from the old one.
  auto catalog = records::from_canonical_cbor<records::PublisherCatalog>(body_of(renewed));
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(exchange::check_publisher_catalog(*catalog, expiry - 300));
  const author::AuthorVault vault = world_.current_vault();
  // Each chapter offer is reissued from the same instant, and its hash must be in the vault as
  // well. An access request names its offer by hash, so an offer advertised but absent from the
  // vault could not be bought.
  for (const auto& offer : catalog->offers) {
    EXPECT_EQ(offer.payload.issued_at, expiry - 300);
    EXPECT_EQ(offer.payload.expires_at, expiry - 300 + kRenewedOfferLifetimeSecs);
    EXPECT_TRUE(vault.payload.offers.contains(ruded::testing::hash_of(offer)));
  }
  ASSERT_EQ(catalog->product_offers.size(), 1U);
  // Renewal replaces the product offer's dates and signature but keeps the product it sells.
  EXPECT_EQ(catalog->product_offers[0].payload.product, world_.product_offer.payload.product);
  EXPECT_TRUE(vault.payload.product_offers.contains(ruded::testing::hash_of(catalog->product_offers[0])));

  // The renewed catalogue is now the stored one.
  EXPECT_EQ(body_of(send(router, ServiceWorld::get("/v1/catalog"))), body_of(renewed));
  // Still one rename: the renewed offers are far from their expiry, so the second read finds
  // nothing due.
  EXPECT_EQ(renames(), 1);
}

TEST_F(AuthorRouterTest, PrunesAVaultOfferOneSecondAfterItsExpiryNotAtIt) {
  const std::uint64_t expiry = kStart + 100;
  // Signed into the vault before the router is built, so that the router's vault holds it. It is
  // not in the catalogue, where an offer with 100 seconds left would be due for renewal at once.
  auto old = author::sign_chapter_offer(world_.vault, world_.parts.chapter.chapter_id, kFreeTerms, kStart, expiry);
  ASSERT_TRUE(old);
  const Bytes32 old_hash = ruded::testing::hash_of(*old);
  auto router = world_.router();
  const Bytes stored = body_of(send(router, ServiceWorld::get("/v1/catalog")));

  // The expiry second still counts as valid: at kStart + 100 the offer stays and nothing is
  // written, at kStart + 101 it is removed and the vault is persisted once.
  world_.now = expiry;
  EXPECT_EQ(body_of(send(router, ServiceWorld::get("/v1/catalog"))), stored);
  EXPECT_TRUE(world_.current_vault().payload.offers.contains(old_hash));
  EXPECT_EQ(renames(), 0);

  world_.now = expiry + 1;
  const AuthorResponse pruned = send(router, ServiceWorld::get("/v1/catalog"));
  ASSERT_EQ(pruned.status, 200U);
  EXPECT_EQ(body_of(pruned), stored);  // nothing due: the same catalogue, the vault persisted
  EXPECT_FALSE(world_.current_vault().payload.offers.contains(old_hash));
  EXPECT_EQ(renames(), 1);
}

TEST_F(AuthorRouterTest, AFailedPersistUndoesTheRenewalAndTheNextRequestTriesAgain) {
  auto router = world_.router();
  const Bytes stored = body_of(send(router, ServiceWorld::get("/v1/catalog")));
  const author::AuthorVault before = world_.current_vault();
  world_.now = world_.free_offer.payload.expires_at;
  // Failing the rename lets the earlier file steps succeed, so the renewal is complete in memory
  // when the persist fails and has to be rolled back.
  world_.file_ops.set_fault([](const auto& call, int) { return call.op == "rename" ? EIO : 0; });

  const AuthorResponse failed = send(router, ServiceWorld::get("/v1/catalog"));
  EXPECT_EQ(failed.status, 500U);
  EXPECT_EQ(failed.content_length(), 0U);
  const author::AuthorVault after = world_.current_vault();
  // All three maps that a renewal changes must be back as they were. A leftover offer or version
  // would leave the vault in memory ahead of the one on disk.
  EXPECT_EQ(after.payload.offers, before.payload.offers);
  EXPECT_EQ(after.payload.product_offers, before.payload.product_offers);
  EXPECT_EQ(after.payload.offer_versions, before.payload.offer_versions);

  // Returning 0 for each call lifts the fault. The clock is not moved, so the renewal is still due
  // and the next request must carry it out in full.
  world_.file_ops.set_fault([](const auto&, int) { return 0; });
  const AuthorResponse retried = send(router, ServiceWorld::get("/v1/catalog"));
  EXPECT_EQ(retried.status, 200U);
  EXPECT_NE(body_of(retried), stored);
}

TEST_F(AuthorRouterTest, AVaultOverItsPortableLimitAnswers500) {
  // About 14.7 MB of used request hashes.
  for (std::uint32_t i = 0; i < 430'000; ++i) {
    // The counter fills the first four bytes and the rest stay zero, so the 430,000 hashes are all
    // distinct and none is lost as a duplicate on insertion.
    Bytes32 hash{};
    std::memcpy(hash.data(), &i, sizeof(i));
    world_.vault.payload.used_requests.insert(hash);
  }
  auto router = world_.router();
  // Asked twice, so that anything the first refusal left behind, such as a held lock or a
  // half-changed vault, would show in the second answer.
  EXPECT_EQ(send(router, ServiceWorld::get("/v1/catalog")).status, 500U);
  EXPECT_EQ(send(router, ServiceWorld::get("/v1/catalog")).status, 500U);
}

// ---- chapter access -------------------------------------------------------------------------

TEST_F(AuthorRouterTest, AFreeRequestIsAnsweredWithoutBeingRecordedOrPersisted) {
  auto router = world_.router();
  const auto request = world_.access_request(world_.free_offer);
  const AuthorResponse first = send(router, ServiceWorld::post("/v1/access", request));
  ASSERT_EQ(first.status, 200U);
  EXPECT_EQ(first.content_type, "application/cbor");
  auto envelope = records::from_canonical_cbor<author::SignedAccessGrant>(body_of(first));
  ASSERT_TRUE(envelope);
  // The grant is tied to this very request by its hash, so an envelope made for another request
  // would fail here.
  EXPECT_EQ(envelope->payload.access_request_hash, *records::request_hash(request));
  EXPECT_TRUE(envelope->verify_signature());

  const AuthorResponse again = send(router, ServiceWorld::post("/v1/access", request));
  EXPECT_EQ(again.status, 200U);  // a fresh envelope, not a replay refusal
  const author::AuthorVault vault = world_.current_vault();
  // A free request leaves no trace in any of the three records that guard paid ones. Anyone can
  // send free requests without limit, so recording them would make the vault grow without bound.
  EXPECT_TRUE(vault.payload.used_requests.empty());
  EXPECT_TRUE(vault.payload.used_payments.empty());
  EXPECT_TRUE(vault.payload.issued_envelopes.empty());
  EXPECT_TRUE(world_.file_ops.calls().empty());
}

TEST_F(AuthorRouterTest, APaidRequestSentAgainGetsTheSameBytesWithoutTheVerifier) {
  auto router = world_.router();
  const auto request = world_.access_request(world_.paid_offer);
  const AuthorResponse first = send(router, ServiceWorld::post("/v1/access", request));
  ASSERT_EQ(first.status, 200U);
  EXPECT_EQ(world_.verifier->settled.load(), 1);
  EXPECT_EQ(renames(), 1);
  // Past the expiry, a new request for this offer could not be served. The 200 shows that the
  // stored envelope is looked up before the offer's dates are checked, so a reader who paid can
  // fetch the answer again later.
  world_.now = world_.paid_offer.payload.expires_at + 10'000;  // the offer has expired meanwhile
  const AuthorResponse again = send(router, ServiceWorld::post("/v1/access", request));
  EXPECT_EQ(again.status, 200U);
  EXPECT_EQ(body_of(again), body_of(first));
  EXPECT_EQ(world_.verifier->settled.load(), 1);
  EXPECT_EQ(renames(), 1);
}

TEST_F(AuthorRouterTest, AHundredRacingIdenticalRequestsGetOneEnvelope) {
  auto router = world_.router();
  const auto request = world_.access_request(world_.paid_offer);
  // The closed gate holds each request inside the verifier, after it has been counted in settled.
  // That is why the loop below can wait for all hundred to arrive.
  world_.verifier->closed = true;
  std::vector<std::future<AuthorResponse>> answers;
  for (int i = 0; i < 100; ++i) answers.push_back(spawn(router, ServiceWorld::post("/v1/access", request)));
  // Waits at most 500 × 10 ms = 5 s. The check after it is an EXPECT and not an ASSERT, because
  // leaving the test there would skip the reopening of the gate that the waiting requests depend
  // on.
  for (int i = 0; i < 500 && world_.verifier->settled.load() < 100; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(world_.verifier->settled.load(), 100);
  world_.verifier->closed = false;
  const Bytes first = body_of(answers.front().get());
  // All hundred had passed the first lookup before any envelope existed. Equal bytes therefore
  // mean that the vault is consulted again after settlement, and that the later ones take the
  // envelope of the first instead of sealing their own.
  for (std::size_t i = 1; i < answers.size(); ++i) {
    const AuthorResponse answer = answers[i].get();
    EXPECT_EQ(answer.status, 200U);
    EXPECT_EQ(body_of(answer), first);
  }
  EXPECT_EQ(world_.current_vault().payload.issued_envelopes.size(), 1U);
  EXPECT_EQ(renames(), 1);
}

TEST_F(AuthorRouterTest, AFailedPersistAnswers500AndLeavesTheRequestNew) {
  auto router = world_.router();
  const auto request = world_.access_request(world_.paid_offer);
  const author::AuthorVault before = world_.current_vault();
  // A full disk stops the persist at the write, an earlier step than the rename used in the
  // catalogue test.
  world_.file_ops.set_fault([](const auto& call, int) { return call.op == "write" ? ENOSPC : 0; });
  const AuthorResponse failed = send(router, ServiceWorld::post("/v1/access", request));
  EXPECT_EQ(failed.status, 500U);
  EXPECT_EQ(failed.content_length(), 0U);
  const author::AuthorVault after = world_.current_vault();
  // The request, its payment and the envelope must be undone together. If the payment stayed
  // marked as used, the reader's retry would be refused although no grant was ever delivered.
  EXPECT_EQ(after.payload.used_requests, before.payload.used_requests);
  EXPECT_EQ(after.payload.used_payments, before.payload.used_payments);
  EXPECT_EQ(after.payload.issued_envelopes, before.payload.issued_envelopes);

  world_.file_ops.set_fault([](const auto&, int) { return 0; });
  EXPECT_EQ(send(router, ServiceWorld::post("/v1/access", request)).status, 200U);
  // The second settlement proves that the retry went the whole way and was not answered from a
  // record of the failed attempt.
  EXPECT_EQ(world_.verifier->settled.load(), 2);  // treated as new
}

TEST_F(AuthorRouterTest, RefusesAccessRequestsByTheirOutcome) {
  auto router = world_.router();
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; kStart and filled
    // are visible at namespace scope.
    void (*change)(records::AccessRequest&);
    unsigned status;
  };
  // Each row changes one field of an otherwise valid request. The last row accepts a clock 300
  // seconds ahead where 301 is refused, and also shows that changing created_at does not
  // invalidate the payment proof. The altered proof is the one case answered with 402.
  const Case cases[] = {
      {"version 2", [](records::AccessRequest& r) { r.version = 2; }, 400},
      {"another publisher", [](records::AccessRequest& r) { r.publisher_id = filled(0x01); }, 400},
      {"unknown offer", [](records::AccessRequest& r) { r.offer_hash = filled(0x02); }, 400},
      {"created 301 s ahead", [](records::AccessRequest& r) { r.created_at = kStart + 301; }, 400},
      {"wrong free proof", [](records::AccessRequest& r) { r.payment_proof[10] ^= 1; }, 402},
      {"created 300 s ahead", [](records::AccessRequest& r) { r.created_at = kStart + 300; }, 200},
  };
  for (const auto& c : cases) {
    auto request = world_.access_request(world_.free_offer);
    c.change(request);
    const AuthorResponse response = send(router, ServiceWorld::post("/v1/access", request));
    EXPECT_EQ(response.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(response.content_length(), 0U) << c.what;
    }
  }
  AuthorRequest empty = ServiceWorld::get("/v1/access", Method::Post);
  EXPECT_EQ(send(router, empty).status, 400U);
  AuthorRequest extended = ServiceWorld::post("/v1/access", world_.access_request(world_.free_offer));
  // One byte after a complete, valid object is enough for refusal: the body must be exactly the
  // canonical encoding, so that one request cannot have several forms.
  extended.body.push_back(0);
  EXPECT_EQ(send(router, extended).status, 400U);  // not canonical
}

// ---- product access -------------------------------------------------------------------------

TEST_F(AuthorRouterTest, APaidProductIsSoldOnceAndItsGrantServesTheChapterAgain) {
  auto router = world_.router();
  const auto request = world_.product_request();
  const AuthorResponse sold = send(router, ServiceWorld::post("/v1/product-access", request));
  ASSERT_EQ(sold.status, 200U);
  EXPECT_EQ(renames(), 1);
  // The repeat is answered from the record, with the same bytes and no second settlement.
  const AuthorResponse again = send(router, ServiceWorld::post("/v1/product-access", request));
  EXPECT_EQ(body_of(again), body_of(sold));
  EXPECT_EQ(world_.verifier->settled.load(), 1);

  auto response = records::from_canonical_cbor<records::ProductAccessResponse>(body_of(sold));
  ASSERT_TRUE(response);
  auto redeem = world_.product_request(0x02);
  redeem.grant = response->grant;
  // The claim text is made from the grant's hash and the request's nonce, so it has to be computed
  // after both are set. It stands in the place of a payment proof.
  redeem.payment_proof = author::grant_claim_text(ruded::testing::hash_of(response->grant), redeem.nonce);
  EXPECT_EQ(send(router, ServiceWorld::post("/v1/product-access", redeem)).status, 200U);
  EXPECT_EQ(world_.verifier->settled.load(), 1);  // a grant is never settled

  // The nonce is new and the claim is computed again to match it, so the reader's key is the only
  // thing wrong. With the old claim, the 400 could come from the proof instead.
  auto stranger = redeem;
  stranger.nonce = filled(0x03);
  stranger.reader_public_key = filled(0x44);  // the grant belongs to another key
  stranger.payment_proof = author::grant_claim_text(ruded::testing::hash_of(response->grant), stranger.nonce);
  EXPECT_EQ(send(router, ServiceWorld::post("/v1/product-access", stranger)).status, 400U);
}

TEST_F(AuthorRouterTest, AGrantAroundAnOfferNobodyAuthorisedIsRefused) {
  auto router = world_.router();
  // A root-signed grant whose product offer was signed by a key without authority: the
  // offer is in neither the catalogue nor the vault, only inside the grant.
  records::ProductOffer forged = world_.product_offer.payload;
  forged.nonce = filled(0x77);
  // The signature itself is genuine, but made with a key that this publisher never authorised.
  const auto offer = ruded::testing::sign_with(ruded::testing::test_key(0x33), v1::kProductOfferKind, forged);
  records::ProductAccessGrant payload;
  payload.publisher_id = world_.parts.publisher.publisher_id();
  payload.reader_public_key = world_.reader_public_key;
  payload.product_offer = offer;
  payload.issued_at = kStart;
  const auto grant =
      ruded::testing::sign_with(world_.parts.publisher.root(), v1::kProductAccessGrantKind, std::move(payload));
  auto request = world_.product_request(0x05);
  // The request names the forged offer and its claim fits the grant, so the hashes agree
  // throughout. Only a check of the inner offer's signer, apart from the root signature around it,
  // can refuse this request.
  request.product_offer_hash = ruded::testing::hash_of(offer);
  request.grant = grant;
  request.payment_proof = author::grant_claim_text(ruded::testing::hash_of(grant), request.nonce);
  EXPECT_EQ(send(router, ServiceWorld::post("/v1/product-access", request)).status, 400U);
  EXPECT_TRUE(world_.current_vault().payload.issued_product_access.empty());
}

TEST_F(AuthorRouterTest, AProductThatDoesNotCoverTheChapterIsRefused) {
  auto router = world_.router();
  auto request = world_.product_request();
  request.chapter_id = filled(0x5A);
  EXPECT_EQ(send(router, ServiceWorld::post("/v1/product-access", request)).status, 400U);
  // The refusal comes before settlement, so a reader is not charged for a product that lacks the
  // chapter.
  EXPECT_EQ(world_.verifier->settled.load(), 0);
}

// ---- the slot -------------------------------------------------------------------------------

class AuthorRouterSlotTest : public AuthorRouterTest {
 protected:
  std::future<AuthorResponse> forward(const AuthorRouterSlot& slot, const AuthorRequest& request) {
    return boost::asio::co_spawn(runtime_.executor(), forward_copy(slot, request), boost::asio::use_future);
  }
  // The future becomes ready only when the slot grants the guard, so its state shows whether the
  // replacement is still waiting.
  std::future<AuthorRouterSlot::ReplaceGuard> replace(const AuthorRouterSlot& slot) {
    return boost::asio::co_spawn(runtime_.executor(), replace_copy(slot), boost::asio::use_future);
  }
};

TEST_F(AuthorRouterSlotTest, AReplacementWaitsForASlowRequest) {
  auto [outer, slot] = new_author_router_slot(world_.router());
  world_.verifier->closed = true;
  auto slow = forward(slot, ServiceWorld::post("/v1/access", world_.access_request(world_.paid_offer)));
  // Waits up to 500 × 5 ms = 2.5 s for the request to be inside the verifier. Without this the
  // replacement could reach the slot first and be granted at once, and the timeout check would
  // fail.
  for (int i = 0; i < 500 && world_.verifier->settled.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto replacement = replace(slot);
  EXPECT_EQ(replacement.wait_for(100ms), std::future_status::timeout);
  world_.verifier->closed = false;
  EXPECT_EQ(slow.get().status, 200U);
  EXPECT_EQ(replacement.wait_for(5s), std::future_status::ready);
}

TEST_F(AuthorRouterSlotTest, ARequestArrivingDuringAReplacementReachesTheNewRouter) {
  auto [outer, slot] = new_author_router_slot(world_.router());
  // Taking the guard out of the future before forwarding fixes the order: the slot is already held
  // when the request arrives.
  auto guard = replace(slot).get();
  auto waiting = forward(slot, ServiceWorld::get("/v1/catalog"));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  // A publication's new router: the vault has one more free offer in its catalogue.
  ServiceWorld next;
  // Issued one second later than the usual free offer, so the new catalogue's bytes differ from
  // the old router's and the body tells which router answered.
  next.free_offer = *author::sign_chapter_offer(next.vault, next.parts.chapter.chapter_id, kFreeTerms, kStart + 1,
                                                kStart + 1 + author::kOfferWindowSeconds);
  auto router = next.router(false);
  const Bytes expected = ruded::testing::canonical_bytes(next.catalog());
  // The router must be stored before the guard is released, as the release lets the waiting
  // request go on and it then takes whatever router the slot holds.
  guard.store(router);
  guard.release();
  const AuthorResponse response = waiting.get();
  EXPECT_EQ(response.status, 200U);
  EXPECT_EQ(body_of(response), expected);
}

TEST_F(AuthorRouterSlotTest, StoppingTheServiceCancelsTheRequestsThatWait) {
  auto [outer, slot] = new_author_router_slot(world_.router());
  std::atomic<int> stops{0};
  slot.set_stop_hook([&stops] { ++stops; });
  auto guard = replace(slot).get();
  auto waiting = forward(slot, ServiceWorld::get("/v1/catalog"));
  // Stopping comes before the release. In the other order the waiting request could be let through
  // to the router and answered normally.
  guard.stop_service();
  guard.release();
  // A cancelled request has no response at all; the cancellation surfaces as an exception from the
  // future.
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(slot.stopped());
}

}  // namespace
}  // namespace ruded::author_service
