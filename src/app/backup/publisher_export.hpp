// export_publisher_vault: the author's recovery kit. The whole publisher namespace (the
// author vault, the signed objects, the drafts and their staged pages) goes into one backup
// stream under a recovery key made here, staged as "publisher-exports/<token>.zarvovault"
// for the save and chunk commands. The result carries the token, the staged file's length
// and the recovery key; the key exists nowhere else (no copy is kept, logged or put into an
// event or error text), and without it the backup cannot be opened. The result also names
// the published chapters whose pages the backup leaves behind: a backup holds no page blobs,
// so a chapter some page of which no hosted store holds comes back elsewhere without it
// (kept_only_locally, chapter_page_storage.hpp).
//
// The vault inside is the opened record re-sealed under the recovery key, never the bytes of
// "author.vault"; a record without a payment wallet gets one first and "author.vault" is
// rewritten with it (that change stays even when the export later fails). The staged file
// is written as a temporary file beside it and renamed once its length is the one the
// manifest predicts; a file changed during the export fails it and leaves nothing staged.
//
// A coroutine on the runtime, holding the publisher-state lock from its first step to its
// last (a running author service refuses it). File work, collection, key derivations and
// the stream run on the blocking pool. Failures are the command's sentences or the system's
// text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/backup/backup_contract.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

inline constexpr std::string_view kRestoreIdentityFirst = "Create or restore a publisher identity first.";
inline constexpr std::string_view kVaultExceedsBackupLimit = "The publisher vault exceeds the backup size limit.";
inline constexpr std::string_view kManifestExceedsLimit =
    "The Publisher Namespace backup manifest exceeds its size limit.";
inline constexpr std::string_view kBackupSizeChanged = "The Publisher Namespace backup size changed during export.";

// `passphrase` is the device secret.
[[nodiscard]] async::awaitable<std::expected<contract::PublisherVaultExport, std::string>> export_publisher_vault(
    AuthorNetworkState& author_network, std::filesystem::path data_dir, crypto::SecureString passphrase);

}  // namespace ruded::app
