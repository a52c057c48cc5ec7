/*
 * Decides whether a publisher catalogue is acceptable at a given time, and stops at the first rule
 * that fails. The encoded size is tested first, then CatalogCheck walks the records in a fixed
 * order: publisher head, its history, delegations and revocations, chapters, comics, comic
 * history, offers and product offers. The order matters, because each step relies on what earlier
 * ones proved or stored: the root key, the authorised hashes, and the maps from chapters to
 * comics. A separate lookup finds one chapter offer by its hash.
 */
#include "native/exchange/catalog_rules.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "native/author/offers.hpp"
#include "native/content/paid_page.hpp"
#include "native/identity/authorization.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/network/onion_authority.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"

namespace ruded::exchange {

// A catalogue lists a page by the size of its blob: the sizes accepted are exactly those the
// paid page format can produce, from the overhead alone to the largest blob.
static_assert(kMinCiphertextSize == content::kPaidPageOverhead);
static_assert(kMaxCiphertextSize == content::kMaxPaidPageBlobSize);

namespace {

using records::Capability;

constexpr std::uint16_t kOnionPort = 80;
// Matched exactly, letter case included: "zh-Hans" is accepted and "zh-hans" is not.
constexpr std::array<std::string_view, 5> kContentLanguages{"en", "vi", "ja", "ko", "zh-Hans"};

// Takes the leading bytes of the value as the hash. Equal leading bytes only share a bucket; the
// containers still compare whole values for equality.
struct Bytes32Hash {
  std::size_t operator()(const Bytes32& value) const noexcept {
    std::size_t h = 0;
    std::copy_n(value.begin(), sizeof h, reinterpret_cast<std::uint8_t*>(&h));  // already a digest
    return h;
  }
};
using HashSet = std::unordered_set<Bytes32, Bytes32Hash>;
template <class V>
using HashMap = std::unordered_map<Bytes32, V, Bytes32Hash>;

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }
// The limit counts bytes, not characters, and text made up only of white space fails too.
bool fits(std::string_view text, std::size_t max_bytes) { return text.size() <= max_bytes && !blank(text); }

std::uint64_t issued_bound(std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing by subtraction avoids overflow. Near the top of the range the sum would wrap to a
  // small number and make ordinary issue times look too late, so the bound is clamped to the
  // maximum.
  return now > kMax - kClockSkewAllowanceSecs ? kMax : now + kClockSkewAllowanceSecs;
}

// The first record of a chain has sequence 1 and no previous hash; later ones must name one. So 1
// without and 2 with a previous hash pass, while 0, 1 with one, and 2 without one fail.
bool chained(std::uint64_t sequence, const std::optional<Bytes32>& previous) {
  return sequence >= 1 && previous.has_value() == (sequence > 1);
}

template <class T>
bool all_hashes_distinct(const std::vector<T>& hashes) {
  HashSet seen;
  seen.reserve(hashes.size());
  // insert() reports false for a value already present, which ends the scan at the first repeat.
  // An empty list passes.
  return std::ranges::all_of(hashes, [&](const Bytes32& h) { return seen.insert(h).second; });
}

Result<void> invalid(std::string_view text) { return fail_protocol(std::string(text)); }

// One pass over one catalogue. It holds the catalogue by reference, so the catalogue must outlive
// it, and its members fill up as run() proceeds. Use a new object for each check.
class CatalogCheck {
 public:
  // The memo has one slot for each delegation, matching the index that check_catalog_delegations
  // passes to it.
  CatalogCheck(const records::PublisherCatalog& catalog, std::uint64_t now)
      : c_(catalog), now_(now), bound_(issued_bound(now)), memo_(catalog.delegations.size()) {}

  Result<void> run() {
    if (auto r = check_head(); !r) return r;
    if (auto r = check_publisher_history(); !r) return r;
    if (auto r = check_catalog_delegations(); !r) return r;
    // The list comes from the head, so it is taken over only after check_head has verified that
    // head. authorize() looks hashes up in it from the chapters onward.
    authorized_.insert(head().authorized_objects.begin(), head().authorized_objects.end());
    if (auto r = check_chapters(); !r) return r;
    if (auto r = check_catalog_comics(); !r) return r;
    if (auto r = check_comic_history(); !r) return r;
    if (auto r = check_catalog_offers(); !r) return r;
    if (auto r = check_catalog_product_offers(); !r) return r;
    // Chapters are checked before offers, because an offer must name a known chapter. The opposite
    // link, from chapter to offer, can therefore be tested only now that offer_hashes_ is full. A
    // chapter without an offer passes.
    for (const auto& chapter : c_.chapters) {
      const auto& offer = chapter.payload.offer;
      if (offer && !offer_hashes_.contains(*offer)) return invalid("chapter references an unavailable offer");
    }
    return {};
  }

