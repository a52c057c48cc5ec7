/*
 * Builds and signs the manifests that publish a comic: one per chapter version, one per comic
 * version listing chapter manifest hashes, and one for the publisher. Versions form chains, where
 * each one after the first names its predecessor by hash. For chapters the vault holds the current
 * head and the content key, and signing a chapter advances that head in memory; comic and
 * publisher signing leave the vault unchanged and rely on the caller for the sequence and previous
 * hash. The remaining functions derive chapter ids and default titles, build unsigned
 * placeholders, and check stored or received manifests against what refers to them.
 */
#include "native/author/publication.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "native/author/detail/placeholder.hpp"
#include "native/crypto/sha256.hpp"
#include "native/author/detail/announcement_rules.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/network/onion_authority.hpp"
#include "native/records/canonical.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

// The id is the SHA-256 of a canonical CBOR array of label, publisher, comic, title and page
// tokens, so the same inputs always give the same id. A changed title or a different token order
// gives another one. CBOR stores the length of each item, so the tokens "ab", "c" and "a", "bc"
// cannot run together into the same input. Changing the order or encoding of these items would
// change the ids derived for chapters already published.
std::expected<Bytes32, std::string> derive_published_chapter_id(const Bytes32& publisher_id, const Bytes32& comic_id,
                                                                std::string_view chapter_title,
                                                                std::span<const std::string> page_tokens) {
  using records::CborValue;
  std::vector<CborValue> tokens;
  tokens.reserve(page_tokens.size());
  for (const std::string& token : page_tokens) tokens.push_back(CborValue::text(token));
  std::vector<CborValue> input;
  input.push_back(CborValue::byte_array(as_bytes(kPublishedChapterLabel)));
  input.push_back(CborValue::byte_array(publisher_id));
  input.push_back(CborValue::byte_array(comic_id));
  input.push_back(CborValue::text(chapter_title));
  // The tokens are nested in an array of their own, so the outer array has five items whatever the
  // page count, and a title cannot be taken for a token.
  input.push_back(CborValue::array(std::move(tokens)));
  return crypto::sha256(records::canonical_cbor(CborValue::array(std::move(input))));
}

// A title of white space counts as missing. For example, a blank title with number 7 gives
// "Chapter 7", and with number 0 it gives "Chapter 1". A given title is trimmed but its length is
// not checked here.
std::string default_chapter_title(std::string_view title, std::uint64_t chapter_number) {
  const std::string_view trimmed = text::trim_white_space(title);
  if (!trimmed.empty()) return std::string(trimmed);
  return "Chapter " + std::to_string(chapter_number == 0 ? 1 : chapter_number);
}

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint64_t kWorstCiphertextSize = content::kMaxPaidPageBlobSize;

// Each 'x' is one byte in UTF-8, so the count passed in is also the text's encoded length before
// its CBOR header.
std::string filler(std::size_t bytes) { return std::string(bytes, 'x'); }

// Sequence 1 exactly when there is no previous version.
bool follows_sequence_rule(std::uint64_t sequence, const std::optional<Bytes32>& previous) {
  // Sequence 0 is refused whether or not there is a previous hash. Sequence 1 with a previous hash
  // fails, and so does sequence 2 without one.
  return sequence >= 1 && previous.has_value() == (sequence >= 2);
}

// The set keeps one copy of each hash, so a smaller set means a repeat. An empty list has no
// duplicates.
bool has_duplicates(std::span<const Bytes32> hashes) {
  return std::set<Bytes32>(hashes.begin(), hashes.end()).size() != hashes.size();
}

}  // namespace

