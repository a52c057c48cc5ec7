// The limits of a publisher namespace backup, checked before the work they bound starts:
// by the export (collection and manifest), by the stream reader on the manifest of a
// backup to be restored, and by the import of an older single-container backup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/files/transfer_limits.hpp"

namespace ruded::backup {

// One signed object file of the namespace: 1 byte to 8 MiB.
inline constexpr std::uint64_t kMaxObjectFileBytes = 8'388'608;
// Public objects, and draft files, each: at most 10,000 entries and 1 GiB + 16 MiB in all.
inline constexpr std::size_t kMaxBackupFiles = 10'000;
inline constexpr std::uint64_t kMaxBackupSectionBytes = 1'090'519'040;
// The re-sealed author vault carried in the manifest.
inline constexpr std::uint64_t kMaxAuthorVaultBytes = 16'777'216;
// The drafts file "author-drafts.json".
inline constexpr std::uint64_t kMaxDraftsFileBytes = 16'777'216;
// The encoded stream manifest.
inline constexpr std::uint64_t kMaxManifestBytes = 33'554'432;
// A whole staged backup (streamed or legacy upload), and the plaintext of a streamed one.
inline constexpr std::uint64_t kMaxBackupBytes = files::kPublisherBackupLimitBytes;
// An older single-container backup is read whole.
inline constexpr std::uint64_t kMaxLegacyBackupBytes = 67'108'864;

// Drafts: at most 10,000 drafts, 500 staged pages per draft, 9,999 distinct staged pages
// exported, 1 GiB of staged pages exported, amounts of at most 78 digits.
inline constexpr std::size_t kMaxDrafts = 10'000;
inline constexpr std::size_t kMaxStagedPagesPerDraft = 500;
inline constexpr std::size_t kMaxExportedStagedPages = 9'999;
inline constexpr std::uint64_t kMaxExportedStagedPageBytes = 1'073'741'824;
inline constexpr std::size_t kMaxAmountMinorDigits = 78;

// A staged page file: an 8-byte size field (1 to 50 MiB) and the converted page.
inline constexpr std::uint64_t kMinStagedPageFileBytes = 9;
inline constexpr std::uint64_t kMaxStagedPageFileBytes = 67'108'827;
inline constexpr std::uint64_t kMaxStagedPageSourceBytes = 52'428'800;

// The version of the stream manifest, and of the older single-container record.
inline constexpr std::uint16_t kStreamManifestVersion = 2;
inline constexpr std::uint16_t kLegacyBackupVersion = 1;

}  // namespace ruded::backup