 private:
  [[nodiscard]] const records::PublisherManifest& head() const { return c_.publisher.payload; }

  // Compares against root_ and pid_, so check_head must have set them. The publisher id must be
  // the SHA-256 of the root key, which ties the two together. It serves the head and each history
  // entry, so the whole history has to keep the same key and id.
  bool publisher_fields_hold(const records::PublisherManifest& m) const {
    return m.publisher_id == pid_ && m.root_public_key == root_ && crypto::sha256(root_) == pid_ &&
           fits(m.display_name, kMaxDisplayNameBytes) && all_hashes_distinct(m.authorized_objects) &&
           chained(m.sequence, m.previous) && m.issued_at <= bound_;
  }

  Result<void> check_head() {
    const auto& signed_head = c_.publisher;
    if (auto r = signed_head.verify_signature(); !r) return r;
    if (auto r = identity::check_payload_version(head().version); !r) return r;
    // The head must be signed by the very root key it names; a delegated key is not accepted here.
    if (signed_head.kind != v1::kPublisherManifestKind || signed_head.signer_public_key != head().root_public_key) {
      return fail(NativeError::signature_verification_failed());
    }
    // Set before publisher_fields_hold, which reads both. For the head itself the two equality
    // tests then hold trivially, but the hash of the key is still a real test.
    root_ = head().root_public_key;
    pid_ = head().publisher_id;
    if (!publisher_fields_hold(head())) return fail(NativeError::signature_verification_failed());
    return network::validate_onion_authority(head().author_onion, kOnionPort);
  }

  Result<void> check_publisher_history() {
    if (c_.publisher_history.empty()) {
      // A missing history is accepted only for a first head, which has no past to prove.
      if (head().sequence == 1 && !head().previous) return {};
      return invalid("publisher history proof is missing");
    }
    // The head's signature was verified above: a history entry with its hash is the same
    // bytes and is not verified again.
    const auto head_hash = records::object_hash(c_.publisher);
    std::optional<Bytes32> prev;
    for (std::size_t k = 0; k < c_.publisher_history.size(); ++k) {
      const auto& entry = c_.publisher_history[k];
      // A failed hash is not reported at once: the signature, version and field errors of the
      // entry come first, and the hash error is returned further down.
      auto hash = records::object_hash(entry);
      if (!hash || !head_hash || *hash != *head_hash) {
        if (auto r = entry.verify_signature(); !r) return r;
      }
      if (auto r = identity::check_payload_version(entry.payload.version); !r) return r;
      const auto& p = entry.payload;
      // Each entry must name the hash of the one before it. With entries A, B, C, B carries the
      // hash of A and C the hash of B; the first carries none.
      const bool linked = k == 0 ? !p.previous.has_value() : p.previous == prev;
      // Sequences must run 1, 2, 3 in list order, so a gap, a repeat or a swapped pair is refused.
      // Unlike comic history, the list is not sorted first.
      if (entry.kind != v1::kPublisherManifestKind || entry.signer_public_key != root_ || !publisher_fields_hold(p) ||
          p.sequence != k + 1 || !linked) {
        return invalid("publisher history proof is invalid or forked");
      }
      if (auto r = network::validate_onion_authority(p.author_onion, kOnionPort); !r) return r;
      if (!hash) return fail(std::move(hash.error()));
      prev = *hash;
    }
    if (!head_hash) return fail(head_hash.error());
    // Without this, a well-formed chain that stops short of the head, or leads to a different one,
    // would pass.
    if (prev != *head_hash) return invalid("publisher history does not end at the current head");
    return {};
  }

  Result<void> check_catalog_delegations() {
    HashSet ids;
    HashSet hashes;
    for (std::size_t i = 0; i < c_.delegations.size(); ++i) {
      const auto& delegation = c_.delegations[i];
      if (auto r = identity::verify_key_delegation(root_, delegation); !r) return r;
      // Ids and object hashes are kept apart: two different delegations may not share an id, and
      // the same object may not appear twice.
      if (!ids.insert(delegation.payload.delegation_id).second) return invalid("duplicate key delegation");
      auto hash = records::object_hash(delegation);
      if (!hash) return fail(std::move(hash.error()));
      if (!hashes.insert(*hash).second) return invalid("duplicate key delegation");
      // Reached only after the delegation has verified against the root key, so the memo records
      // no unverified entry.
      memo_.set_genuine(i, *hash);
    }
    // Every revocation is verified here, once; the authority checks below rely on it.
    HashSet revocations;
    for (const auto& revocation : c_.revocations) {
      if (auto r = identity::verify_revocation(root_, revocation); !r) return r;
      auto hash = records::object_hash(revocation);
      if (!hash) return fail(std::move(hash.error()));
      if (!revocations.insert(*hash).second) return invalid("duplicate revocation");
    }
    return {};
  }

