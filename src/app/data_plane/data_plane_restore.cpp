/*
 * Brings stored content back into a running data plane: first the pending holder evidence, then
 * the stored manifests, then the prefetched cache content. restore_data_plane holds the storage
 * locks and runs these phases in turn, each on the run named by the job's generation. The
 * directory and evidence readers are synchronous and hand back values or failure texts; the
 * coroutines call them through run_blocking_io and turn the texts into registration messages. The
 * manifests are read twice, once to be registered and once more to work out which blobs the cache
 * phase has to regard as known.
 */
#include "app/data_plane/data_plane_restore.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "app/data_plane/content_registration.hpp"
#include "app/data_plane/manifest_registration.hpp"
#include "app/data_plane/prefetch_cache_file.hpp"
#include "app/data_plane/provider_evidence.hpp"
#include "app/data_plane/state_files.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/prefetch_cache_index.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/optional_file.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

// The key for failures that belong to no single root or manifest. Only the latest text per key is
// kept, so a later failure of this sort replaces an earlier one.
constexpr Bytes32 kZeroKey{};
constexpr std::string_view kEvidenceSkipped = "Prefetch evidence restoration skipped: ";
constexpr std::string_view kManifestSkipped = "Data-plane manifest load skipped: ";
constexpr std::string_view kCacheSkipped = "Prefetch cache restoration skipped: ";
constexpr std::string_view kCacheRegistrationSkipped = "Prefetch cache registration skipped: ";
constexpr std::string_view kRestartedBeforeSharing =
    "The data plane restarted before the prefetched content could be shared.";
// This text gets the cache prefix in front as well, so a page sees "Prefetch cache registration
// skipped: Prefetched content was downloaded, but provider registration failed: <cause>".
constexpr std::string_view kPrefetchRegistrationFailed =
    "Prefetched content was downloaded, but provider registration failed: ";

std::string error_text(const std::error_code& error) { return NativeError::from_error_code(error).display(); }

// A chapter manifest file name: valid UTF-8, longer than ".cbor" and ending in it.
std::optional<std::string> manifest_entry_name(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().native();
  if (!text::is_valid_utf8(name) || name.size() <= manifests::kManifestFileSuffix.size() ||
      !name.ends_with(manifests::kManifestFileSuffix)) {
    return std::nullopt;
  }
  return name;
}

// The name must have passed manifest_entry_name, otherwise the subtraction could wrap below zero.
// For "ab12.cbor" it is 9 - 5 = 4, which leaves "ab12".
std::string stem_of(const std::string& name) { return name.substr(0, name.size() - manifests::kManifestFileSuffix.size()); }

async::awaitable<void> record_skip(DataPlaneState& state, std::uint64_t generation, const Bytes32& key,
                                   std::string message) {
  co_await record_registration_skip(std::move(message), state, generation, key);
}

// ---- Phase 1: the pending prefetch evidence ----

async::awaitable<void> apply_prefetch_evidence(const DataPlaneRestoreJob& job) {
  // The job is const but record_skip wants a mutable state, hence the copy. Locks and generation
  // are reached through pointers, so the copy still acts on the same run.
  DataPlaneState state = job.state;
  auto now = clock::current_unix_seconds();
  if (!now) {
    co_await record_skip(state, job.generation, kZeroKey, std::string(kEvidenceSkipped) + now.error());
    co_return;
  }
  const fs::path directory = job.data_directory;
  const std::uint64_t clock_now = *now;
  auto evidence = co_await files::run_blocking_io([&]() { return read_prefetch_evidence_file(directory, clock_now); });
  if (!evidence) {
    co_await record_skip(state, job.generation, kZeroKey, std::string(kEvidenceSkipped) + evidence.error());
    co_return;
  }
  for (const auto& [root, observations] : *evidence) {
    // Taken anew for each root and released at the end of each round, so other users of
    // operation_lock can get in between two roots. That is why the run is checked again every
    // time.
    auto operation = co_await state.operation_lock->lock();
    std::optional<data_plane::ProviderState> provider_state;
    {
      auto running = co_await state.running->lock();
      // An empty `running` means stopped, another generation means restarted: a job of generation
      // 4 that finds 5 ends here without a message.
      if (!*running || state.generation->load() != job.generation) co_return;
      provider_state = (*running)->provider_state;
    }
    const std::uint64_t observed_now = data_plane::unix_seconds_or_zero();
    for (const auto& [endpoint, observed_at] : observations) {
      auto recorded = co_await record_holder_observation(*provider_state, root, endpoint, observed_at, observed_now);
      if (!recorded) {
        // The routines of content_registration.hpp take operation_lock themselves, so it has to be
        // released before the failure is recorded.
        operation.unlock();
        co_await record_skip(state, job.generation, kZeroKey,
                             std::string(kEvidenceSkipped) + recorded.error().display());
        co_return;
      }
    }
    if (state.generation->load() != job.generation) co_return;
  }
}

