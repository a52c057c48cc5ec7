/*
 * Assembles the largest catalogue that a publication could lead to, then compares its encoded size
 * with the transport limit. Both public coroutines first derive the publisher's authority and the
 * chapters with delegated offers from the vault, then hand a step to the blocking pool, where
 * build_catalog reads the stored manifests. Inside it the order matters: comic histories decide
 * which chapters are kept, the kept chapters decide the offers, and the signers of those objects
 * decide the size of the publisher manifest. One coroutine returns the catalogue itself, the other
 * just the verdict on its size.
 */
#include "native/author/catalog_gate.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "native/author/offers.hpp"
#include "native/author/publication.hpp"
#include "native/files/blocking_io.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author {

namespace {

using Built = std::expected<records::PublisherCatalog, std::string>;

// The three worst-case products of one comic over its n >= 2 chapters.
void append_worst_case_products(const Bytes32& comic_id, std::vector<Bytes32> chapter_ids,
                                std::vector<SignedProductOffer>& out) {
  // The count is taken before chapter_ids is moved away below, and clamped because the balance
  // holds a 32-bit number of unlocks. Three chapters give 3 unlocks.
  const auto unlocks = static_cast<std::uint32_t>(
      std::min<std::size_t>(chapter_ids.size(), std::numeric_limits<std::uint32_t>::max()));
  out.push_back(worst_case_product_offer(records::ComicBundle{comic_id, chapter_ids}));
  out.push_back(worst_case_product_offer(records::MonthlySubscription{comic_id, chapter_ids, kMaxSubscriptionSeconds}));
  // The last product takes the list by move; the two above need their own copies, so this one has
  // to stay last.
  out.push_back(worst_case_product_offer(records::PrepaidBalance{comic_id, std::move(chapter_ids), unlocks}));
}

// The chapters for which the vault holds an offer that a key other than the root signed:
// such an offer may be the one the author service serves, and then it is listed.
std::set<Bytes32> chapters_with_delegated_offers(const AuthorVault& vault, const Bytes32& root) {
  // A set, so several delegated offers for one chapter count once when the catalogue is measured.
  std::set<Bytes32> chapters;
  for (const auto& [hash, offer] : vault.payload.offers) {
    if (offer.signer_public_key != root) chapters.insert(offer.payload.chapter_id);
  }
  return chapters;
}

// Takes both manifests by value and moves them into the result, so a caller that still needs them
// must pass copies. The first loader or check that fails ends the build with its text, and no
// partial catalogue is returned.
Built build_catalog(const std::filesystem::path& data_dir, const manifests::PublisherAuthority& authority,
                    const std::set<Bytes32>& delegated_offers, manifests::SignedChapterManifest chapter,
                    manifests::SignedComicManifest comic) {
  records::PublisherCatalog catalog;

  auto histories = manifests::load_comic_manifest_history(data_dir, authority);
  if (!histories) return std::unexpected(std::move(histories.error()));
  // Copied out first, because the next line moves the manifest that holds it. For a new comic that
  // line also creates the history, which then has the given manifest as its one version.
  const Bytes32 comic_id = comic.payload.comic_id;
  (*histories)[comic_id].push_back(std::move(comic));
  for (auto& [id, history] : *histories) {
    // The newest version is copied before the history is moved out; swapping the two lines would
    // copy a moved-from manifest. back() also needs each loaded history to hold at least one
    // version.
    catalog.comics.push_back(history.back());
    std::ranges::move(history, std::back_inserter(catalog.comic_history));
  }

  auto stored = manifests::scan_chapter_manifests(data_dir);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<manifests::SignedChapterManifest> chapters;
  chapters.reserve(stored->size() + 1);
  for (auto& entry : *stored) chapters.push_back(std::move(entry.second));
  // The given manifest is hashed as the scan hashes stored ones.
  if (auto hash = records::object_hash(chapter); !hash) return std::unexpected(hash.error().display());
  chapters.push_back(std::move(chapter));
  auto named = check_comic_history_chapters(catalog.comic_history, chapters);
  if (!named) return std::unexpected(std::move(named.error()));
  catalog.chapters = std::move(*named);

  for (const auto& kept : catalog.chapters) catalog.offers.push_back(worst_case_chapter_offer(kept.payload.chapter_id));
  for (const auto& current : catalog.comics) {
    std::vector<Bytes32> chapter_ids;
    for (const auto& kept : catalog.chapters) {
      if (kept.payload.comic_id == current.payload.comic_id) chapter_ids.push_back(kept.payload.chapter_id);
    }
    // A comic with one kept chapter adds its chapter offer alone. With three kept chapters it adds
    // three chapter offers above and three products here.
    if (chapter_ids.size() >= 2) {
      append_worst_case_products(current.payload.comic_id, std::move(chapter_ids), catalog.product_offers);
    }
  }

  // What the author service would list: every object a key other than the root signed (a
  // placeholder's zero key counts), each once (the heads stand in the history too), and the
  // offer of each chapter that may be served a delegate's offer.
  const Bytes32& root = authority.root_public_key;
  // One chapter can add two: a delegate's chapter that also has a delegated offer counts once for
  // each. Two delegate-signed comic versions, one such chapter and one root-signed chapter without
  // a delegated offer give 2 + 2 + 0 = 4.
  std::size_t listed = 0;
  for (const auto& version : catalog.comic_history) listed += version.signer_public_key != root ? 1 : 0;
  for (const auto& kept : catalog.chapters) {
    listed += kept.signer_public_key != root ? 1 : 0;
    listed += delegated_offers.contains(kept.payload.chapter_id) ? 1 : 0;
  }
  catalog.publisher = worst_case_publisher_manifest(listed);
  auto publisher_history = manifests::load_publisher_manifest_history(data_dir, authority);
  if (!publisher_history) return std::unexpected(std::move(publisher_history.error()));
  catalog.publisher_history = std::move(*publisher_history);
  // Appended as a copy after the stored versions, so the placeholder's size is counted both here
  // and in the publisher field.
  catalog.publisher_history.push_back(catalog.publisher);

  catalog.delegations.assign(authority.delegations.begin(), authority.delegations.end());
  catalog.revocations.assign(authority.revocations.begin(), authority.revocations.end());
  return catalog;
}

}  // namespace

