/*
 * Builds the router and the link summary for a sharing session out of the vault, the stored
 * manifests and the payment form. One unlocked vault runs through the steps: it gains a wallet, a
 * verifier and fresh offers, is written back to disk, and is finally moved into the router, so
 * whatever reads it must come earlier. The first failure ends the run, but files already written
 * stay. Signed objects and the vault reach the disk before the catalogue is checked, the publisher
 * manifest only afterwards.
 */
#include "app/sharing/author_service_preparation.hpp"


#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/errors/error_texts.hpp"
#include "app/sharing/sharing_offers.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/publication.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/encoding/hex.hpp"
#include "native/exchange/parallel_catalog_check.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/manifests/manifest_history.hpp"
#include "native/manifests/publisher_manifest_store.hpp"
#include "native/network/onion_authority.hpp"
#include "native/network/onion_identity.hpp"
#include "native/network/share_link_codec.hpp"
#include "native/payment/author_service_verifier.hpp"
#include "native/payment/offer_inputs.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault.hpp"

namespace ruded::app {

namespace fs = std::filesystem;
using contract::ChapterLinkSummary;
using contract::PublisherSharingSummary;
using Outcome = std::expected<PreparedAuthorService, std::string>;

namespace {

// Used just to validate the onion authority; the link formatter is given the address and the IDs
// without a port.
constexpr std::uint16_t kOnionPort = 80;

// Text made of white space alone counts as not filled in, so a field holding two spaces is blank.
bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// Steps 3 and 4: the comic-wide products, configured per comic only.
std::expected<std::map<Bytes32, payment::ComicOfferTerms>, std::string> comic_offer_table(
    const contract::ServicePaymentInput& payment) {
  // One filled comic-wide field here is enough to refuse the form, because at this level it names
  // no comic it could apply to.
  if (!payment.access_products.empty() || !blank(payment.bundle_amount_minor) ||
      !blank(payment.subscription_amount_minor) || !blank(payment.subscription_duration_secs)) {
    return std::unexpected(std::string(kComicWideOffersNeedAComic));
  }
  std::map<Bytes32, payment::ComicOfferTerms> table;
  for (const auto& entry : payment.comic_offers) {
    auto comic_id = encoding::parse_hex32(entry.comic_id, "comic ID");
    if (!comic_id) return std::unexpected(std::move(comic_id.error()));
    auto terms = payment::validate_comic_offer_inputs(contract::offer_choices(entry), payment.rail);
    if (!terms) return std::unexpected(std::move(terms.error()));
    // Duplicates are detected on the parsed 32 bytes, not on the typed text. The terms are
    // validated first, so a second entry for the same comic with bad terms reports the terms'
    // error instead of the duplicate.
    if (!table.emplace(*comic_id, std::move(*terms)).second) {
      return std::unexpected(std::string(kComicOffersConfiguredTwice));
    }
  }
  return table;
}

// Step 10: one file per signed object, named by its object hash, replaced by the same bytes.
template <class Object>
async::awaitable<std::expected<void, std::string>> write_signed_objects(fs::path dir,
                                                                       const std::vector<Object>& objects) {
  for (const Object& object : objects) {
    auto bytes = records::to_canonical_cbor(object);
    if (!bytes) co_return std::unexpected(bytes.error().display());
    auto hash = records::object_hash(object);
    if (!hash) co_return std::unexpected(hash.error().display());
    // Created inside the loop, so an empty list leaves no empty directory behind.
    if (auto made = co_await files::create_directories(dir); !made) co_return std::unexpected(made.error().display());
    fs::path target = dir / manifests::manifest_file_name(*hash);
    if (auto written = co_await files::write_state_file(std::move(target), *bytes); !written) {
      co_return std::unexpected(written.error().display());
    }
  }
  co_return std::expected<void, std::string>();
}

// Steps 12 and 13, on the blocking pool: the heads, every comic's history, the published chapters.
struct StoredPublication {
  // The newest manifest of each comic, one entry per comic.
  std::vector<manifests::SignedComicManifest> heads;
  // The histories of all comics joined one after another, each ending with its head.
  std::vector<manifests::SignedComicManifest> comic_history;
  std::vector<manifests::SignedChapterManifest> chapters;
};

// Fails when the check against the heads returns no chapter, so a successful result holds at least
// one.
std::expected<StoredPublication, std::string> load_publication(const fs::path& data_dir,
                                                               const manifests::PublisherAuthority& authority,
                                                               std::uint64_t now) {
  auto stored = manifests::scan_chapter_manifests(data_dir);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto histories = manifests::load_comic_manifest_history(data_dir, authority, now);
  if (!histories) return std::unexpected(std::move(histories.error()));
  StoredPublication publication;
  for (auto& [comic_id, history] : *histories) {
    // The head is copied before the next line moves the history away; in the other order back()
    // would read a moved-from manifest. Two comics with histories of 3 and 2 manifests give 2
    // heads and 5 history entries. Each history must be non-empty for back() to be valid.
    publication.heads.push_back(history.back());
    std::ranges::move(history, std::back_inserter(publication.comic_history));
  }
  std::vector<manifests::SignedChapterManifest> stored_chapters;
  stored_chapters.reserve(stored->size());
  for (auto& entry : *stored) stored_chapters.push_back(std::move(entry.second));
  auto named = author::check_comic_history_chapters(publication.heads, stored_chapters);
  if (!named) return std::unexpected(std::move(named.error()));
  if (named->empty()) return std::unexpected(std::string(kNoPublishedChapter));
  publication.chapters = std::move(*named);
  return publication;
}

// Step 22: the onion address of the vault's identity seed; the seed is wiped when it leaves.
std::expected<std::string, std::string> onion_address_of(const author::AuthorVault& vault) {
  auto seed = author::vault_onion_service_identity(vault);
  if (!seed) return std::unexpected(seed.error().display());
  std::string address = network::onion_service_address(seed->view());
  // The address is already a separate string, so the seed can be cleared before returning.
  seed->wipe_now();
  return address;
}

// Step 27.
std::expected<void, std::string> add_links(PublisherSharingSummary& summary, const Bytes32& publisher_id,
                                           std::span<const manifests::SignedChapterManifest> chapters) {
  // Checked ahead of the first link so that the publisher link, which is formed outside the loop,
  // is covered as well.
  if (auto valid = network::validate_onion_authority(summary.onion_address, kOnionPort); !valid) {
    return std::unexpected(valid.error().display());
  }
  // No chapter ID is given, which makes this the link to the publisher as a whole; the links in
  // the loop fill that third place.
  summary.publisher_link = network::format_share_link({summary.onion_address, publisher_id, std::nullopt});
  for (const auto& chapter : chapters) {
    if (auto valid = network::validate_onion_authority(summary.onion_address, kOnionPort); !valid) {
      return std::unexpected(valid.error().display());
    }
    ChapterLinkSummary link;
    link.title = chapter.payload.title;
    link.chapter_id = encoding::hex_encode(chapter.payload.chapter_id);
    link.chapter_link =
        network::format_share_link({summary.onion_address, publisher_id, chapter.payload.chapter_id});
    auto launcher = network::build_public_share_link(link.chapter_link);
    if (!launcher) return std::unexpected(std::move(launcher.error()));
    link.launcher_url = std::move(*launcher);
    summary.chapter_links.push_back(std::move(link));
  }
  return {};
}

}  // namespace

// Replaces the verifier held by the vault. The vault is unlocked with the free rail, since the
// chosen terms are not yet known, and this must run before the offers are built and before the
// vault moves into the router.
void set_shared_handler(author::AuthorVault& vault, payment::PaymentVerifierHandle verifier) {
  vault.payment_verifier = std::move(verifier);
}

// The parameters are taken by value because the coroutine is suspended many times: the passphrase
// views and the references captured by the lambdas point into its own frame, not into the caller's
// objects.
async::awaitable<Outcome> prepare_author_service(fs::path data_directory, crypto::SecureString passphrase,
                                                 std::string display_name, contract::ServicePaymentInput payment,
                                                 PreparationClock clock) {
  // 1. The passphrase's UTF-8 length.
  if (!vault::check_passphrase(passphrase.view())) co_return std::unexpected(std::string(kPassphraseTooShort));

  // 2. The vault file, whole.
  const fs::path vault_path = data_directory / kAuthorVaultFileName;
  // The outer test catches a failed read and the inner one an absent file; both give the same
  // sentence, so an unreadable vault also asks the author to create a publisher.
  auto file = co_await files::read_optional_state_file(vault_path, files::kVaultFileReadLimit);
  if (!file || !*file) co_return std::unexpected(std::string(kCreatePublisherBeforeSharing));

  // 3, 4. Comic-wide products.
  auto comic_offers = comic_offer_table(payment);
  // Mistakes in the comic offers are reported here, before the vault is unlocked or a file is
  // written.
  if (!comic_offers) co_return std::unexpected(std::move(comic_offers.error()));

  // 5. Unlock; every failure is the one sentence.
  auto unlock = [&file, &passphrase]() -> Result<author::AuthorVault> {
    return vault::unlock_author_vault(**file, passphrase.view(), payment::free_rail());
  };
  auto unlocked = co_await files::run_blocking_io(std::move(unlock));
  // Frees the sealed bytes. The unlocking lambda refers to them, so this cannot move above the
  // co_await.
  file->reset();
  if (!unlocked) co_return std::unexpected(std::string(kPublisherPassphraseIncorrect));
  // An alias, not a copy: moving from vault in step 25 empties the object inside unlocked.
  author::AuthorVault& vault = *unlocked;

  // 6. The payment wallet (a new one is saved with the vault in step 17).
  auto wallet = author::ensure_author_payment_wallet(vault);
  if (!wallet) co_return std::unexpected(wallet.error().display());
  PublisherSharingSummary summary;
  summary.payment_wallet_address = wallet::payment_wallet_address(wallet->get());

  // 7. RPC settings.
  std::string rpc_url(text::trim_white_space(payment.rpc_url));
  const std::uint64_t confirmations = payment::read_confirmations(payment.confirmations);

  // 8, 9. The payment configuration and the service's verifier.
  auto terms = payment::validate_service_payment_input(payment.rail, contract::offer_choices(payment));
  if (!terms) co_return std::unexpected(std::move(terms.error()));
  // Refused after validation but before the first write in step 10, so choosing this rail leaves
  // the disk as it was.
  if (terms->rail == "sei-native") co_return std::unexpected(std::string(payment::kSeiNativeUnavailable));
  set_shared_handler(vault, std::make_shared<const payment::AuthorServiceVerifier>(std::move(rpc_url), terms->verifier,
                                                                                    confirmations));

  // 10. Delegation and revocation files.
  if (auto written = co_await write_signed_objects(data_directory / manifests::kDelegationDir, vault.payload.delegations);
      !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  if (auto written = co_await write_signed_objects(data_directory / manifests::kRevocationDir, vault.payload.revocations);
      !written) {
    co_return std::unexpected(std::move(written.error()));
  }

  // 11. One reading of the clock for everything below.
  auto clock_reading = clock::read_clock(clock);
  if (!clock_reading) co_return std::unexpected(std::move(clock_reading.error()));
  // The same value goes into the offers, the new manifest and the catalogue check, so an object
  // signed in this run does not look issued in the future to step 24.
  const std::uint64_t now = *clock_reading;

  // 12, 13. Heads, histories and the published chapters.
  const manifests::PublisherAuthority authority = manifests::publisher_authority(vault.payload);
  auto load = [&data_directory, &authority, now]() { return load_publication(data_directory, authority, now); };
  auto publication = co_await files::run_blocking_io(std::move(load));
  if (!publication) co_return std::unexpected(std::move(publication.error()));

  // 14. Chapter offers.
  auto offers = refresh_chapter_offers(vault, publication->chapters, *terms, now);
  if (!offers) co_return std::unexpected(std::move(offers.error()));

  // 15. Chapter index.
  std::map<Bytes32, Bytes32> chapter_index;
  for (const auto& chapter : publication->chapters) {
    auto hash = records::object_hash(chapter);
    if (!hash) co_return std::unexpected(hash.error().display());
    // emplace keeps the first entry for a repeated hash, which loses nothing: equal object hashes
    // mean the same manifest and so the same chapter ID.
    chapter_index.emplace(*hash, chapter.payload.chapter_id);
  }

  // 16. Comic-wide product offers (none under the free rail).
  auto product_offers =
      build_comic_product_offers(vault, publication->heads, *comic_offers, chapter_index, *terms, now);
  if (!product_offers) co_return std::unexpected(std::move(product_offers.error()));

  // 17. The refreshed vault goes back to disk.
  if (auto stored = co_await store_author_vault(data_directory, passphrase.view(), vault); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }

  // 18, 19. Identity, and the publisher history the manifest joins.
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  auto read_history = [&data_directory, &authority]() {
    return manifests::load_publisher_manifest_history(data_directory, authority);
  };
  auto history = co_await files::run_blocking_io(std::move(read_history));
  if (!history) co_return std::unexpected(std::move(history.error()));

  // 20. Display name: given, else the last manifest's.
  std::string name(text::trim_white_space(display_name));
  // A blank name with a last manifest called "Ink" gives "Ink"; a blank name with no history is an
  // error, so a first sharing needs a name.
  if (name.empty()) {
    if (history->empty()) co_return std::unexpected(std::string(kEnterDisplayName));
    name = history->back().payload.display_name;
  }

  // 21. Authorised objects: the publication's objects that a delegate signed.
  const Bytes32 root_public_key = identity::vault_root_public_key(vault.payload);
  // Takes in manifests as well as offers. The result is compared with the last manifest's list
  // and, if a new one is needed, signed into it, so equal input has to give an equal list from run
  // to run.
  auto authorized = payment::collect_offer_hashes(root_public_key, publication->heads, publication->comic_history,
                                                  publication->chapters, *offers);
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));