// Signs one chapter version from a finished encryption and makes it the chapter's head. Three
// cases are told apart: a first version, a first version resumed after it was signed but not
// stored, and a later version that must extend the current head under the same key. The state is
// taken by value because its pages are moved into the manifest. On any failure the vault's keys
// and heads stay as they were.
Result<manifests::SignedChapterManifest> sign_chapter_manifest(AuthorVault& vault, ChapterEncryption state) {
  // Refuses an encryption that belongs to another publisher or still lacks pages. The sequence
  // rule in this test also guarantees that `state.previous` has a value in the later-version
  // branch, which dereferences it.
  const bool complete = state.publisher_id == identity::vault_publisher_id(vault.payload) &&
                        state.pages.size() == state.page_count && follows_sequence_rule(state.sequence, state.previous);
  if (!complete) return fail_protocol(std::string(kIncompleteChapterEncryption));
  const auto key = vault.payload.chapter_keys.find(state.chapter_id);
  const auto head = vault.payload.chapter_heads.find(state.chapter_id);
  const bool has_key = key != vault.payload.chapter_keys.end();
  const bool has_head = head != vault.payload.chapter_heads.end();
  if (state.sequence == 1 && state.resumes_unstored) {
    // The first version signed again under its stored key; its unstored predecessor's head
    // is replaced.
    if (!has_key || key->second != state.chapter_key || (has_head && head->second.sequence != 1)) {
      return fail_protocol(std::string(kUnrelatedChapterEncryption));
    }
  } else if (state.sequence == 1) {
    // A new chapter must be unknown to the vault. Otherwise the assignment at the end would
    // replace a stored key that already published pages depend on.
    if (has_key || has_head) return fail_protocol(std::string(kUnrelatedChapterEncryption));
  } else {
    if (!has_key) return fail_protocol(std::string(kUnrelatedChapterEncryption));
    // A chapter keeps one key across its versions. The vault stores a single key per chapter, so a
    // version under a different key could not be served alongside the earlier ones.
    if (key->second != state.chapter_key) return fail_protocol(std::string(kRotatedChapterKey));
    // With a head at sequence 4, only sequence 5 naming that head's hash is accepted; anything
    // else was prepared from an outdated version. The comparison with the largest value keeps the
    // addition from wrapping to 0. A chapter with a key but no recorded head can continue only at
    // sequence 2, and then there is no stored hash to compare `previous` with.
    const bool follows = has_head ? head->second.sequence < std::numeric_limits<std::uint64_t>::max() &&
                                        head->second.sequence + 1 == state.sequence &&
                                        head->second.manifest_hash == *state.previous
                                  : state.sequence == 2;
    if (!follows) return fail_protocol(std::string(kStaleChapterRevision));
  }

  records::ChapterManifest manifest;
  manifest.version = 1;
  manifest.publisher_id = state.publisher_id;
  manifest.comic_id = state.comic_id;
  manifest.chapter_id = state.chapter_id;
  manifest.title = state.title;
  // Only the pages are moved out. The chapter id, key and sequence are still needed below, when
  // the vault is updated.
  manifest.pages = std::move(state.pages);
  manifest.offer.reset();
  manifest.sequence = state.sequence;
  manifest.previous = state.previous;
  manifest.issued_at = state.issued_at;
  auto signed_manifest = manifests::SignedChapterManifest::sign(vault.payload.root_secret.view(),
                                                                v1::kChapterManifestKind, std::move(manifest));
  if (!signed_manifest) return fail(std::move(signed_manifest.error()));
  auto hash = records::object_hash(*signed_manifest);
  if (!hash) return fail(std::move(hash.error()));
  // Recorded only now that signing and hashing succeeded.
  if (state.sequence == 1) vault.payload.chapter_keys.insert_or_assign(state.chapter_id, state.chapter_key);
  // The next version must name this hash as its previous one. The change is in memory, so it is
  // lost unless the caller stores the vault.
  vault.payload.chapter_heads.insert_or_assign(state.chapter_id, records::ManifestRef{state.sequence, *hash});
  return signed_manifest;
}

// Checks and signs one version of a comic's manifest. The vault is const and its chapter heads are
// not consulted, so the caller must supply the right sequence, previous hash and chapter manifest
// hashes. Limits apply to the trimmed texts, and the trimmed texts are what gets signed. An empty
// title is refused, an empty summary is not.
Result<manifests::SignedComicManifest> sign_comic_manifest(const AuthorVault& vault,
                                                           const ComicManifestInput& input) {
  const std::string_view title = text::trim_white_space(input.title);
  const std::string_view summary = text::trim_white_space(input.summary);
  const std::string_view language = text::trim_white_space(input.content_language);
  const std::string_view author =
      input.author_name ? text::trim_white_space(*input.author_name) : std::string_view();
  // Exactly one way of naming the author is allowed: a publisher who is the author must leave the
  // name absent or blank, and any other publisher must give one. The name's limit counts Unicode
  // scalars, unlike the title's and summary's, which count bytes: "é" as a single scalar counts as
  // 1 here but as 2 bytes in a title.
  const bool author_valid = input.publisher_is_author
                                ? author.empty()
                                : (input.author_name && !author.empty() && text::scalar_count(author) <= kMaxAuthorNameChars);
  const bool valid = !title.empty() && title.size() <= kMaxComicTitleBytes && summary.size() <= kMaxComicSummaryBytes &&
                     detail::is_content_language(language) && author_valid &&
                     follows_sequence_rule(input.sequence, input.previous) && !has_duplicates(input.chapter_manifests);
  if (!valid) return fail_protocol(std::string(kInvalidComicManifestInput));

  records::ComicManifest manifest;
  manifest.version = 1;
  manifest.publisher_id = identity::vault_publisher_id(vault.payload);
  manifest.comic_id = input.comic_id;
  manifest.title = std::string(title);
  manifest.summary = std::string(summary);
  manifest.content_language = std::string(language);
  // The field stays unset when the publisher is the author, even if the input held a blank name,
  // so both forms of input sign the same content.
  if (!input.publisher_is_author) manifest.author_name = std::string(author);
  manifest.publisher_is_author = input.publisher_is_author;
  manifest.chapter_manifests = input.chapter_manifests;
  manifest.sequence = input.sequence;
  manifest.previous = input.previous;
  manifest.issued_at = input.issued_at;
  return manifests::SignedComicManifest::sign(vault.payload.root_secret.view(), v1::kComicManifestKind, std::move(manifest));
}