  // verify_authorized without its revocation-list step, which check_catalog_delegations
  // has done for the whole check.
  template <class T>
  Result<void> authorize(const v1::SignedObject<T>& object, const Bytes32& hash, Capability capability,
                         std::optional<std::uint64_t> issued_at) {
    // The caller passes the object's own hash, since the lookup in authorized_ below depends on
    // it. The signature is verified first; whether its signer had the capability is decided
    // afterwards.
    if (auto r = object.verify_signature(); !r) return r;
    return identity::detail::authorize_signer(hash, object.signer_public_key, root_, capability, c_.delegations,
                                              c_.revocations, issued_at, now_, authorized_.contains(hash), &memo_);
  }

  // A comic head is also its history's last entry: the same object, authorised once.
  Result<void> authorize_comic(const v1::SignedObject<records::ComicManifest>& comic, const Bytes32& hash) {
    // Failures are remembered as well as successes, so a second call with the same hash returns
    // the same result. The key is the hash of the whole signed object, not the comic id, so
    // different revisions of a comic are judged separately.
    if (const auto known = comic_verdicts_.find(hash); known != comic_verdicts_.end()) return known->second;
    auto verdict = authorize(comic, hash, Capability::SignCatalog, comic.payload.issued_at);
    comic_verdicts_.emplace(hash, verdict);
    return verdict;
  }

  static bool pages_hold(const std::vector<records::PageBlobDescriptor>& pages) {
    if (pages.empty() || pages.size() > kMaxPagesPerChapter) return false;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto& page = pages[i];
      // The index must equal the position, so pages run 0, 1, 2 without gaps or repeats. Both
      // ciphertext bounds are inclusive.
      if (page.page_index != i || !fits(page.variant, kMaxPageLabelBytes) ||
          !fits(page.media_type, kMaxPageLabelBytes) || page.plaintext_size == 0 ||
          page.ciphertext_size < kMinCiphertextSize || page.ciphertext_size > kMaxCiphertextSize ||
          page.locators.empty() || page.locators.size() > kMaxLocatorsPerPage ||
          !std::ranges::all_of(page.locators, [](const std::string& l) { return fits(l, kMaxLocatorBytes); })) {
        return false;
      }
    }
    return true;
  }

  Result<void> check_chapters() {
    HashSet chapter_hashes;
    for (const auto& chapter : c_.chapters) {
      const auto& p = chapter.payload;
      if (auto r = identity::check_payload_version(p.version); !r) return r;
      auto hash = records::object_hash(chapter);
      if (!hash) return fail(std::move(hash.error()));
      // Authorisation comes before the field rules, so a chapter that breaks both reports the
      // authorisation error.
      if (auto r = authorize(chapter, *hash, Capability::SignChapter, p.issued_at); !r) return r;
      if (chapter.kind != v1::kChapterManifestKind || p.publisher_id != pid_ || !fits(p.title, kMaxTitleBytes) ||
          (p.issued_at && *p.issued_at > bound_) || !chained(p.sequence, p.previous) || !pages_hold(p.pages) ||
          chapter_comics_.contains(p.chapter_id) || chapter_hashes.contains(*hash)) {
        return invalid("invalid or duplicate catalog chapter");
      }
      // Recorded only once the chapter has passed every test above. The later steps look up
      // comics' chapters by manifest hash and offers' chapters by chapter id, hence two maps.
      chapter_hashes.insert(*hash);
      hash_comics_.emplace(*hash, p.comic_id);
      chapter_comics_.emplace(p.chapter_id, p.comic_id);
    }
    return {};
  }

  Result<void> check_comic_manifest_fields(const records::ComicManifest& m) const {
    if (auto r = identity::check_payload_version(m.version); !r) return r;
    // A publisher who is the author must leave the name out; otherwise a name that is not blank is
    // required. Its length is counted in Unicode scalars, so accented or Asian letters do not use
    // up the limit faster.
    const bool author_ok = m.publisher_is_author ? !m.author_name.has_value()
                                                 : m.author_name && !blank(*m.author_name) &&
                                                       text::scalar_count(*m.author_name) <= kMaxAuthorNameScalars;
    const bool language_ok = std::ranges::find(kContentLanguages, m.content_language) != kContentLanguages.end();
    // The summary may be empty and only has a size limit, while the title must hold visible text.
    // A missing issue time is accepted here.
    if (m.publisher_id != pid_ || !fits(m.title, kMaxTitleBytes) || m.summary.size() > kMaxSummaryBytes ||
        !language_ok || !author_ok || (m.issued_at && *m.issued_at > bound_) || !chained(m.sequence, m.previous) ||
        !all_hashes_distinct(m.chapter_manifests)) {
      return invalid("comic manifest fields are invalid");
    }
    return {};
  }

