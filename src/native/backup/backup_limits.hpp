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
// The encoded stream manifest.
inline constexpr std::uint64_t kMaxManifestBytes = 33'554'432;
// A whole staged backup (streamed or legacy upload), and the plaintext of a streamed one.
inline constexpr std::uint64_t kMaxBackupBytes = files::kPublisherBackupLimitBytes;
// An older single-container backup is read whole.
inline constexpr std::uint64_t kMaxLegacyBackupBytes = 67'108'864;

// The limits of drafts and staged pages are those of the drafts file (author/drafts.hpp,
// author/staged_pages.hpp).

// The version of the stream manifest, and of the older single-container record.
inline constexpr std::uint16_t kStreamManifestVersion = 2;
inline constexpr std::uint16_t kLegacyBackupVersion = 1;

}  // namespace ruded::backup