  // 22. Service objects: the persister (its own copy of the passphrase) and the onion address.
  auto persister = std::make_shared<const author_service::VaultPersister>(
      vault_path, passphrase.view(),
      [](const author::AuthorVault& v, std::string_view p) { return vault::seal_vault(v, p); });
  auto onion = onion_address_of(vault);
  if (!onion) co_return std::unexpected(std::move(onion.error()));
  summary.onion_address = std::move(*onion);

  // 19, 23. The publisher manifest: the last one while it says what a new one would (readers
  // check its issue time only against the future, and re-signing it every day would grow the
  // history they must be sent without bound); otherwise the next one, chained to the last.
  std::optional<manifests::SignedPublisherManifest> manifest;
  // The emptiness test comes first because back() on an empty history is undefined. One changed
  // field, for example a single new chapter offer in the authorised list, is enough to require a
  // new manifest.
  const bool unchanged = !history->empty() && history->back().payload.display_name == name &&
                         history->back().payload.author_onion == summary.onion_address &&
                         history->back().payload.authorized_objects == *authorized;
  if (!unchanged) {
    manifests::ManifestLink link;
    // A first manifest keeps the default link; a later one takes its sequence and previous hash
    // from the newest stored manifest, or fails with the given text when no next sequence exists.
    if (!history->empty()) {
      auto next = manifests::next_manifest_link(history->back(), kPublisherSequenceExhausted);
      if (!next) co_return std::unexpected(std::move(next.error()));
      link = std::move(*next);
    }
    // Moves the authorised list away, so the comparison above has to be finished by now.
    auto signed_manifest = author::sign_publisher_manifest(vault, name, summary.onion_address, link.sequence,
                                                           link.previous, now, std::move(*authorized));
    if (!signed_manifest) co_return std::unexpected(signed_manifest.error().display());
    manifest = std::move(*signed_manifest);
  }

