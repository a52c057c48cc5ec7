/*
 * Runs author service preparation against a publisher state on disk and checks the summary, the
 * catalogue in the prepared router, the manifest files and the vault left behind. The fixture's
 * publish() must come before a prepare() that is meant to succeed, since preparation works on the
 * vault, manifests and delegations stored in data(). Each prepare() gets a fixed clock, so a test
 * can move a start days ahead and see offers renewed or a delegation lapse without waiting. Two
 * helpers read the vault and the publisher history back from disk, so assertions see what was
 * stored.
 */
#include "app/sharing/author_service_preparation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/delegations/delegation_commands.hpp"
#include "app/state/author_network_state.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/async/runtime.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/author/author_vault.hpp"
#include "native/author/publication.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "native/records/canonical.hpp"
#include "native/records/catalog.hpp"
#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/manifests/manifest_history.hpp"
#include "native/network/onion_identity.hpp"
#include "native/network/share_link_codec.hpp"
#include "native/payment/author_service_verifier.hpp"
#include "native/vault/author_vault_file.hpp"
#include "support/async_run.hpp"
#include "support/published_state.hpp"
#include "support/sandbox.hpp"
#include "support/test_publisher.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using app::contract::ServicePaymentInput;

constexpr std::string_view kPassphrase = "correct horse battery";

ServicePaymentInput free_payment() {
  ServicePaymentInput payment;
  payment.rail = "free";
  return payment;
}

// Maps each file name to its whole content, so comparing two results shows added, removed and
// changed files alike. A missing directory gives an empty map, the same as an empty one.
// Subdirectories aren't descended into.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = ruded::testing::read_file(entry.path());
  }
  return files;
}

class AuthorServicePreparationTest : public ruded::testing::SandboxedTest {
 protected:
  // The base set-up goes first because data() lies under the sandbox's data_home(). The time is
  // read once, so that times in a test are counted from the same second.
  void SetUp() override {
    SandboxedTest::SetUp();
    fs::create_directories(data());
    now_ = ruded::clock::current_unix_seconds().value();
  }

  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }
  [[nodiscard]] fs::path data() const { return data_home() / "app.ruded.author"; }

  // Two comics, three chapters, one delegation.
  void publish() {
    std::vector<ruded::testing::PublishedComicSpec> comics{{0xa1, {"Departure", "Harbour"}, 1},
                                                           {0xb2, {"Lighthouse"}, 2}};
    auto state = run(ruded::testing::build_published_state(network_, data(), std::string(kPassphrase),
                                                           std::move(comics), true, now_));
    // A failed ASSERT only leaves publish(); the test that called it goes on with state_ still
    // empty.
    ASSERT_TRUE(state) << state.error();
    state_ = std::move(*state);
  }

  // The defaults describe a start that succeeds after publish(), so a test names just the argument
  // it varies. C++ fills defaults from the right: setting the time means giving the three before
  // it as well.
  std::expected<PreparedAuthorService, std::string> prepare(std::string display_name = "Harbour Press",
                                                            ServicePaymentInput payment = free_payment(),
                                                            std::string passphrase = std::string(kPassphrase),
                                                            std::uint64_t at = 0) {
    // Zero stands for the fixture's own now_, so a start at time zero can't be asked for.
    const std::uint64_t when = at ? at : now_;
    // The clock gives one moment however often it is read, which lets tests compare issue times
    // for equality.
    PreparationClock fixed = [when]() -> std::expected<std::uint64_t, std::string> { return when; };
    return run(prepare_author_service(data(), crypto::SecureString(passphrase), std::move(display_name),
                                      std::move(payment), std::move(fixed)));
  }

  author::AuthorVault open_vault() { return run(open_author_vault(data(), kPassphrase)).value(); }

  // The authority to check the manifests against comes from the vault, so this opens it again on
  // each call. The result runs from the oldest to the newest manifest.
  std::vector<manifests::SignedPublisherManifest> publisher_history() {
    auto vault = open_vault();
    return manifests::load_publisher_manifest_history(data(), manifests::publisher_authority(vault.payload)).value();
  }

  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  AuthorNetworkState network_;
  ruded::testing::PublishedState state_;
  std::uint64_t now_ = 0;
};

