/*
 * Carries a published chapter from its signed manifest to registered content. A job checks the
 * generation and the run, verifies the manifest without holding a lock, and only then takes
 * registration_lock to make room and register. The caller's generation goes along into each step
 * that changes state, so a job from an ended run can be told apart. Failures become recorded
 * skips, keyed so that a later success can clear them.
 */
#include "app/data_plane/manifest_registration.hpp"

#include <optional>
#include <utility>

#include "app/data_plane/content_registration.hpp"
#include "app/data_plane/running_data_plane.hpp"
#include "native/crypto/sha256.hpp"
#include "native/records/canonical.hpp"
#include "native/v1/content_identity.hpp"

namespace ruded::app {

namespace {

std::optional<Bytes32> manifest_hash(const manifests::SignedChapterManifest& manifest) {
  auto bytes = records::to_canonical_cbor(manifest);
  if (!bytes) return std::nullopt;
  return crypto::sha256(*bytes);
}

// Needs no valid signature, so a manifest that fails verification still gets a key for its skip
// text.
Bytes32 registration_key(const manifests::SignedChapterManifest& manifest) {
  if (auto root = manifest_content_root(manifest)) return *root;
  return manifest_hash(manifest).value_or(Bytes32{});
}

// The answer can be out of date as soon as the lock is released. It only spares a stopped data
// plane the verification work.
async::awaitable<bool> is_running(const DataPlaneState& state) {
  auto running = co_await state.running->lock();
  co_return static_cast<bool>(*running);
}

// Holds copies, because the entry in registered_content may change or disappear once
// oldest_prefetched releases the lock.
struct Victim {
  Bytes32 root{};
  std::vector<Bytes32> blob_ids;
};

// The prefetched registration to give up first: the smallest sequence, then the smaller root.
async::awaitable<std::optional<Victim>> oldest_prefetched(const DataPlaneState& state, const Bytes32& keep) {
  auto content = co_await state.registered_content->lock();
  const std::pair<const Bytes32, ContentRegistration>* best = nullptr;
  // With sequences 5, 3 and 3 under roots A, B and C in ascending order, B replaces A and C does
  // not replace B. The content being registered and entries that are not prefetched are passed
  // over. The pointer into the map is valid only while the lock is held.
  for (const auto& entry : *content) {
    if (entry.first == keep || !entry.second.prefetched) continue;
    // Ascending roots: only a strictly smaller sequence replaces the choice.
    if (!best || entry.second.sequence < best->second.sequence) best = &entry;
  }
  if (!best) co_return std::nullopt;
  co_return Victim{best->first, best->second.blob_ids};
}

// Steps from the room check through the registration, under registration_lock.
async::awaitable<std::expected<bool, std::string>> make_room_and_register(const DataPlaneState& state,
                                                                          const ManifestContent& content,
                                                                          std::uint64_t generation) {
  // Each round gives up one prefetched root and asks again, since one removal need not be enough.
  for (;;) {
    const auto room = co_await check_registration_room(state, generation, content.content_root);
    // Two levels of answer: an empty one ends the job quietly with false, while a contained false
    // means there is no room yet and a victim is needed.
    if (!room) co_return false;
    if (*room) break;
    const auto victim = co_await oldest_prefetched(state, content.content_root);
    // Without a candidate the registration meets its own limit.
    if (!victim) break;
    auto removed = co_await unregister_content_root(victim->root, victim->blob_ids, generation, state);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    // A candidate that was not registered makes no room; trying it again would never end.
    if (!*removed) break;
  }
  co_return co_await register_content_blobs(content.content_root, content.descriptors, generation, state, false);
}

}  // namespace

Result<Bytes32> manifest_content_root(const manifests::SignedChapterManifest& manifest) {
  std::vector<Bytes32> blob_ids;
  blob_ids.reserve(manifest.payload.pages.size());
  for (const auto& page : manifest.payload.pages) blob_ids.push_back(page.blob_id);
  return v1::content_id(manifest.payload.chapter_id, blob_ids);
}

std::expected<ManifestContent, std::string> manifest_content_descriptors(
    const manifests::SignedChapterManifest& manifest) {
  // The signature is checked first, so neither the root nor a descriptor is computed here from a
  // payload that fails it.
  if (auto valid = manifest.verify_signature(); !valid) return std::unexpected(valid.error().display());
  if (manifest.kind != v1::kChapterManifestKind) return std::unexpected(std::string(kManifestKindInvalid));
  auto root = manifest_content_root(manifest);
  if (!root) return std::unexpected(root.error().display());
  ManifestContent content;
  content.content_root = *root;
  content.descriptors.reserve(manifest.payload.pages.size());
  for (const auto& page : manifest.payload.pages) {
    auto descriptor = data_plane::page_blob_descriptor(*root, page);
    if (!descriptor) return std::unexpected(descriptor.error().display());
    content.descriptors.push_back(std::move(*descriptor));
  }
  return content;
}

async::awaitable<void> register_data_plane_manifests(const DataPlaneState& state,
                                                     const manifests::SignedChapterManifest& manifest,
                                                     std::uint64_t generation) {
  if (state.generation->load() != generation) co_return;
  if (!co_await is_running(state)) co_return;
  const Bytes32 key = registration_key(manifest);
  auto content = manifest_content_descriptors(manifest);
  if (!content) {
    co_await record_registration_skip(std::string(kManifestVerificationSkipped) + content.error(), state, generation,
                                      key);
    co_return;
  }
  // Verification takes time, and the run may have been replaced meanwhile; this saves such a job
  // the wait for registration_lock.
  if (state.generation->load() != generation) co_return;
  std::expected<bool, std::string> outcome;
  {
    // The block ends before a skip is recorded or cleared, so registration_lock covers only the
    // room check, the removals and the registration.
    auto serialised = co_await state.registration_lock->lock();
    outcome = co_await make_room_and_register(state, *content, generation);
  }
  if (!outcome) {
    co_await record_registration_skip(std::string(kDataPlaneRegistrationSkipped) + outcome.error(), state, generation,
                                      content->content_root);
    co_return;
  }
  // False comes without an error text, so no skip is recorded.
  if (!*outcome) co_return;
  // The entry under the content root was cleared by the registration itself.
  if (const auto hash = manifest_hash(manifest)) co_await clear_registration_skip(state, generation, *hash);
}

// State and manifest are taken by value so that the coroutine owns them: a detached task outlives
// its starter, and the call inside only borrows them by reference.
async::awaitable<void> run_manifest_registration(DataPlaneState state, manifests::SignedChapterManifest manifest,
                                                 std::uint64_t generation) {
  co_await register_data_plane_manifests(state, manifest, generation);
}

namespace {

// Adapts a job to the coroutine above. The method has the same name as the free function and hides
// it inside the class; it gets there through run_manifest_registration.
class ManifestRegistration final : public DataPlaneRegistration {
 public:
  async::awaitable<void> register_data_plane_manifests(DataPlaneRegistrationJob job) override {
    co_await run_manifest_registration(std::move(job.state), std::move(job.manifest), job.generation);
  }
};

}  // namespace

std::shared_ptr<DataPlaneRegistration> manifest_registration() {
  // Created once, on the first call, and shared by later callers; the object has no fields, so
  // concurrent jobs share nothing through it.
  static const auto registration = std::make_shared<ManifestRegistration>();
  return registration;
}

}  // namespace ruded::app