  Result<void> check_catalog_comics() {
    HashSet comic_ids;
    HashSet listed;
    for (const auto& comic : c_.comics) {
      const auto& p = comic.payload;
      auto hash = records::object_hash(comic);
      if (!hash) return fail(std::move(hash.error()));
      if (auto r = authorize_comic(comic, *hash); !r) return r;
      if (auto r = check_comic_manifest_fields(p); !r) return r;
      if (comic.kind != v1::kComicManifestKind || !comic_ids.insert(p.comic_id).second) {
        return invalid("invalid catalog comic");
      }
      for (const auto& chapter_hash : p.chapter_manifests) {
        const auto owner = hash_comics_.find(chapter_hash);
        // The chapter must be in the catalogue and name this comic as its own. The set spans all
        // comics, so a hash listed twice, in one comic or in two, fails at the insert.
        if (owner == hash_comics_.end() || owner->second != p.comic_id || !listed.insert(chapter_hash).second) {
          return invalid("invalid catalog comic");
        }
      }
    }
    // The set holds distinct hashes of known chapters, and check_chapters has refused duplicates,
    // so equal counts mean that no chapter is left out. With 3 chapters and 2 listed, the
    // catalogue is refused.
    if (listed.size() != c_.chapters.size()) return invalid("catalog chapters must belong to exactly one comic");
    return {};
  }

  Result<void> check_comic_history() {
    if (c_.comic_history.empty()) {
      // An empty history is enough only while each comic is at its first revision. Once any
      // history is given, every comic needs its own group, even one at sequence 1.
      const bool all_first = std::ranges::all_of(
          c_.comics, [](const auto& comic) { return comic.payload.sequence == 1 && !comic.payload.previous; });
      if (all_first) return {};
      return invalid("comic history proof is missing");
    }
    HashMap<Bytes32> heads;
    for (const auto& comic : c_.comics) {
      auto hash = records::object_hash(comic);
      if (!hash) return fail(std::move(hash.error()));
      // Comic ids are distinct by now, as check_catalog_comics refuses repeats, so no head is
      // dropped by emplace.
      heads.emplace(comic.payload.comic_id, *hash);
    }
    HashMap<std::vector<const v1::SignedObject<records::ComicManifest>*>> groups;
    for (const auto& entry : c_.comic_history) groups[entry.payload.comic_id].push_back(&entry);
    // Equal counts, with each group's id among the heads, mean that both hold the same ids. The
    // at() calls below therefore find their entry.
    const bool matches = groups.size() == heads.size() &&
                         std::ranges::all_of(groups, [&](const auto& group) { return heads.contains(group.first); });
    if (!matches) return invalid("comic history does not match current catalog heads");

    // Groups in the order of `comics`, so the same catalogue always reports the same rule.
    for (const auto& comic : c_.comics) {
      const Bytes32& comic_id = comic.payload.comic_id;
      auto& group = groups.at(comic_id);
      // Entries of a comic may arrive in any order. Sorted, they must count 1, 2, 3: sequences 1,
      // 2, 2 fail at the third place, where 3 is expected.
      std::ranges::stable_sort(group, {}, [](const auto* entry) { return entry->payload.sequence; });
      std::optional<Bytes32> prev;
      for (std::size_t i = 0; i < group.size(); ++i) {
        const auto& entry = *group[i];
        const auto& p = entry.payload;
        auto hash = records::object_hash(entry);
        if (!hash) return fail(std::move(hash.error()));
        if (auto r = authorize_comic(entry, *hash); !r) return r;
        if (auto r = check_comic_manifest_fields(p); !r) return r;
        if (entry.kind != v1::kComicManifestKind || p.comic_id != comic_id || p.sequence != i + 1 ||
            p.previous != prev) {
          return invalid("comic history proof is invalid or forked");
        }
        prev = *hash;
      }
      // The chain must lead to the revision listed in the catalogue, not to an older or a
      // different one.
      if (prev != heads.at(comic_id)) return invalid("comic history does not end at the current head");
    }
    return {};
  }