// ---- Phase 3: the prefetch cache ----

// The known blob set: every blob of a stored manifest or a pending remote purchase.
std::expected<std::set<Bytes32>, std::string> known_blobs(const fs::path& directory) {
  using Failed = std::unexpected<std::string>;
  std::set<Bytes32> known;
  const DataPlaneManifests loaded = load_data_plane_manifests(directory);
  // A single unreadable manifest fails the whole set. With its blobs left out, the cache step
  // would treat content that a manifest still names as unknown.
  if (!loaded.skipped.empty()) return Failed(loaded.skipped.front().message);
  const auto add = [&](const manifests::SignedChapterManifest& manifest) -> std::expected<void, std::string> {
    auto content = manifest_content_descriptors(manifest);
    if (!content) return Failed(std::move(content.error()));
    for (const auto& descriptor : content->descriptors) known.insert(descriptor.blob_id);
    return {};
  };
  for (const auto& manifest : loaded.manifests) {
    if (auto added = add(manifest); !added) return Failed(std::move(added.error()));
  }
  auto pending = read_pending_remote_purchases(directory);
  if (!pending) return Failed(std::move(pending.error()));
  for (const auto& manifest : *pending) {
    // read_pending_remote_purchases compares only the hash with the file name, so the signature is
    // checked here before the blobs count as known.
    if (auto signed_ok = manifest.verify_signature(); !signed_ok) return Failed(signed_ok.error().display());
    if (auto added = add(manifest); !added) return Failed(std::move(added.error()));
  }
  return known;
}

// A root's place in the registration order: the latest access among the prefetched entries
// that name it, so the least recently used content is registered first.
std::uint64_t last_access_of(const records::CacheIndex& index, const Bytes32& root) {
  std::uint64_t latest = 0;
  for (const auto& [blob, entry] : index.entries) {
    // Entries that are not prefetched do not count. If prefetched entries accessed at 100 and 250
    // name the root and an ordinary one at 900 does too, the result is 250; with no match it stays
    // 0.
    if (!entry.hints.prefetched) continue;
    if (entry.content_root == root || entry.additional_content_roots.contains(root)) {
      latest = std::max(latest, entry.last_accessed_at);
    }
  }
  return latest;
}

// One prefetched root: room made by giving up other prefetched content, then registered.
// Its failure text, or nothing.
async::awaitable<std::optional<std::string>> register_prefetched_root(
    DataPlaneState& state, std::uint64_t generation, const Bytes32& root,
    std::vector<records::ContentDescriptor> descriptors, const std::vector<data_plane::EvictionCandidate>& candidates) {
  // Held from the first room check to the end of the registration, so no other holder of this lock
  // can take the room that was just made.
  auto registration = co_await state.registration_lock->lock();
  // Room is checked before each removal, so no more content is given up than needed. Without
  // candidates the loop is passed over and the registration is tried directly.
  for (const auto& candidate : candidates) {
    auto room = co_await check_registration_room(state, generation, root);
    if (!room) co_return std::string(kRestartedBeforeSharing);
    if (*room) break;
    bool published = false;
    {
      auto content = co_await state.registered_content->lock();
      auto held = content->find(candidate.content_root);
      // Published content is never given up for prefetched content. A root without an entry counts
      // as not published and goes on to the withdrawal, which changes nothing if the root is not
      // registered.
      published = held != content->end() && !held->second.prefetched;
    }
    if (published) continue;
    auto removed = co_await unregister_content_root(candidate.content_root, candidate.blob_ids, generation, state);
    // Only an error ends the attempt. A plain false means that nothing was withdrawn, and the next
    // candidate is tried.
    if (!removed) co_return std::move(removed.error());
  }
  // Also reached when all candidates are used up and no room was confirmed; the registration then
  // applies its own limit on roots and reports the failure.
  auto registered = co_await register_content_blobs(root, std::move(descriptors), generation, state, true);
  if (!registered) co_return std::string(kPrefetchRegistrationFailed) + registered.error();
  if (!*registered) co_return std::string(kRestartedBeforeSharing);
  co_return std::nullopt;
}

