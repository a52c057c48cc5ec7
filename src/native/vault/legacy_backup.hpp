// The older single-container publisher backup: one vault container (versions 1 and 2, as
// vault.hpp) whose plaintext is a PublisherNamespaceBackup with every namespace file inline.
// Nothing writes this form any more; the backup import hands a staged file here when it does
// not begin with a streaming vault header.
//
// Opens the container and decodes the record, neither requiring canonical form nor looking
// past the first complete record; the record's version and contents are the import's to
// check. Failures: "invalid vault header", CryptographicOperationFailed (wrong passphrase,
// altered bytes, version changed between 1 and 2), "vault payload: " and the decoder's
// message; the import shows each as "The backup or publisher passphrase is invalid.". The
// plaintext is wiped on every path.
//
// Synchronous; one Argon2id derivation (64 MiB) and the whole container (at most 64 MiB, the
// import's limit) with its plaintext in memory: call on the blocking pool.
#pragma once

#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/backup_manifest.hpp"

namespace ruded::vault {

[[nodiscard]] Result<records::PublisherNamespaceBackup> open_legacy_publisher_backup(ByteView container,
                                                                                     std::string_view passphrase);

}  // namespace ruded::vault
