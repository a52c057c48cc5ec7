/*
 * Turns content roots and key entries into 20-byte DHT targets and announces this endpoint under
 * them, keeping the local provider store in step. Both publish functions compute a target and pass
 * it to announce(), which reports a missing client or a failed announcement as a network error.
 * The holder path locks the store twice, once before and once after the DHT wait, so the store may
 * have changed in between.
 */
#include "native/data_plane/transport/mainline.hpp"

#include <algorithm>
#include <string_view>

#include "native/crypto/sha256.hpp"

namespace ruded::data_plane {
namespace {

// The parts follow the label without separators or lengths; the labels are fixed text and each
// part is 32 bytes, so the input has one reading. The target keeps bytes 0 to 19 of the 32-byte
// digest.
DhtTarget target_of(std::string_view label, std::initializer_list<const Bytes32*> parts) {
  Bytes input(label.begin(), label.end());
  for (const auto* part : parts) input.insert(input.end(), part->begin(), part->end());
  const Bytes32 digest = crypto::sha256(input);
  DhtTarget target{};
  std::copy_n(digest.begin(), target.size(), target.begin());
  return target;
}

async::awaitable<Result<void>> announce(const ProviderState& state, const DhtTarget& target) {
  if (!state.dht) co_return fail(NativeError::network("no Mainline DHT client"));
  auto announced = co_await state.dht->announce_signed_peer(target, state.signer);
  if (!announced) {
    // The client's own network failures carry their text without a second prefix.
    const auto& error = announced.error();
    co_return fail(
        NativeError::network(error.kind() == NativeError::Kind::Network ? error.message() : error.display()));
  }
  co_return Result<void>{};
}

}  // namespace

DhtTarget mainline_content_target(const Bytes32& content_root) {
  return target_of("ruded-mainline-content-v1", {&content_root});
}

DhtTarget mainline_key_target(const KeyProviderEntry& entry) {
  return target_of("ruded-mainline-key-v1", {&entry.first, &entry.second});
}

async::awaitable<Result<ProviderRecord>> publish_holder_record(ProviderState state, Bytes32 content_root,
                                                               std::uint64_t now) {
  if (is_all_zero(content_root)) {
    co_return fail_protocol("content root must not be zero");
  }
  {
    auto store = co_await state.provider_store->lock();
    prune_provider_store(*store, now);
  }
  const DhtTarget target = mainline_content_target(content_root);
  // A failed announcement ends here, so no record is issued for it, though the pruning above has
  // already taken effect.
  if (auto announced = co_await announce(state, target); !announced) co_return fail(std::move(announced.error()));
  auto store = co_await state.provider_store->lock();
  co_return issue_local_provider_record(*store, content_root, state.endpoint_id, now, kHolderRecordLifetimeSeconds);
}

// Only announces: neither the store nor state.key_providers is touched.
async::awaitable<Result<void>> publish_key_provider(ProviderState state, KeyProviderEntry entry) {
  const DhtTarget target = mainline_key_target(entry);
  co_return co_await announce(state, target);
}

// Needs no DHT client. Pruning and recording happen under one hold of the lock, so no other user
// of the store sees the state between them.
async::awaitable<Result<void>> refresh_local_holder_evidence(ProviderState state, Bytes32 content_root,
                                                             std::uint64_t now) {
  auto store = co_await state.provider_store->lock();
  prune_provider_store(*store, now);
  auto recorded = record_verified_holder(*store, content_root, state.endpoint_id, now, now);
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return Result<void>{};
}

}  // namespace ruded::data_plane