  Result<void> check_catalog_offers() {
    for (const auto& offer : c_.offers) {
      const auto& p = offer.payload;
      // Version 1 must not carry an offer version, and version 2 must carry one that is not zero.
      // value_or(0) makes a missing one fail like a zero.
      const bool schema_ok =
          (p.version == 1 && !p.offer_version) || (p.version == 2 && p.offer_version.value_or(0) != 0);
      if (!schema_ok) return invalid("unsupported or inconsistent payment-offer schema/version");
      auto hash = records::object_hash(offer);
      if (!hash) return fail(std::move(hash.error()));
      if (auto r = authorize(offer, *hash, Capability::SignOffer, p.issued_at); !r) return r;
      // Price and rail must agree: "free" demands an amount of 0, and any other rail demands an
      // amount above it.
      const bool amount_ok = p.rail == "free" ? p.amount_minor == 0 : p.amount_minor != 0;
      // An offer that expires exactly at the checked time still passes. The insert stands last, so
      // a hash is recorded only when the other conditions hold.
      if (offer.kind != v1::kChapterOfferKind || p.publisher_id != pid_ || !amount_ok || blank(p.rail) ||
          blank(p.network) || blank(p.asset) || blank(p.payee) || p.expires_at < now_ ||
          (p.issued_at && *p.issued_at > p.expires_at) || !chapter_comics_.contains(p.chapter_id) ||
          !offer_hashes_.insert(*hash).second) {
        return invalid("invalid or duplicate catalog offer");
      }
    }
    return {};
  }

  Result<void> check_catalog_product_offers() {
    HashSet seen;
    for (const auto& offer : c_.product_offers) {
      const auto& p = offer.payload;
      auto hash = records::object_hash(offer);
      if (!hash) return fail(std::move(hash.error()));
      if (auto r = authorize(offer, *hash, Capability::SignOffer, p.issued_at); !r) return r;
      if (auto r = author::check_product_offer(p, now_); !r) return r;
      // Takes pointers into the offer, whichever product type it holds, so the chapter list is not
      // copied.
      const auto [comic_id, chapter_ids] =
          std::visit([](const auto& product) { return std::pair(&product.comic_id, &product.chapter_ids); }, p.product);
      // Every chapter sold must be in the catalogue and belong to the comic the product names. A
      // chapter of another comic makes the offer fail.
      const bool covered = std::ranges::all_of(*chapter_ids, [&](const Bytes32& id) {
        const auto found = chapter_comics_.find(id);
        return found != chapter_comics_.end() && found->second == *comic_id;
      });
      // Duplicates are tracked in a local set, apart from offer_hashes_, so a chapter cannot name
      // a product offer as its offer.
      if (offer.kind != v1::kProductOfferKind || p.publisher_id != pid_ || p.expires_at < now_ ||
          !seen.insert(*hash).second || !covered) {
        return invalid("invalid or duplicate catalog product offer");
      }
    }
    return {};
  }

  const records::PublisherCatalog& c_;
  const std::uint64_t now_;
  const std::uint64_t bound_;
  // Both are set by check_head and stay fixed afterwards.
  Bytes32 root_{};
  Bytes32 pid_{};
  identity::detail::DelegationMemo memo_;
  HashSet authorized_;
  HashMap<Bytes32> hash_comics_;     // chapter manifest hash -> comic_id
  HashMap<Bytes32> chapter_comics_;  // chapter_id -> comic_id
  HashSet offer_hashes_;
  // Filled by authorize_comic, first for the current comics and then for their history.
  HashMap<Result<void>> comic_verdicts_;
};

}  // namespace

Result<void> check_publisher_catalog(const records::PublisherCatalog& catalog, std::uint64_t now) {
  {
    // The catalogue is encoded to learn its size, and one that cannot be encoded is refused with
    // the encoder's error. The block releases these bytes before the longer check starts.
    auto bytes = records::to_canonical_cbor(catalog);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() > kCatalogTransportLimit) return fail_protocol("catalog exceeds the Author transport limit");
  }
  return CatalogCheck(catalog, now).run();
}

Result<v1::SignedObject<records::ChapterOffer>> find_catalog_offer(
    std::span<const v1::SignedObject<records::ChapterOffer>> offers, const Bytes32& offer_hash) {
  for (const auto& offer : offers) {
    auto hash = records::object_hash(offer);
    // An offer that cannot be hashed is passed over instead of ending the search. The match is
    // returned as a copy, independent of the span.
    if (hash && *hash == offer_hash) return offer;
  }
  return fail_protocol("offer is not in the current catalog");
}

}  // namespace ruded::exchange