async::awaitable<void> restore_prefetch_cache(const DataPlaneRestoreJob& job) {
  DataPlaneState state = job.state;
  const auto cache_failure = [&](std::string text) -> async::awaitable<void> {
    co_await record_skip(state, job.generation, kZeroKey, std::string(kCacheSkipped) + text);
  };
  auto now = clock::current_unix_seconds();
  if (!now) co_return co_await cache_failure(now.error());
  const fs::path directory = job.data_directory;
  const fs::path blobs = directory / "blobs";
  // Has to succeed before the index is reconciled, because the known set goes into that step; on
  // failure the phase ends with the cache index not yet saved.
  auto known = co_await files::run_blocking_io([&]() { return known_blobs(directory); });
  if (!known) co_return co_await cache_failure(std::move(known.error()));
  // Everything below works from the index returned by this call, so the order, descriptors and
  // candidates all describe the same reconciled state.
  auto index = co_await save_prefetch_cache_index(directory, *now, job.cache_budget, blobs, *known);
  if (!index) co_return co_await cache_failure(std::move(index.error()));
  auto prefetched = data_plane::prefetched_content(*index);
  if (!prefetched) co_return co_await cache_failure(std::move(prefetched.error()));

  std::vector<std::pair<std::uint64_t, Bytes32>> order;
  for (const auto& [root, descriptors] : *prefetched) order.emplace_back(last_access_of(*index, root), root);
  // Pairs sort by access time first and by root on a tie: roots last used at 300 and 100 are
  // registered as 100, then 300. When room is short, a later and more recently used root can thus
  // displace an earlier one.
  std::ranges::sort(order);
  for (const auto& [access, root] : order) {
    // The index is not read again between roots, so a root already given up may be listed once
    // more; its withdrawal then answers false and does no harm. A failure here ends the phase,
    // while a failed registration costs only its own root.
    auto candidates = data_plane::prefetch_eviction_candidates(*index, root, *known);
    if (!candidates) co_return co_await cache_failure(std::move(candidates.error()));
    auto failed = co_await register_prefetched_root(state, job.generation, root, prefetched->at(root), *candidates);
    if (failed) {
      co_await record_skip(state, job.generation, root, std::string(kCacheRegistrationSkipped) + *failed);
    } else {
      // A success removes the message an earlier failed attempt may have left under this root.
      co_await clear_registration_skip(state, job.generation, root);
    }
  }
}

}  // namespace

// A bad file does not stop the scan: it becomes an entry in `skipped`, and the manifests that did
// load are still returned.
DataPlaneManifests scan_manifest_directory(const fs::path& data_directory, std::string_view name) {
  DataPlaneManifests found;
  const std::string directory(name);
  std::error_code error;
  fs::directory_iterator entries(data_directory / directory, error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory) {
      found.skipped.push_back({std::nullopt, directory + ": cannot enumerate manifests: " + error_text(error)});
    }
    return found;
  }
  // A failed increment turns the iterator into the end iterator, so the loop usually ends by its
  // own condition and `error` is looked at after it.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    auto file = manifest_entry_name(*entries);
    if (!file) continue;
    const std::string stem = stem_of(*file);
    auto loaded = manifests::load_chapter_manifest(data_directory, directory, stem);
    if (loaded) {
      found.manifests.push_back(std::move(*loaded));
      continue;
    }
    std::optional<Bytes32> hash;
    // A stem that is no 32-byte hex hash leaves `hash` empty, and restore_data_plane then files
    // the message under kZeroKey.
    if (auto parsed = encoding::parse_hex32(stem, "data-plane manifest hash")) hash = *parsed;
    found.skipped.push_back({hash, directory + "/" + *file + ": " + loaded.error()});
  }
  // A directory that vanishes during the scan is no failure; what was collected up to then is
  // kept.
  if (error && error != std::errc::no_such_file_or_directory) {
    found.skipped.push_back({std::nullopt, directory + ": cannot read manifest entry: " + error_text(error)});
  }
  return found;
}

DataPlaneManifests load_data_plane_manifests(const fs::path& data_directory) {
  DataPlaneManifests all = scan_manifest_directory(data_directory, manifests::kChapterManifestDir);
  DataPlaneManifests remote = scan_manifest_directory(data_directory, manifests::kRemoteChapterManifestDir);
  std::ranges::move(remote.manifests, std::back_inserter(all.manifests));
  std::ranges::move(remote.skipped, std::back_inserter(all.skipped));
  // Copies are recognised by the SHA-256 of their canonical bytes, not by file name. The first one
  // stays, so A, B in "manifests" and B, C in "remote-manifests" give A, B, C, with B from
  // "manifests". The skipped entries are not merged.
  std::set<Bytes32> seen;
  std::vector<manifests::SignedChapterManifest> unique;
  for (auto& manifest : all.manifests) {
    auto bytes = records::to_canonical_cbor(manifest);
    if (!bytes) continue;
    if (seen.insert(crypto::sha256(*bytes)).second) unique.push_back(std::move(manifest));
  }
  all.manifests = std::move(unique);
  return all;
}