// Signs the manifest that ties the publisher's id and root key to a display name, an onion address
// and the hashes of authorized objects. As with comics, the vault keeps no head for this chain
// here, so sequence and previous hash are the caller's responsibility.
Result<manifests::SignedPublisherManifest> sign_publisher_manifest(const AuthorVault& vault,
                                                                   std::string_view display_name,
                                                                   std::string_view author_onion,
                                                                   std::uint64_t sequence,
                                                                   std::optional<Bytes32> previous,
                                                                   std::uint64_t issued_at,
                                                                   std::vector<Bytes32> authorized_objects) {
  const std::string_view name = text::trim_white_space(display_name);
  if (name.empty() || name.size() > kMaxDisplayNameBytes || !follows_sequence_rule(sequence, previous) ||
      has_duplicates(authorized_objects)) {
    return fail_protocol(std::string(kInvalidPublisherManifestInput));
  }
  // The address is validated and signed exactly as given, without trimming, unlike the display
  // name.
  if (auto onion = network::validate_onion_authority(author_onion, network::kAuthorServicePort); !onion) {
    return fail(std::move(onion.error()));
  }
  records::PublisherManifest manifest;
  manifest.version = 1;
  manifest.publisher_id = identity::vault_publisher_id(vault.payload);
  manifest.root_public_key = identity::vault_root_public_key(vault.payload);
  manifest.display_name = std::string(name);
  manifest.author_onion = std::string(author_onion);
  manifest.sequence = sequence;
  manifest.previous = previous;
  manifest.issued_at = issued_at;
  manifest.authorized_objects = std::move(authorized_objects);
  return manifests::SignedPublisherManifest::sign(vault.payload.root_secret.view(), v1::kPublisherManifestKind,
                                                  std::move(manifest));
}

// Describes an encrypted page for a chapter manifest. The ciphertext size is measured from the
// blob itself, while the plaintext size is taken from the caller and not compared with it. The
// locators are copied, so the span need not outlive the call.
records::PageBlobDescriptor original_page_variant(std::uint32_t page_index, std::string_view media_type,
                                                  std::uint64_t plaintext_size,
                                                  const content::EncryptedPaidPage& blob,
                                                  std::span<const std::string> locators) {
  records::PageBlobDescriptor descriptor;
  descriptor.page_index = page_index;
  descriptor.variant = std::string(content::kPublishedPageVariant);
  descriptor.media_type = std::string(media_type);
  descriptor.plaintext_size = plaintext_size;
  descriptor.ciphertext_size = blob.blob.size();
  descriptor.blob_id = blob.blob_id;
  descriptor.locators.assign(locators.begin(), locators.end());
  return descriptor;
}

// Builds a chapter manifest for measuring, never for publishing: texts are filled to their limits
// and the page index, sequence and times are set to their largest values, as larger numbers take
// more bytes in CBOR. The optional offer and previous hash are given values because an absent one
// would take less room. The locators are the real ones passed in.
manifests::SignedChapterManifest worst_case_chapter_manifest(const Bytes32& publisher_id, const Bytes32& comic_id,
                                                             const Bytes32& chapter_id, std::size_t page_entries,
                                                             std::span<const std::string> locators) {
  records::PageBlobDescriptor page;
  page.page_index = kMaxU32;
  page.variant = filler(kMaxMediaTypeBytes);
  page.media_type = filler(kMaxMediaTypeBytes);
  page.plaintext_size = kMaxU64;
  page.ciphertext_size = kWorstCiphertextSize;
  page.locators.assign(locators.begin(), locators.end());
  records::ChapterManifest manifest;
  manifest.version = 1;
  manifest.publisher_id = publisher_id;
  manifest.comic_id = comic_id;
  manifest.chapter_id = chapter_id;
  manifest.title = filler(kMaxChapterTitleBytes);
  // Every entry is a copy of the same page, so the pages' share of the size grows evenly with
  // `page_entries`. Repeated page indexes do not matter in an object that is only measured.
  manifest.pages.assign(page_entries, page);
  manifest.offer = Bytes32{};
  manifest.sequence = kMaxU64;
  manifest.previous = Bytes32{};
  manifest.issued_at = kMaxU64;
  return detail::unsigned_placeholder(v1::kChapterManifestKind, std::move(manifest));
}

