// The publication journal "publication-journal.cbor" in the data directory: before a
// publication stores its first page blob it records the chapter and the IDs of every blob it
// is about to write, through the state-file writer; the journal goes once the chapter is
// committed, or once a failed attempt has taken its blobs back. A journal found at start-up
// is a publication that stopped on the way (a crash, a kill, a power loss), and
// settle_publication_journal removes its local blobs that nothing names, so no start has to
// look through every blob and every manifest. A journal that a failed publication of this
// run could not take back is settled the same way by the next publication, before its own
// journal replaces it.
//
// The record: canonical CBOR {"chapter_id": id, "blobs": [id, ...]}, identifiers as arrays
// of 32 integers, at most 500 blobs (a chapter's page limit), at most 64 KiB in all.
//
// Coroutines on the Runtime; the settle is blocking (start-up runs it on the blocking pool).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/files/file_ops.hpp"
#include "native/records/record.hpp"

namespace ruded::app {

inline constexpr std::string_view kPublicationJournalFile = "publication-journal.cbor";

struct PublicationJournal {
  Bytes32 chapter_id{};
  std::vector<Bytes32> blobs;  // in page order
  friend bool operator==(const PublicationJournal&, const PublicationJournal&) = default;
};
constexpr auto describe(records::For<PublicationJournal>) {
  using J = PublicationJournal;
  return records::record<J>("PublicationJournal", records::UnknownKeys::Refuse,
                            records::field("chapter_id", &J::chapter_id), records::field("blobs", &J::blobs));
}

// A publication's failure when a journal already there (left by a failed publication of this
// run that could not remove all its blobs) still cannot be settled; the cause follows.
inline constexpr std::string_view kEarlierPublicationBlobsKept =
    "the pages of an earlier publication could not be removed: ";

// Writes the journal. A journal already there is settled first, as at start-up (`ops` for the
// journal and what names blobs, `blob_ops` for the blobs): when some of its blobs may be
// left, nothing is written and the failure is kEarlierPublicationBlobsKept and the cause, as
// replacing it would leave them for good. Otherwise the writer's text on a failure.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> write_publication_journal(
    std::filesystem::path data_dir, PublicationJournal journal, files::FileOps& ops = files::system_file_ops(),
    files::FileOps& blob_ops = files::system_file_ops());

// Removes the journal; a missing one counts as removed.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> remove_publication_journal(
    std::filesystem::path data_dir, files::FileOps& ops = files::system_file_ops());

// What a journal left by a stopped publication comes to at start-up: each of its blobs that
// no chapter manifest ("manifests", "remote-manifests") and no prefetch cache entry names is
// removed from "blobs" (remove_local_blob), then the journal. When what names blobs cannot be
// read (a manifest that does not decode, an index that cannot be read), or a removal fails,
// nothing more is removed and the journal stays for the next start. A journal that is not
// one (too large, not canonical, more than 500 blobs) names nothing and is removed. Returns
// the number of blobs removed. Blocking; call it only while no publication can run.
[[nodiscard]] std::size_t settle_publication_journal(const std::filesystem::path& data_dir,
                                                     files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::app
