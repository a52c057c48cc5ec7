/*
 * Turns the manifests read from disk into verified version chains, and works out where the next
 * version attaches. Both loaders read through manifest_files, sort by sequence and walk the result
 * with links(), carrying the hash of the object just accepted into the test of the next one. The
 * publisher loader verifies objects during that walk, while the comic loader verifies them first,
 * groups them by comic and walks each group afterwards. next_manifest_sequence builds on a full
 * history load, so a broken chain of one comic also blocks a new version of another. No state
 * outlives a call.
 */
#include "native/manifests/manifest_history.hpp"

#include <algorithm>
#include <limits>

#include "native/clock/unix_clock.hpp"
#include "native/identity/authorization.hpp"
#include "native/records/canonical.hpp"

namespace ruded::manifests {

namespace {

// Duplicates end up side by side and are left for links() to reject: sequences 1, 2, 2 put a 2 at
// position 2, where 3 is required.
template <class P>
void sort_by_sequence(std::vector<v1::SignedObject<P>>& objects) {
  std::ranges::stable_sort(objects, {}, [](const v1::SignedObject<P>& o) { return o.payload.sequence; });
}

// The link of position i: sequence i + 1, no previous for the first, the hash of the one
// before for every later one.
bool links(std::size_t i, std::uint64_t sequence, const std::optional<Bytes32>& previous,
           const std::optional<Bytes32>& previous_hash) {
  if (sequence != i + 1) return false;
  if (i == 0) return !previous.has_value();
  // The explicit has_value() matters because two empty optionals compare equal; without it a later
  // object lacking a previous hash would match an unset previous_hash.
  return previous.has_value() && previous == previous_hash;
}

}  // namespace

TextResult<std::vector<SignedPublisherManifest>> load_publisher_manifest_history(const std::filesystem::path& data_dir,
                                                                                const PublisherAuthority& authority) {
  auto objects = read_publisher_manifest_dir(data_dir);
  if (!objects) return objects;
  sort_by_sequence(*objects);
  std::optional<Bytes32> previous_hash;
  for (std::size_t i = 0; i < objects->size(); ++i) {
    const SignedPublisherManifest& object = (*objects)[i];
    // Signature and version come before the content checks, so their more specific texts win over
    // the general history error.
    if (auto signature = object.verify_signature(); !signature) return std::unexpected(signature.error().display());
    if (auto version = identity::check_payload_version(object.payload.version); !version) {
      return std::unexpected(version.error().display());
    }
    auto hash = records::object_hash(object);
    if (!hash) return std::unexpected(hash.error().display());
    const records::PublisherManifest& m = object.payload;
    const bool valid = object.kind == v1::kPublisherManifestKind &&
                       object.signer_public_key == authority.root_public_key &&
                       m.root_public_key == authority.root_public_key && m.publisher_id == authority.publisher_id &&
                       links(i, m.sequence, m.previous, previous_hash);
    if (!valid) return std::unexpected(std::string(kPublisherHistoryInvalid));
    // Set only after the object passed, so position i + 1 is compared with the hash of an accepted
    // object.
    previous_hash = *hash;
  }
  return objects;
}

namespace {

// The checks of a comic manifest directory that has been read: every object on its own in
// file-name order, then each comic's chain.
TextResult<ComicManifestHistory> comic_history_of(std::vector<SignedComicManifest> objects,
                                                  const PublisherAuthority& authority, std::uint64_t now) {
  ComicManifestHistory history;
  for (SignedComicManifest& object : objects) {
    if (auto authorized = identity::verify_authorized(object, authority.root_public_key,
                                                      records::Capability::SignCatalog, authority.delegations,
                                                      authority.revocations, object.payload.issued_at, now,
                                                      /*allow_lapsed_delegation=*/true);
        !authorized) {
      return std::unexpected(authorized.error().display());
    }
    if (auto version = identity::check_payload_version(object.payload.version); !version) {
      return std::unexpected(version.error().display());
    }
    if (object.kind != v1::kComicManifestKind || object.payload.publisher_id != authority.publisher_id) {
      return std::unexpected(std::string(kComicHistoryForeign));
    }
    // Copied out first, because the next statement moves the object that holds it.
    const Bytes32 comic_id = object.payload.comic_id;
    history[comic_id].push_back(std::move(object));
  }
  for (auto& [comic_id, chain] : history) {
    sort_by_sequence(chain);
    std::optional<Bytes32> previous_hash;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const records::ComicManifest& m = chain[i].payload;
      // For sequences 1 and 3, position 1 expects 2 and the whole load fails, other comics
      // included.
      if (!links(i, m.sequence, m.previous, previous_hash)) return std::unexpected(std::string(kComicHistoryInvalid));
      auto hash = records::object_hash(chain[i]);
      if (!hash) return std::unexpected(hash.error().display());
      previous_hash = *hash;
    }
  }
  return history;
}

}  // namespace