  // 24. The catalogue, checked as readers check it.
  records::PublisherCatalog catalog;
  // Read before the next line moves the history out. With 7 stored manifests and no change, the
  // publisher is the 7th and the history stays at 7; with a new manifest the history grows to 8.
  // Either way the history ends with the catalogue's publisher.
  catalog.publisher = manifest ? *manifest : history->back();
  catalog.publisher_history = std::move(*history);
  if (manifest) catalog.publisher_history.push_back(*manifest);
  catalog.comics = std::move(publication->heads);
  catalog.comic_history = std::move(publication->comic_history);
  // Copied, unlike the heads and histories moved above, because the chapter links and the count in
  // steps 27 and 28 still need the chapters.
  catalog.chapters = publication->chapters;
  catalog.offers = std::move(*offers);
  catalog.product_offers = std::move(*product_offers);
  catalog.delegations = vault.payload.delegations;
  catalog.revocations = vault.payload.revocations;
  // Every core the runtime may use verifies its signatures; the router's own check below
  // then finds them remembered.
  if (auto checked = co_await exchange::check_publisher_catalog_in_parallel(catalog, now); !checked) {
    co_return std::unexpected(checked.error().display());
  }

  // 25. The router owns the unlocked vault from here on.
  auto vault_cell = std::make_shared<author_service::VaultCell>(std::move(vault));
  auto router = author_service::build_author_router(std::move(vault_cell), std::move(catalog),
                                                    data_directory / "blobs", now, std::move(persister));
  if (!router) co_return std::unexpected(router.error().display());

  // 26. Publish the manifest, when there is a new one.
  if (manifest) {
    // Stored only once the catalogue check and the router have accepted it. Written earlier, a
    // refused manifest would stay in the history, and the next run would chain to it.
    auto stored_manifest = co_await manifests::store_publisher_manifest(
        data_directory, std::string(manifests::kPublisherManifestDir), std::move(*manifest));
    if (!stored_manifest) co_return std::unexpected(std::move(stored_manifest.error()));
  }

  // 27, 28. Links and the summary.
  if (auto linked = add_links(summary, publisher_id, publication->chapters); !linked) {
    co_return std::unexpected(std::move(linked.error()));
  }
  summary.publisher_id = encoding::hex_encode(publisher_id);
  // Equals the number of chapter links, since add_links adds one per chapter or fails.
  summary.chapter_count = publication->chapters.size();
  PreparedAuthorService prepared;
  prepared.summary = std::move(summary);
  prepared.router = std::move(*router);
  co_return Outcome(std::move(prepared));
}

}  // namespace ruded::app
