/*
 * Reads the data plane's CBOR state files and turns what is on disk into records the caller can
 * use. Provider records are read, decoded, validated and pruned in one blocking step, and an
 * oversized or invalid file is deleted and answered with an empty store. Prefetch evidence takes
 * another path: decoding and validating are separate functions without file access, fed with bytes
 * and a time by their caller. The coroutines at the end move the blocking helpers to the blocking
 * pool.
 */
#include "app/data_plane/state_files.hpp"

#include <algorithm>
#include <limits>

#include "native/data_plane/provider_records.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/optional_file.hpp"
#include "native/records/canonical.hpp"

namespace ruded::app {

namespace {

std::expected<void, std::string> remove_now(files::FileOps& ops, const std::filesystem::path& path) {
  if (auto removed = files::remove_if_present(ops, path); !removed) return std::unexpected(removed.error().display());
  return {};
}

// The load's blocking part: one step, so the file cannot change between its checks.
std::expected<records::ProviderRecordStore, std::string> load_now(files::FileOps& ops,
                                                                  const std::filesystem::path& path) {
  using Failed = std::unexpected<std::string>;
  // Answers with the empty store once the file is gone. If the deletion fails the load fails too,
  // so success never hides an unusable file still on disk.
  const auto discard = [&]() -> std::expected<records::ProviderRecordStore, std::string> {
    if (auto removed = remove_now(ops, path); !removed) return Failed(std::move(removed.error()));
    return records::ProviderRecordStore{};
  };
  // A read error is passed on and the file stays, since the error proves nothing about its
  // contents.
  auto read = read_state_file_within_limit(ops, path);
  if (!read) return Failed(read.error().display());
  // Tested before the bytes: an oversized file carries none either, so in the other order it would
  // pass for a missing file and stay on disk.
  if (read->oversized) return discard();
  if (!read->bytes) return records::ProviderRecordStore{};
  auto store = records::from_canonical_cbor<records::ProviderRecordStore>(*read->bytes);
  if (!store || !data_plane::validate_provider_store(*store)) return discard();
  // Pruning changes the store in memory; the load does not write the result back.
  data_plane::prune_provider_store(*store, data_plane::unix_seconds_or_zero());
  return std::move(*store);
}

}  // namespace

Result<StateFileRead> read_state_file_within_limit(files::FileOps& ops, const std::filesystem::path& path) {
  auto exists = files::path_exists(path);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return StateFileRead{};
  auto read = files::read_regular_file(ops, path, kStateFileSizeLimit);
  if (!read) return fail(std::move(read.error()));
  return StateFileRead{.oversized = read->oversized, .bytes = std::move(read->bytes)};
}

Result<records::PendingPrefetchEvidence> read_pending_prefetch_evidence(ByteView bytes) {
  return records::from_canonical_cbor<records::PendingPrefetchEvidence>(bytes);
}

std::expected<records::HolderObservations, std::string> validate_pending_prefetch_evidence(
    const records::PendingPrefetchEvidence& evidence, std::uint64_t now) {
  using Failed = std::unexpected<std::string>;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest value instead of wrapping, which would give a tiny bound and drop every
  // recent observation.
  const std::uint64_t upper =
      now > kMax - data_plane::kClockAllowanceSeconds ? kMax : now + data_plane::kClockAllowanceSeconds;
  records::HolderObservations kept;
  std::size_t total = 0;
  for (const auto& [root, observations] : evidence.observations) {
    if (is_all_zero(root)) return Failed("prefetch evidence content root must not be zero");
    if (observations.size() > kMaxRootObservations) {
      return Failed("prefetch evidence has too many observations for a content root");
    }
    std::map<Bytes32, std::uint64_t> fresh;
    for (const auto& [endpoint, observed_at] : observations) {
      if (is_all_zero(endpoint))
        return Failed(NativeError::invalid_protocol_object("endpoint ID must not be zero").display());
      // A time ahead of the clock gets age 0, as the unsigned subtraction would wrap; the upper
      // bound judges it instead. With now = 1,000,000, times from 913,600 to 1,000,300 are kept,
      // both ends included.
      const std::uint64_t age = now > observed_at ? now - observed_at : 0;
      if (observed_at > upper || age > data_plane::kHolderEvidenceWindowSeconds) continue;
      fresh.emplace(endpoint, observed_at);
    }
    // Counted before the move below empties the map. Dropped observations do not count towards the
    // total.
    total += fresh.size();
    if (!fresh.empty()) kept.emplace(root, std::move(fresh));
  }
  if (total > kMaxPendingObservations) return Failed("prefetch evidence has too many observations");
  return kept;
}

async::awaitable<std::expected<records::ProviderRecordStore, std::string>> load_provider_records(
    std::filesystem::path data_directory, files::FileOps& ops) {
  const auto path = data_directory / kProviderRecordsFile;
  co_return co_await files::run_blocking_io([&]() { return load_now(ops, path); });
}

async::awaitable<std::expected<void, std::string>> remove_provider_records_file(std::filesystem::path data_directory,
                                                                               files::FileOps& ops) {
  const auto path = data_directory / kProviderRecordsFile;
  co_return co_await files::run_blocking_io([&]() { return remove_now(ops, path); });
}

}  // namespace ruded::app