TextResult<ComicManifestHistory> load_comic_manifest_history(const std::filesystem::path& data_dir,
                                                            const PublisherAuthority& authority, std::uint64_t now) {
  auto objects = read_comic_manifest_dir(data_dir);
  if (!objects) return std::unexpected(std::move(objects.error()));
  return comic_history_of(std::move(*objects), authority, now);
}

TextResult<ComicManifestHistory> load_comic_manifest_history(const std::filesystem::path& data_dir,
                                                            const PublisherAuthority& authority) {
  // The directory's errors come before the clock's.
  auto objects = read_comic_manifest_dir(data_dir);
  if (!objects) return std::unexpected(std::move(objects.error()));
  auto now = clock::current_unix_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  return comic_history_of(std::move(*objects), authority, *now);
}

namespace {

// Refusing the largest value keeps the + 1 from wrapping to 0, which links() does not accept.
// Otherwise a last sequence of 7 gives 8, with the hash of that last object as previous. The
// exhausted text comes from the caller, since both manifest kinds share this code.
template <class SignedManifest>
TextResult<ManifestLink> link_after(const SignedManifest& last, std::string_view exhausted) {
  if (last.payload.sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(std::string(exhausted));
  }
  auto hash = records::object_hash(last);
  if (!hash) return std::unexpected(hash.error().display());
  return ManifestLink{last.payload.sequence + 1, *hash};
}

}  // namespace

TextResult<ManifestLink> next_manifest_link(const SignedComicManifest& last, std::string_view exhausted) {
  return link_after(last, exhausted);
}

TextResult<ManifestLink> next_manifest_link(const SignedPublisherManifest& last, std::string_view exhausted) {
  return link_after(last, exhausted);
}

TextResult<ComicManifestHead> next_manifest_sequence(const std::filesystem::path& data_dir,
                                                     const PublisherAuthority& authority, const Bytes32& comic_id,
                                                     std::uint64_t now) {
  auto history = load_comic_manifest_history(data_dir, authority, now);
  if (!history) return std::unexpected(std::move(history.error()));
  const auto found = history->find(comic_id);
  if (found == history->end()) return ComicManifestHead{};
  // The loader never creates an entry without a manifest.
  const SignedComicManifest& last = found->second.back();
  auto link = next_manifest_link(last, kComicSequenceExhausted);
  if (!link) return std::unexpected(std::move(link.error()));
  // The chapter list is copied out of the local history, which ends with this call.
  return ComicManifestHead{link->sequence, link->previous, last.payload.chapter_manifests};
}

// The clock is read before any file here, so a clock error hides a directory error, the reverse of
// the load_comic_manifest_history overload without now. The one value then serves for the whole
// load.
TextResult<ComicManifestHead> next_manifest_sequence(const std::filesystem::path& data_dir,
                                                     const PublisherAuthority& authority, const Bytes32& comic_id) {
  auto now = clock::current_unix_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  return next_manifest_sequence(data_dir, authority, comic_id, *now);
}

}  // namespace ruded::manifests