TEST_F(AuthorServicePreparationTest, SummarisesTheServiceInManifestHashOrderAndChainsPublisherManifests) {
  publish();
  const auto delegations_before = files_in(data() / "delegations");
  ASSERT_EQ(delegations_before.size(), 1u);

  auto first = prepare();
  ASSERT_TRUE(first) << first.error();
  const auto& summary = first->summary;

  auto vault = open_vault();
  // The expected address is worked out from the vault's own key, not taken from the catalogue or
  // summary under test.
  const std::string onion =
      network::onion_service_address(author::vault_onion_service_identity(vault).value().view());
  EXPECT_EQ(summary.onion_address, onion);
  // A version 3 onion host is 56 base32 characters plus the 6 of ".onion", 62 in all.
  EXPECT_EQ(summary.onion_address.size(), 62u);
  EXPECT_EQ(summary.publisher_id, encoding::hex_encode(identity::vault_publisher_id(vault.payload)));
  EXPECT_EQ(summary.payment_wallet_address, wallet::payment_wallet_address(*vault.payload.payment_wallet));
  EXPECT_EQ(summary.chapter_count, 3u);
  EXPECT_EQ(summary.publisher_link, "ruded://" + summary.publisher_id + "@" + onion);

  // Sorted as a copy, so state_ keeps its own order. The summary's links, the catalogue's chapters
  // and its offers must all follow the manifest hashes.
  auto by_hash = state_.chapters;
  std::ranges::sort(by_hash, {}, &ruded::testing::PublishedChapterInfo::manifest_hash);
  ASSERT_EQ(summary.chapter_links.size(), 3u);
  for (std::size_t i = 0; i < by_hash.size(); ++i) {
    const auto& link = summary.chapter_links[i];
    EXPECT_EQ(link.title, by_hash[i].title);
    EXPECT_EQ(link.chapter_id, encoding::hex_encode(by_hash[i].chapter_id));
    EXPECT_EQ(link.chapter_link, summary.publisher_link + "/chapter/" + link.chapter_id);
    EXPECT_EQ(link.launcher_url, network::build_public_share_link(link.chapter_link).value());
  }
  const auto& catalog = first->router->state().catalog->catalog;
  ASSERT_EQ(catalog.offers.size(), 3u);
  for (std::size_t i = 0; i < by_hash.size(); ++i) {
    EXPECT_EQ(catalog.chapters[i].payload.chapter_id, by_hash[i].chapter_id);
    EXPECT_EQ(catalog.offers[i].payload.chapter_id, by_hash[i].chapter_id);
  }
  EXPECT_EQ(catalog.publisher.payload.author_onion, onion);
  EXPECT_TRUE(catalog.product_offers.empty());

  auto history = publisher_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].payload.sequence, 1u);
  EXPECT_EQ(history[0].payload.previous, std::nullopt);
  EXPECT_EQ(history[0].payload.display_name, "Harbour Press");

  // Again the same day with a blank name: the last name, the same offers, and a manifest
  // equal to the last one, so that one stays the head and nothing new is stored.
  const auto offers_before = open_vault().payload.offers.size();
  auto second = prepare("  ");
  ASSERT_TRUE(second) << second.error();
  history = publisher_history();
  ASSERT_EQ(history.size(), 1u);
  const auto& again = second->router->state().catalog->catalog;
  EXPECT_EQ(again.publisher, history[0]);
  EXPECT_EQ(again.publisher_history, history);
  EXPECT_EQ(open_vault().payload.offers.size(), offers_before);
  EXPECT_EQ(again.offers, catalog.offers);
  // Equal bytes mean that even the signatures and nonces are those of the first start: the offers
  // were reused, not signed afresh.
  EXPECT_EQ(*second->router->state().catalog->bytes, *first->router->state().catalog->bytes);
  EXPECT_EQ(files_in(data() / "delegations"), delegations_before);

  // A new name is a change: the next sequence, chained to the last.
  auto renamed = prepare("Harbour Books");
  ASSERT_TRUE(renamed) << renamed.error();
  history = publisher_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].payload.sequence, 2u);
  // The hash is of the whole signed manifest, so the link also pins the first manifest's
  // signature.
  EXPECT_EQ(history[1].payload.previous, records::object_hash(history[0]).value());
  EXPECT_EQ(history[1].payload.display_name, "Harbour Books");
  EXPECT_EQ(renamed->router->state().catalog->catalog.publisher, history[1]);
}