async::awaitable<std::expected<records::PublisherCatalog, std::string>> build_measured_catalog(
    std::filesystem::path data_dir, const AuthorVault& vault, manifests::SignedChapterManifest chapter,
    manifests::SignedComicManifest comic) {
  const manifests::PublisherAuthority authority = manifests::publisher_authority(vault.payload);
  const std::set<Bytes32> delegated = chapters_with_delegated_offers(vault, authority.root_public_key);
  // The step captures this coroutine's parameters and locals by reference. They live in the
  // coroutine frame, which stays in place while the co_await below is pending. It moves the
  // manifests out, so it can run just once.
  auto step = [&]() { return build_catalog(data_dir, authority, delegated, std::move(chapter), std::move(comic)); };
  co_return co_await files::run_blocking_io(std::move(step));
}

async::awaitable<std::expected<void, std::string>> check_catalog_transport_limit(
    std::filesystem::path data_dir, const AuthorVault& vault, manifests::SignedChapterManifest chapter,
    manifests::SignedComicManifest comic) {
  const manifests::PublisherAuthority authority = manifests::publisher_authority(vault.payload);
  const std::set<Bytes32> delegated = chapters_with_delegated_offers(vault, authority.root_public_key);
  // Encoding happens inside the step too, so the work of serialising a catalogue of several
  // megabytes stays on the blocking pool with the file reads.
  auto step = [&]() -> std::expected<void, std::string> {
    auto catalog = build_catalog(data_dir, authority, delegated, std::move(chapter), std::move(comic));
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    auto bytes = records::to_canonical_cbor(*catalog);
    if (!bytes) return std::unexpected(bytes.error().display());
    // The limit itself is still accepted; one byte more is refused.
    if (bytes->size() > kCatalogTransportLimit) return std::unexpected(std::string(kCatalogTooLarge));
    return {};
  };
  co_return co_await files::run_blocking_io(std::move(step));
}

}  // namespace ruded::author
