/*
 * Adds content roots with their blobs to the current run and takes them out again. A registration
 * copies the run's handles, loads and verifies the blobs without holding the running lock, commits
 * them, records the own endpoint as holder, queues the announcement and saves the evidence. The
 * run can be replaced at any suspension between these steps, so later ones compare the generation
 * again; a run that is no longer current gives false or nullopt, not an error. Locks are nested in
 * a fixed order: operation_lock before running or registered_roots, and registered_roots before
 * authorized_blobs.
 */
#include "app/data_plane/content_registration.hpp"

#include <utility>

#include "app/data_plane/diagnostic_line.hpp"
#include "app/data_plane/provider_evidence.hpp"
#include "app/data_plane/running_data_plane.hpp"
#include "native/data_plane/provider_records.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/request_handler.hpp"

namespace ruded::app {

namespace {

// Called under the running lock; with these handles the caller can release it before the slow blob
// loading.
RegistrationHandles handles_of(const RunningDataPlane& running) {
  RegistrationHandles handles;
  handles.server = running.server;
  handles.provider_state = running.provider_state;
  handles.registered_roots = running.registered_roots;
  handles.registration_canceled = running.registration_canceled;
  return handles;
}

// The run of `generation`, when it is still the one in `running`.
async::awaitable<std::optional<RegistrationHandles>> current_run(const DataPlaneState& state,
                                                                 std::uint64_t generation) {
  auto running = co_await state.running->lock();
  if (!*running || state.generation->load() != generation) co_return std::nullopt;
  co_return handles_of(**running);
}

// A root already present needs no new place, so registering it again succeeds even when the set is
// full.
bool has_room(const std::set<Bytes32>& roots, const Bytes32& content_root) {
  return roots.contains(content_root) || roots.size() < data_plane::kMaxContentRoots;
}

Result<void> check_room(const std::set<Bytes32>& roots, const Bytes32& content_root) {
  if (has_room(roots, content_root)) return {};
  return fail_protocol("data-plane supports at most " + std::to_string(data_plane::kMaxContentRoots) +
                       " content roots");
}

std::string text_of(const NativeError& error) { return error.display(); }

// Steps 2 to 8: checks, loads and verifies every blob, then commits under registered_roots.
async::awaitable<Result<void>> load_and_commit(const RegistrationHandles& run, const Bytes32& content_root,
                                               const std::vector<data_plane::ContentDescriptor>& descriptors) {
  if (auto ok = data_plane::check_content_root(content_root); !ok) co_return ok;
  if (descriptors.empty()) co_return fail_protocol("content registration requires at least one blob");
  if (auto ok = ensure_registration_not_canceled(run); !ok) co_return ok;
  {
    // An early refusal that saves loading blobs for a full run. The scope releases the lock, so
    // this reserves no place.
    auto roots = co_await run.registered_roots->lock();
    if (auto ok = check_room(*roots, content_root); !ok) co_return ok;
  }
  for (const auto& descriptor : descriptors) {
    // Tested before every blob, so a cancelled run stops between loads instead of working through
    // the whole list.
    if (auto ok = ensure_registration_not_canceled(run); !ok) co_return ok;
    if (auto ok = data_plane::validate_descriptor(descriptor); !ok) co_return ok;
    if (descriptor.content_root != content_root) {
      co_return fail_protocol("content descriptor root does not match registration root");
    }
    auto bytes = co_await data_plane::load_verified_blob(run.server, descriptor.blob_id, descriptor.size_bytes);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (auto ok = data_plane::verify_descriptor_bytes(descriptor, **bytes); !ok) co_return ok;
  }
  if (auto ok = ensure_registration_not_canceled(run); !ok) co_return ok;
  // Held until the return. Nothing has been authorized so far, so a blob that fails above leaves
  // the run's tables as they were.
  auto roots = co_await run.registered_roots->lock();
  // Another registration may have taken the last place while the blobs loaded.
  if (auto ok = check_room(*roots, content_root); !ok) co_return ok;
  // Ids are added to those already authorized for the root, so registering it again with other
  // blobs keeps the earlier ones.
  for (const auto& descriptor : descriptors) {
    auto authorized = co_await run.server.authorized_blobs->lock();
    (*authorized)[content_root].insert(descriptor.blob_id);
  }
  roots->insert(content_root);
  co_return Result<void>{};
}

async::awaitable<void> keep_registration(const DataPlaneState& state, std::uint64_t generation,
                                         const Bytes32& content_root,
                                         const std::vector<data_plane::ContentDescriptor>& descriptors,
                                         bool prefetched) {
  if (state.generation->load() != generation) co_return;
  auto content = co_await state.registered_content->lock();
  // Waiting for the lock may have suspended this coroutine, so the generation seen above may be
  // out of date.
  if (state.generation->load() != generation) co_return;
  ContentRegistration entry;
  entry.sequence = state.registration_sequence->fetch_add(1);
  entry.prefetched = prefetched;
  for (const auto& descriptor : descriptors) entry.blob_ids.push_back(descriptor.blob_id);
  // An existing entry is replaced whole, with its blob list and sequence, not merged.
  auto it = content->find(content_root);
  if (it == content->end()) {
    content->emplace(content_root, std::move(entry));
  } else if (it->second.prefetched || !prefetched) {
    // Published content is never replaced by prefetched content.
    it->second = std::move(entry);
  }
}

}  // namespace

// The flag belongs to the run and is read through the handles, so a cancel that comes after they
// were taken still reaches a registration that is loading blobs.
Result<void> ensure_registration_not_canceled(const RegistrationHandles& handles) {
  if (handles.registration_canceled->load()) {
    return std::unexpected(NativeError::network(std::string(kRegistrationCanceled)));
  }
  return {};
}

async::awaitable<std::expected<bool, std::string>> register_content_blobs(
    Bytes32 content_root, std::vector<data_plane::ContentDescriptor> descriptors, std::uint64_t generation,
    const DataPlaneState& state, std::optional<bool> prefetched) {
  auto run = co_await current_run(state, generation);
  if (!run) co_return false;
  if (auto committed = co_await load_and_commit(*run, content_root, descriptors); !committed) {
    co_return std::unexpected(text_of(committed.error()));
  }
  const std::uint64_t now = data_plane::unix_seconds_or_zero();
  if (auto observed = co_await record_holder_observation(run->provider_state, content_root,
                                                         run->provider_state.endpoint_id, now, now);
      !observed) {
    co_return std::unexpected(text_of(observed.error()));
  }
  {
    // Held across the check and the queueing, so the announcement goes to the run that was
    // checked.
    auto running = co_await state.running->lock();
    // The same run: its registered_roots is the very set this registration committed to.
    if (!*running || state.generation->load() != generation || (*running)->registered_roots != run->registered_roots) {
      co_return false;
    }
    queue_mainline_announcement(**running, content_root);
  }
  // This tests whether the optional is set, not its value: false is kept as published content,
  // while nullopt keeps no entry.
  if (prefetched) co_await keep_registration(state, generation, content_root, descriptors, *prefetched);
  std::expected<bool, std::string> saved;
  {
    // Both callers of save_provider_evidence here hold operation_lock during the save, so a save
    // can't overlap an unregistration.
    auto operation = co_await state.operation_lock->lock();
    saved = co_await save_provider_evidence(generation, state);
  }
  if (!saved || !*saved) co_return saved;
  co_await clear_registration_skip(state, generation, content_root);
  co_return true;
}

async::awaitable<void> record_registration_skip(std::string message, const DataPlaneState& state,
                                                std::uint64_t generation, Bytes32 key) {
  auto running = co_await state.running->lock();
  if (!*running || state.generation->load() != generation) co_return;
  auto errors = co_await state.registration_errors->lock();
  auto it = errors->find(key);
  // A retry that fails for the same reason prints nothing; a different message is printed and
  // replaces the old one.
  if (it != errors->end() && it->second == message) co_return;
  write_diagnostic_line(std::string(kRegistrationSkippedLine) + message);
  (*errors)[key] = std::move(message);
}

async::awaitable<void> clear_registration_skip(const DataPlaneState& state, std::uint64_t generation, Bytes32 key) {
  auto running = co_await state.running->lock();
  if (!*running || state.generation->load() != generation) co_return;
  auto errors = co_await state.registration_errors->lock();
  errors->erase(key);
}

// nullopt means the run is gone, false that it is full. The answer can be outdated once the lock
// is released, so load_and_commit checks again before it commits.
async::awaitable<std::optional<bool>> check_registration_room(const DataPlaneState& state, std::uint64_t generation,
                                                              Bytes32 content_root) {
  auto run = co_await current_run(state, generation);
  if (!run) co_return std::nullopt;
  auto roots = co_await run->registered_roots->lock();
  co_return has_room(*roots, content_root);
}

async::awaitable<std::expected<bool, std::string>> unregister_content_root(Bytes32 content_root,
                                                                           std::vector<Bytes32> blob_ids,
                                                                           std::uint64_t generation,
                                                                           const DataPlaneState& state) {
  auto operation = co_await state.operation_lock->lock();
  auto run = co_await current_run(state, generation);
  if (!run) co_return false;
  {
    auto roots = co_await run->registered_roots->lock();
    // Here false means the root wasn't registered; nothing is changed or saved.
    if (!roots->contains(content_root)) co_return false;
    for (const Bytes32& blob_id : blob_ids) {
      auto authorized = co_await run->server.authorized_blobs->lock();
      auto it = authorized->find(content_root);
      // Once the last id is erased the root's entry goes too, so any ids left in the list find
      // nothing and are passed over.
      if (it == authorized->end()) continue;
      it->second.erase(blob_id);
      if (it->second.empty()) authorized->erase(it);
    }
    roots->erase(content_root);
    const Bytes32 own = run->provider_state.endpoint_id;
    {
      // The scope ends this lock before provider_store is locked again below; with the first guard
      // still held, the second lock would wait on it.
      auto store = co_await run->provider_state.provider_store->lock();
      (void)data_plane::remove_verified_holder(*store, content_root, own);
    }
    auto store = co_await run->provider_state.provider_store->lock();
    (void)data_plane::remove_provider_record(*store, content_root, own);
  }
  {
    auto content = co_await state.registered_content->lock();
    content->erase(content_root);
  }
  co_await clear_registration_skip(state, generation, content_root);
  auto saved = co_await save_provider_evidence(generation, state);
  // Only an error is passed on. If the save returns false the result is still true, the root being
  // out of the run's tables by then.
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return true;
}

}  // namespace ruded::app