// Daily starts of a root-signed publication: offers are re-signed every day, yet the
// publisher history, the rest of the catalogue, the vault's offers and the files stay as
// they were. (A re-signed offer's nonce and signature are new bytes, whose encoding may
// differ by a byte each: at most 96 in the catalogue, 128 with its hash in the vault.)
TEST_F(AuthorServicePreparationTest, DailyStartsKeepEveryPieceOfStateTheSize) {
  publish();
  // Takes the catalogue by value, so clearing the offers leaves the prepared service's own
  // catalogue whole.
  const auto without_offers = [](records::PublisherCatalog catalog) {
    catalog.offers.clear();
    return records::to_canonical_cbor(catalog).value();
  };
  auto first = prepare("Harbour Press", free_payment(), std::string(kPassphrase), now_);
  ASSERT_TRUE(first) << first.error();
  const Bytes rest = without_offers(first->router->state().catalog->catalog);
  const auto vault_bytes = fs::file_size(data() / "author.vault");
  const auto offers = open_vault().payload.offers.size();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data())) files += entry.is_regular_file();
  for (int day = 1; day <= 2; ++day) {
    // A day and a second apart: every start finds yesterday's offers expired before it.
    const std::uint64_t at = now_ + static_cast<std::uint64_t>(day) * 86'401;
    auto prepared = prepare("Harbour Press", free_payment(), std::string(kPassphrase), at);
    ASSERT_TRUE(prepared) << prepared.error();
    const auto& catalog = prepared->router->state().catalog->catalog;
    ASSERT_EQ(catalog.offers.size(), 3u);
    for (const auto& offer : catalog.offers) EXPECT_EQ(offer.payload.issued_at, at) << day;
    EXPECT_EQ(files_in(data() / "publisher-manifests").size(), 1u) << day;
    // The publisher's own key signed these objects, so none needs listing; a list that grew here
    // would change the manifest and add to the history.
    EXPECT_EQ(catalog.publisher.payload.authorized_objects, std::vector<Bytes32>{}) << day;
    EXPECT_EQ(without_offers(catalog), rest) << day;
    // Three offers at 128 bytes each allow 384 in total. The bound is taken from the first start
    // and not from the day before, so growth can't build up unseen.
    EXPECT_LE(fs::file_size(data() / "author.vault"), vault_bytes + 3 * 128) << day;
    EXPECT_EQ(open_vault().payload.offers.size(), offers) << day;
    std::size_t now_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data())) now_files += entry.is_regular_file();
    EXPECT_EQ(now_files, files) << day;
  }
}

