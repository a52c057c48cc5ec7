#include "app/publishing/publication_journal.hpp"

#include <optional>
#include <set>
#include <utility>

#include "app/data_plane/prefetch_cache_file.hpp"
#include "app/data_plane/state_files.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "native/author/author_vault.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/canonical.hpp"
#include "native/records/data_plane.hpp"
#include "native/storage/local_blob_prune.hpp"

namespace ruded::app {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxJournalBytes = 65'536;

// The journal as it lies: nothing when there is none or it is not a journal; an error when it
// cannot be looked at.
Result<std::optional<PublicationJournal>> read_journal(const fs::path& path, files::FileOps& ops) {
  auto status = ops.status(path);
  if (!status) {
    if (status.error().is_not_found()) return std::optional<PublicationJournal>();
    return fail(std::move(status.error()));
  }
  if (status->type != files::FileStatus::Type::Regular || status->size > kMaxJournalBytes) {
    return std::optional<PublicationJournal>();
  }
  auto bytes = files::read_whole_file(ops, path);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::optional<Bytes>& contents = *bytes;
  if (!contents) return std::optional<PublicationJournal>();
  auto journal = records::from_canonical_cbor<PublicationJournal>(*contents);
  if (!journal || journal->blobs.size() > author::kMaxChapterPages) return std::optional<PublicationJournal>();
  return std::optional<PublicationJournal>(std::move(*journal));
}

// Every blob a stored chapter manifest or the prefetch cache names; an error when one of them
// cannot be read, so that nothing is removed on a guess.
std::expected<std::set<Bytes32>, std::string> named_blobs(const fs::path& data_dir, files::FileOps& ops) {
  std::set<Bytes32> named;
  auto own = manifests::scan_chapter_manifests(data_dir);
  if (!own) return std::unexpected(std::move(own.error()));
  for (const auto& [stem, chapter] : *own) {
    for (const auto& page : chapter.payload.pages) named.insert(page.blob_id);
  }
  auto remote =
      manifests::read_signed_object_dir<records::ChapterManifest>(data_dir, manifests::kRemoteChapterManifestDir);
  if (!remote) return std::unexpected(std::move(remote.error()));
  for (const auto& chapter : *remote) {
    for (const auto& page : chapter.payload.pages) named.insert(page.blob_id);
  }
  auto index = read_state_file_within_limit(ops, data_dir / kCacheIndexFileName);
  if (!index) return std::unexpected(index.error().display());
  // An index too large or unreadable names nothing: the data plane's start discards it.
  if (const auto& contents = index->bytes; contents) {
    if (auto decoded = records::from_canonical_cbor<data_plane::CacheIndex>(*contents)) {
      for (const auto& entry : decoded->entries) named.insert(entry.first);
    }
  }
  return named;
}

struct Settled {
  std::size_t removed = 0;
  std::optional<std::string> kept;  // why blobs the journal lists may still be there
};

// The journal's blobs that nothing names are removed, then the journal; when one of them
// may be left, the journal stays and `kept` says why. The journal itself going is not
// waited for: what it lists is gone either way.
Settled settle(const fs::path& data_dir, files::FileOps& state_ops, files::FileOps& blob_ops) {
  const fs::path path = data_dir / kPublicationJournalFile;
  auto journal = read_journal(path, state_ops);
  if (!journal) return {.kept = journal.error().display()};
  Settled settled;
  if (const std::optional<PublicationJournal>& kept = *journal; kept) {
    const auto named = named_blobs(data_dir, state_ops);
    if (!named) return {.kept = named.error()};
    const fs::path root = data_dir / kLocalBlobDir;
    for (const Bytes32& blob : kept->blobs) {
      if (named->contains(blob)) continue;
      auto gone = storage::remove_local_blob_blocking(root, blob, blob_ops);
      if (!gone) {
        settled.kept = gone.error().display();
        return settled;
      }
      settled.removed += *gone ? 1 : 0;
    }
  }
  (void)files::remove_if_present(state_ops, path);
  return settled;
}

}  // namespace

async::awaitable<std::expected<void, std::string>> write_publication_journal(fs::path data_dir,
                                                                             PublicationJournal journal,
                                                                             files::FileOps& ops,
                                                                             files::FileOps& blob_ops) {
  auto earlier = co_await files::run_blocking_io([&]() -> std::expected<void, std::string> {
    if (auto kept = settle(data_dir, ops, blob_ops).kept) return std::unexpected(std::move(*kept));
    return {};
  });
  if (!earlier) co_return std::unexpected(std::string(kEarlierPublicationBlobsKept) + earlier.error());
  auto bytes = records::to_canonical_cbor(journal);
  if (!bytes) co_return std::unexpected(bytes.error().display());
  if (auto written = co_await files::write_state_file(data_dir / kPublicationJournalFile, *bytes, ops); !written) {
    co_return std::unexpected(written.error().display());
  }
  co_return std::expected<void, std::string>();
}

async::awaitable<std::expected<void, std::string>> remove_publication_journal(fs::path data_dir, files::FileOps& ops) {
  if (auto removed = co_await files::remove_staged_file(data_dir / kPublicationJournalFile, ops); !removed) {
    co_return std::unexpected(removed.error().display());
  }
  co_return std::expected<void, std::string>();
}

std::size_t settle_publication_journal(const fs::path& data_dir, files::FileOps& ops) {
  return settle(data_dir, ops, ops).removed;
}

}  // namespace ruded::app
