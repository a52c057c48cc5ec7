// import_publisher_vault: a device takes over a whole publisher from a backup the page has
// staged ("publisher-imports/<token>.part"). The passphrase opens the backup and the author
// vault inside it (the export's recovery key, or an older backup's passphrase); the restored
// vault is then sealed under this device's secret and the namespace replaced, nothing
// merged. The answer is the restored identity (publisher id, root key, payment wallet) and
// the display name of its newest publisher manifest, when the namespace holds one. Page
// blobs are never in a backup: chapters restored here have no local pages (see
// chapter_page_storage.hpp).
//
// A device with "author.vault" accepts an import only to finish an interrupted replacement
// of this very backup (the restore marker holds its SHA-256); any other marker refuses every
// backup. A staged file starting with a streaming vault header (version 3 or 4) is read by
// the stream reader into a restore directory and committed by renames; anything else is an
// older single-container backup (at most 64 MiB) read whole and restored from memory. The
// data plane is stopped before the namespace is replaced and left stopped.
//
// The staged upload survives every failure, so a wrong passphrase can be retried; a
// successful import removes it. A streamed import that fails after reading removes its
// restore directory, except after a rollback that did not complete: that directory then
// holds the only copies of former files and is kept, with the marker.
//
// A coroutine on the runtime, holding ContentStorageState's publication lock and then the
// publisher-state lock for its whole run. Neither the passphrase nor the device secret
// appears in any text; both are wiped when the command ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/backup/data_plane_stop.hpp"
#include "app/device_vault/device_key_store.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/vaults/vaults_contract.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::app {

inline constexpr std::string_view kStartImportAgain = "Start the Publisher Namespace import again.";
inline constexpr std::string_view kChooseValidBackup = "Choose a valid Ruded publisher vault backup.";
inline constexpr std::string_view kLegacyBackupTooLarge =
    "This older Publisher backup exceeds the supported legacy size limit.";
inline constexpr std::string_view kWalletNotRestored = "The payment wallet was not restored.";
inline constexpr std::string_view kRestoreReason = "Publisher Namespace recovery";

struct ImportStates {
  ContentStorageState& content_storage;
  AuthorNetworkState& author_network;
  DataPlaneState& data_plane;
  DataPlaneRestoreStop& data_plane_stop;
  DeviceStorage device_storage;  // its data directory is the one restored
};

[[nodiscard]] async::awaitable<std::expected<contract::PublisherIdentityView, std::string>> import_publisher_vault(
    ImportStates states, std::string import_token, crypto::SecureString passphrase,
    files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::app