TEST_F(AuthorServicePreparationTest, RenewsExpiredOffersWithTheSavedTerms) {
  publish();
  const std::uint64_t later = now_ + 2 * 86'400;
  auto prepared = prepare("Harbour Press", free_payment(), std::string(kPassphrase), later);
  ASSERT_TRUE(prepared) << prepared.error();
  for (const auto& offer : prepared->router->state().catalog->catalog.offers) {
    EXPECT_EQ(offer.payload.issued_at, later);
    EXPECT_EQ(offer.payload.expires_at, later + 86'400);
    EXPECT_EQ(offer.payload.offer_version, 2u);
    EXPECT_EQ(offer.payload.rail, "free");
  }
  // The expired offers went; each chapter keeps its renewed one, the saved terms of the next.
  const auto vault = open_vault();
  // Three and not six: a renewal takes the expired offer's place instead of being added beside it.
  EXPECT_EQ(vault.payload.offers.size(), 3u);
  for (const auto& [hash, offer] : vault.payload.offers) EXPECT_EQ(offer.payload.issued_at, later);
}

TEST_F(AuthorServicePreparationTest, InstallsTheServiceVerifierWithTheConfirmationsRead) {
  publish();
  auto payment = free_payment();
  // Spaces are trimmed and a plus sign is accepted, so this reads as 5.
  payment.confirmations = " +5 ";
  payment.rpc_url = "  https://rpc.example/  ";
  payment.bundle_amount_minor = "   ";  // spaces only are not a comic-wide setting
  auto prepared = prepare("Harbour Press", payment);
  ASSERT_TRUE(prepared) << prepared.error();
  // The lock is tried rather than awaited; nothing serves requests here, and a lock still held
  // after preparation fails the test.
  auto held = prepared->router->state().vault->try_lock();
  ASSERT_TRUE(held);
  // The vault state holds the verifier through a base pointer, and the cast gives null if another
  // kind was installed.
  const auto* verifier = dynamic_cast<const payment::AuthorServiceVerifier*>((*held)->payment_verifier.get());
  ASSERT_NE(verifier, nullptr);
  EXPECT_EQ(verifier->name(), "author-service");
  // The parsed setting and the number demanded are separate: 5 is kept, while
  // required_confirmations() gives 0 with free as the default rail.
  EXPECT_EQ(verifier->confirmations(), 5u);
  EXPECT_EQ(verifier->required_confirmations(), 0u);
  EXPECT_EQ(verifier->rpc_url(), "https://rpc.example/");
  EXPECT_EQ(verifier->default_rail()->name(), "free");
}

TEST(ReadConfirmationsTest, FallsBackToTwelve) {
  // 18446744073709551615 is the largest unsigned 64-bit value and is kept; one more overflows and
  // falls back to 12. Zero is a valid answer, not a missing one, and a space between digits spoils
  // the number.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 12}, {"  ", 12}, {"-1", 12}, {"abc", 12}, {"18446744073709551616", 12}, {"+5", 5},
      {" 7 ", 7}, {"18446744073709551615", 18446744073709551615u}, {"1 2", 12}, {"0", 0}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(payment::read_confirmations(text), expected) << text;
}

TEST_F(AuthorServicePreparationTest, RefusesBeforeTouchingAnything) {
  auto comic_payment = [](std::vector<std::string> ids) {
    auto payment = free_payment();
    for (auto& id : ids) {
      app::contract::ComicOfferInput entry;
      entry.comic_id = std::move(id);
      payment.comic_offers.push_back(std::move(entry));
    }
    return payment;
  };
  // Eleven characters, one too few. No vault exists yet, so this also shows that the length is
  // checked before the vault is looked for; the next call gets past it and meets the missing
  // vault.
  EXPECT_EQ(prepare("P", free_payment(), "elevenbytes").error(), "Use a passphrase of at least 12 characters.");
  EXPECT_EQ(prepare().error(), "Create a publisher identity before starting the service.");
  publish();
  // Sealing the vault again changes its bytes, so equal bytes at the end mean the refused calls
  // didn't store it anew.
  const auto vault_bytes = ruded::testing::read_file(data() / "author.vault");
  auto with_products = free_payment();
  with_products.access_products = {"bundle"};
  auto with_duration = free_payment();
  with_duration.subscription_duration_secs = "2419200";
  // Both spell the same 32 bytes, 0xaa repeated, so the duplicate is found only if ids are
  // compared without regard to case, as after decoding.
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    ServicePaymentInput payment;
    std::string passphrase;
    std::string error;
  };
  const std::vector<Case> cases = {
      {with_products, std::string(kPassphrase), "Comic-wide offers must be configured for a specific comic."},
      {with_duration, std::string(kPassphrase), "Comic-wide offers must be configured for a specific comic."},
      {comic_payment({"xyz"}), std::string(kPassphrase), "The comic ID is not valid hexadecimal."},
      {comic_payment({"abcd"}), std::string(kPassphrase), "The comic ID must be 32 bytes."},
      {comic_payment({lower, upper}), std::string(kPassphrase),
       "Comic-wide offers may only be configured once per comic."},
      // Four three-byte characters are 12 bytes: past the length rule, to the vault.
      {free_payment(), "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "The publisher passphrase is incorrect."},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare("P", c.payment, c.passphrase).error(), c.error);
  auto unknown_rail = free_payment();
  unknown_rail.rail = "sei-native";
  EXPECT_EQ(prepare("P", unknown_rail).error(),
            "Native-SEI paid offers are unavailable until Reader purchase authorization is enabled.");
  EXPECT_EQ(ruded::testing::read_file(data() / "author.vault"), vault_bytes);
  EXPECT_FALSE(fs::exists(data() / "publisher-manifests"));
  // There is no earlier publisher manifest to take a name from, so a blank name is refused here,
  // unlike in the second start of the first test.
  EXPECT_EQ(prepare("   ").error(), "Enter a publisher display name.");
}

// A comic manifest a team key signed while its delegation held: once the delegation has
// lapsed, the catalogue still passes the reader's checks because the publisher manifest
// lists it (and would not without the listing). The list names nothing else.
TEST_F(AuthorServicePreparationTest, ADelegatesComicManifestOutlivesItsDelegationBecauseItIsListed) {
  publish();
  const ruded::testing::TestKey team_key = ruded::testing::test_key(0x6e);
  auto delegated = run(create_delegation(network_, data(), crypto::SecureString(kPassphrase),
                                         encoding::hex_encode(team_key.public_key), {"signCatalog"}, 1));
  ASSERT_TRUE(delegated) << delegated.error();
  auto vault = open_vault();
  const auto authority = manifests::publisher_authority(vault.payload);
  // The reference below points into these histories, so they must stay alive while the next
  // manifest is built.
  const auto histories = manifests::load_comic_manifest_history(data(), authority).value();
  const auto& head = histories.begin()->second.back();
  // The team's manifest continues the publisher's own chain, with the sequence one higher and
  // previous set to the head's hash, so the signing key is what sets it apart.
  records::ComicManifest next = head.payload;
  next.summary = "Signed by the team.";
  next.sequence = head.payload.sequence + 1;
  next.previous = records::object_hash(head).value();
  next.issued_at = now_ + 60;  // within the delegation, which begins when it is made
  const auto by_team = ruded::testing::sign_with(team_key, v1::kComicManifestKind, next);
  const Bytes32 by_team_hash = ruded::testing::store_signed_object(data() / manifests::kComicManifestDir, by_team);

  const std::uint64_t later = now_ + 3 * 86'400;  // the one-day delegation has lapsed
  auto prepared = prepare("Harbour Press", free_payment(), std::string(kPassphrase), later);
  ASSERT_TRUE(prepared) << prepared.error();
  const auto& served = *prepared->router->state().catalog->bytes;
  auto catalog = records::from_canonical_cbor<records::PublisherCatalog>(served);
  ASSERT_TRUE(catalog) << catalog.error().display();
  EXPECT_EQ(catalog->publisher.payload.authorized_objects, std::vector<Bytes32>{by_team_hash});
  EXPECT_TRUE(exchange::check_publisher_catalog(*catalog, later));

  // The same catalogue under a manifest that lists nothing is refused.
  records::PublisherCatalog unlisted = *catalog;
  // Sequence 1 without a predecessor makes a history complete in itself, so the empty last
  // argument, the list, is what causes the refusal.
  auto bare = author::sign_publisher_manifest(vault, "Harbour Press", catalog->publisher.payload.author_onion, 1,
                                              std::nullopt, later, {});
  ASSERT_TRUE(bare);
  unlisted.publisher = *bare;
  unlisted.publisher_history = {*bare};
  EXPECT_EQ(exchange::check_publisher_catalog(unlisted, later).error().display(), "signature verification failed");
}

TEST_F(AuthorServicePreparationTest, NeedsAChapterThatAComicLists) {
  publish();
  // The chapter manifests stay on disk; without a comic that lists them they don't count.
  fs::remove_all(data() / "comic-manifests");
  EXPECT_EQ(prepare().error(), "Publish at least one chapter before starting the service.");
}

TEST_F(AuthorServicePreparationTest, ACatalogueFailureKeepsTheResealedVaultAndPublishesNoManifest) {
  publish();
  // A delegation held twice passes every step before the catalogue, which refuses it.
  auto vault = open_vault();
  vault.payload.delegations.push_back(vault.payload.delegations.front());
  ASSERT_TRUE(run(store_author_vault(data(), kPassphrase, vault)));
  // Read after the doubled delegation was stored, so a later difference can come only from
  // prepare().
  const auto vault_bytes = ruded::testing::read_file(data() / "author.vault");

  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid protocol object: ")) << refused.error();
  EXPECT_NE(ruded::testing::read_file(data() / "author.vault"), vault_bytes);  // sealed again
  EXPECT_TRUE(run(open_author_vault(data(), kPassphrase)));
  // files_in gives an empty map for a missing directory too, so this holds whether or not one was
  // made.
  EXPECT_TRUE(files_in(data() / "publisher-manifests").empty());
}

}  // namespace
}  // namespace ruded::app