// Here the chapter hashes, sequence and previous hash are the caller's actual values, while the
// texts and the issue time are filled in. Unlike the signing function, it validates nothing.
manifests::SignedComicManifest worst_case_comic_manifest(const Bytes32& publisher_id, const Bytes32& comic_id,
                                                         std::vector<Bytes32> chapter_manifests,
                                                         std::uint64_t sequence, std::optional<Bytes32> previous) {
  records::ComicManifest manifest;
  manifest.version = 1;
  manifest.publisher_id = publisher_id;
  manifest.comic_id = comic_id;
  manifest.title = filler(kMaxComicTitleBytes);
  manifest.summary = filler(kMaxComicSummaryBytes);
  manifest.content_language = "zh-Hans";
  manifest.author_name = filler(kMaxAuthorNameChars);
  manifest.publisher_is_author = false;
  manifest.chapter_manifests = std::move(chapter_manifests);
  manifest.sequence = sequence;
  manifest.previous = previous;
  manifest.issued_at = kMaxU64;
  return detail::unsigned_placeholder(v1::kComicManifestKind, std::move(manifest));
}

// Takes only the number of authorized objects, since each hash adds the same amount to the
// measured size. The entries are identical, which the signing function would refuse as duplicates.
manifests::SignedPublisherManifest worst_case_publisher_manifest(std::size_t authorized_objects) {
  records::PublisherManifest manifest;
  manifest.version = 1;
  manifest.display_name = filler(kMaxDisplayNameBytes);
  // Version 3 onion names have 56 characters before the suffix, so this text is 62 bytes long, as
  // a real one is.
  manifest.author_onion = std::string(56, 'a') + ".onion";
  manifest.sequence = kMaxU64;
  manifest.previous = Bytes32{};
  manifest.issued_at = kMaxU64;
  // Bytes of 24 and more take two bytes each in CBOR: the longest form a real hash can take.
  Bytes32 longest{};
  longest.fill(0xff);
  manifest.authorized_objects.assign(authorized_objects, longest);
  return detail::unsigned_placeholder(v1::kPublisherManifestKind, std::move(manifest));
}

// Selects the stored chapter manifests that any version in the comic's history lists, and fails if
// a listed one is not stored. If two versions list A, B and B, C, and the store holds A, A, B, C,
// D, the result is A, B, C: the second A and the unlisted D are left out. The result keeps the
// order of the store, not that of the comic.
std::expected<std::vector<manifests::SignedChapterManifest>, std::string> check_comic_history_chapters(
    std::span<const manifests::SignedComicManifest> comic_history,
    std::span<const manifests::SignedChapterManifest> stored_chapters) {
  std::set<Bytes32> wanted;
  for (const auto& comic : comic_history) {
    wanted.insert(comic.payload.chapter_manifests.begin(), comic.payload.chapter_manifests.end());
  }
  std::vector<manifests::SignedChapterManifest> kept;
  for (const auto& chapter : stored_chapters) {
    auto hash = records::object_hash(chapter);
    if (!hash) return std::unexpected(hash.error().display());
    // Erasing keeps a second stored copy of a manifest out of the result.
    if (wanted.erase(*hash) != 0) kept.push_back(chapter);
  }
  // Each match was erased above, so whatever is left was listed by some version but never found.
  // An empty history wants nothing and gives an empty result.
  if (!wanted.empty()) return std::unexpected(std::string(kMissingChapterManifest));
  return kept;
}

// Checks that a publisher manifest belongs to the link it was reached by: first the publisher id,
// then the host. The host is compared byte for byte, so a difference in letter case or an added
// port is a mismatch. Callers who accept other spellings must normalize the host first.
std::expected<void, std::string> check_onion_publisher_key(const manifests::SignedPublisherManifest& manifest,
                                                           const Bytes32& link_publisher_id,
                                                           std::string_view onion_host) {
  if (manifest.payload.publisher_id != link_publisher_id) return std::unexpected(std::string(kOnionKeyMismatch));
  if (manifest.payload.author_onion != onion_host) return std::unexpected(std::string(kOnionHostMismatch));
  return {};
}

}  // namespace ruded::author
