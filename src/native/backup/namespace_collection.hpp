// The export's collection of the publisher namespace: which files of the data directory D go
// into a backup, each checked and recorded as its size and SHA-256. Nothing is copied or
// changed; the stream writer reads every listed file again and compares it with its entry.
//
//   collect_namespace_objects  the five object directories in their fixed order, entries
//                              directly inside only: regular files named by 64 hex digits
//                              and ".cbor"; other entries are skipped. Each file (at most
//                              8 MiB, "Namespace file <path> is too large.") passes the
//                              object check; one of another publisher is skipped without a
//                              word; the rest pass the per-file authorization step. At most
//                              10,000 files and 1 GiB + 16 MiB ("The Publisher Namespace
//                              exceeds its backup limits."). The signer rule
//                              (authorize_manifest_signers) runs after the last file.
//   collect_draft_files        "author-drafts.json" (at most 16 MiB) and every staged page
//                              the drafts name, each checked against its token, at most
//                              1 GiB of pages; no drafts: no draft files at all.
//
// Failures are the first one met: the texts above and of draft_checks.hpp, the object checks'
// texts, or the system's text for a directory or file that cannot be read. Blocking: run on
// the blocking pool; one object file is held in memory at a time, a staged page never whole.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "native/backup/namespace_authorization.hpp"
#include "native/files/file_ops.hpp"
#include "native/records/backup_manifest.hpp"
#include "native/author/author_draft.hpp"

namespace ruded::backup {

inline constexpr std::string_view kNamespaceExceedsLimits = "The Publisher Namespace exceeds its backup limits.";

using BackupFileMap = std::map<std::string, records::BackupFileDigest>;

struct CollectedObjects {
  BackupFileMap public_files;
  NamespaceAuthority authority;
};

[[nodiscard]] std::expected<CollectedObjects, std::string> collect_namespace_objects(
    const std::filesystem::path& data_dir, const Bytes32& publisher_id, const Bytes32& root_key,
    files::FileOps& ops = files::system_file_ops());

// `drafts` are the stored drafts as the drafts file's reader returned them.
[[nodiscard]] std::expected<BackupFileMap, std::string> collect_draft_files(
    const std::filesystem::path& data_dir, std::span<const author::AuthorDraft> drafts,
    files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::backup