std::expected<std::vector<manifests::SignedChapterManifest>, std::string> read_pending_remote_purchases(
    const fs::path& data_directory) {
  using Failed = std::unexpected<std::string>;
  const fs::path directory = data_directory / kPendingRemotePurchasesDir;
  auto exists = files::path_exists(directory);
  if (!exists) return Failed(exists.error().display());
  if (!*exists) return std::vector<manifests::SignedChapterManifest>{};
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return Failed(error_text(error));
  // Directory iteration has no defined order; the map keyed by file name gives the ascending order
  // that is promised to callers.
  std::map<std::string, manifests::SignedChapterManifest> by_name;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    auto file = manifest_entry_name(*entries);
    if (!file) continue;
    auto bytes = files::read_existing_file(files::system_file_ops(), entries->path());
    // Unlike scan_manifest_directory, this reader gives up at the first bad file, so a caller
    // never takes a partial list for the full one.
    if (!bytes) return Failed(bytes.error().display());
    auto manifest = records::from_canonical_cbor<manifests::SignedChapterManifest>(*bytes);
    if (!manifest) return Failed(manifest.error().display());
    auto canonical = records::to_canonical_cbor(*manifest);
    // The manifest is encoded again and hashed, so the name has to match the canonical form of the
    // content. A valid manifest under another name is refused too.
    if (!canonical || encoding::hex_encode(crypto::sha256(*canonical)) != stem_of(*file)) {
      return Failed("Invalid object hash in " + std::string(kPendingRemotePurchasesDir) + "/" + *file + ".");
    }
    by_name.emplace(*file, std::move(*manifest));
  }
  if (error) return Failed(error_text(error));
  std::vector<manifests::SignedChapterManifest> sorted;
  for (auto& [file, manifest] : by_name) sorted.push_back(std::move(manifest));
  return sorted;
}

std::expected<records::HolderObservations, std::string> read_prefetch_evidence_file(const fs::path& data_directory,
                                                                                    std::uint64_t now) {
  const fs::path path = data_directory / kPrefetchEvidenceFile;
  auto exists = files::path_exists(path);
  if (!exists) return std::unexpected(exists.error().display());
  if (!*exists) return records::HolderObservations{};
  files::FileOps& ops = files::system_file_ops();
  // Gathers every failure of reading, decoding and validating in one result, so the discard below
  // is written once. The existence check stays outside: its failure does not lead to a deletion.
  auto read = [&]() -> std::expected<records::HolderObservations, std::string> {
    auto file = read_state_file_within_limit(ops, path);
    if (!file) return std::unexpected(file.error().display());
    if (file->oversized) return std::unexpected(std::string(kEvidenceTooLarge));
    // No bytes without an error reads as no evidence, the same as a file that was absent from the
    // start.
    if (!file->bytes) return records::HolderObservations{};
    auto evidence = read_pending_prefetch_evidence(*file->bytes);
    if (!evidence) return std::unexpected(evidence.error().display());
    return validate_pending_prefetch_evidence(*evidence, now);
  };
  auto evidence = read();
  if (evidence) return evidence;
  // An unusable file is discarded; only a failed discard is worth a word.
  if (auto removed = files::remove_if_present(ops, path); !removed) {
    return std::unexpected(evidence.error() + "; unable to discard invalid pending prefetch evidence: " +
                           removed.error().display());
  }
  return records::HolderObservations{};
}

async::awaitable<void> restore_data_plane(DataPlaneRestoreJob job) {
  // Any code that takes more than one of these locks needs the same order (publication, prefetch,
  // purchase), or two tasks could wait for each other forever.
  auto publication = co_await job.storage_locks.publication_lock->lock();
  auto prefetch = co_await job.storage_locks.prefetch_lock->lock();
  auto purchase = co_await job.storage_locks.purchase_lock->lock();
  DataPlaneState state = job.state;

  co_await apply_prefetch_evidence(job);

  const fs::path directory = job.data_directory;
  // Problems with single manifests arrive in `skipped`, not as an error, so the good manifests are
  // registered even when others failed to load.
  auto loaded = co_await files::run_blocking_io(
      [&]() -> std::expected<DataPlaneManifests, std::string> { return load_data_plane_manifests(directory); });
  if (loaded) {
    for (auto& skip : loaded->skipped) {
      // Skips with a hash keep a message each; those without one share kZeroKey, where the last
      // replaces the others.
      co_await record_skip(state, job.generation, skip.manifest_hash.value_or(kZeroKey),
                           std::string(kManifestSkipped) + skip.message);
    }
    for (const auto& manifest : loaded->manifests) {
      co_await register_data_plane_manifests(state, manifest, job.generation);
    }
  }

  // Comes after the manifests, so prefetched roots compete only for the room these have left.
  co_await restore_prefetch_cache(job);
  // The storage locks go last to first.
  purchase.unlock();
  prefetch.unlock();
  publication.unlock();
}

}  // namespace ruded::app
