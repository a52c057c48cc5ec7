/*
 * Replaces a device's publisher with the one held in a staged backup file. The entry coroutine
 * takes its locks, checks passphrase, size and digest, and picks one of two paths by the file's
 * first bytes. The streamed path extracts to a restore directory and commits it; the older path
 * opens and validates the whole container in memory. Both go through one shared step that seals
 * the vault under the device secret and stops the data plane, which must come before the namespace
 * is replaced. Only after the replacement is the staged file removed and the publisher's name
 * looked up.
 */
#include "app/backup/publisher_import.hpp"

#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "app/backup/import_staging.hpp"
#include "app/device_vault/restore_secret.hpp"
#include "app/errors/error_texts.hpp"
#include "app/state/publisher_state_guard.hpp"
#include "app/vaults/create_publisher.hpp"
#include "native/backup/backup_limits.hpp"
#include "native/backup/backup_reader.hpp"
#include "native/backup/backup_stream.hpp"
#include "native/backup/draft_checks.hpp"
#include "native/backup/namespace_authorization.hpp"
#include "native/backup/namespace_restore.hpp"
#include "native/encoding/hex.hpp"
#include "native/error/refuse.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/transfer_token.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/legacy_backup.hpp"
#include "native/vault/vault.hpp"
#include "native/vault/vault_stream.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

using Identity = contract::PublisherIdentityView;
using Outcome = std::expected<Identity, std::string>;
using Text = std::unexpected<std::string>;

// May this backup replace what the device holds? Only over no identity, or to finish the
// interrupted restore of this very backup.
async::awaitable<std::expected<void, std::string>> check_restore_allowed(const fs::path& data_dir,
                                                                         const Bytes32& digest) {
  auto marker = co_await files::read_optional_file(data_dir / backup::kRestoreMarkerFile);
  if (!marker) co_return Text(marker.error().display());
  auto vault_exists =
      co_await files::run_blocking_io([&]() { return files::path_exists(data_dir / backup::kAuthorVaultFile); });
  if (!vault_exists) co_return Text(vault_exists.error().display());
  // With a marker, its bytes alone decide, whether or not a vault exists; without one, an existing
  // vault refuses. So a matching marker beside a vault passes, a different marker on an otherwise
  // empty device does not, and no marker with no vault passes.
  if (*marker) {
    // The lengths are compared first because std::equal reads as many bytes from the marker as the
    // digest has, which would run past the end of a shorter marker.
    if ((*marker)->size() != digest.size() || !std::equal(digest.begin(), digest.end(), (*marker)->begin())) {
      co_return refuse(kPublisherExists);
    }
  } else if (*vault_exists) {
    co_return refuse(kPublisherExists);
  }
  co_return std::expected<void, std::string>();
}

// Whether the staged file opens with a streaming vault header; shorter than one: no.
Result<bool> is_streamed_backup(files::FileOps& ops, const fs::path& path) {
  auto fd = ops.open(path, files::OpenMode::Read);
  if (!fd) return fail(fd.error());
  files::FileCloser closer(ops, *fd);
  std::array<std::uint8_t, vault::kVaultStreamHeaderBytes> head{};
  auto filled = files::read_up_to(ops, *fd, head);
  if (!filled) return fail(filled.error());
  // Only the bytes really read are shown to the check, so the zero filling of the array never
  // counts as file content.
  return vault::has_vault_stream_header(ByteView(head.data(), *filled));
}

Result<Identity> identity_of(const author::AuthorVault& vault) {
  // The wallet is optional in the payload and is dereferenced below, so its absence has to end the
  // call here. The publisher name is left for the caller to fill in after the restore.
  if (!vault.payload.payment_wallet) return fail(NativeError::storage(std::string(kWalletNotRestored)));
  Identity identity;
  identity.publisher_id = encoding::hex_encode(identity::vault_publisher_id(vault.payload));
  identity.root_public_key = encoding::hex_encode(identity::vault_root_public_key(vault.payload));
  identity.payment_wallet_address = wallet::payment_wallet_address(*vault.payload.payment_wallet);
  return identity;
}

// The display name of the restored publisher's newest publisher manifest, which a page with
// no profile of its own shows; none without one, and none when the manifests cannot be read
// (the namespace is in place by then, which no such failure undoes). The restore checked
// each of them as the publisher's.
async::awaitable<std::optional<std::string>> restored_publisher_name(const fs::path& data_dir,
                                                                     const std::string& publisher_id) {
  auto read = [&]() -> std::expected<std::optional<std::string>, std::string> {
    auto stored = manifests::read_publisher_manifest_dir(data_dir);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const manifests::SignedPublisherManifest* newest = nullptr;
    for (const auto& manifest : *stored) {
      if (encoding::hex_encode(manifest.payload.publisher_id) != publisher_id) continue;
      // Sequences 2, 7, 5 select 7; on equal ones the manifest met first stays.
      if (!newest || newest->payload.sequence < manifest.payload.sequence) newest = &manifest;
    }
    if (!newest) return std::nullopt;
    return newest->payload.display_name;
  };
  auto name = co_await files::run_blocking_io(std::move(read));
  co_return name ? std::move(*name) : std::nullopt;
}

// The restored record, sealed under the device secret for "author.vault", and the answer.
struct PreparedVault {
  Bytes sealed;
  Identity identity;
};

// Steps shared by both forms once the backup's vault is open: its payment wallet, the device
// secret, the seal under it, the answer, the data plane stopped.
async::awaitable<std::expected<PreparedVault, std::string>> prepare_restored_vault(ImportStates& states,
                                                                                   author::AuthorVault& vault) {
  // The wallet is settled before sealing, so the sealed vault and the returned identity describe
  // the same one.
  if (auto wallet = author::ensure_author_payment_wallet(vault); !wallet) co_return Text(wallet.error().display());
  auto device_secret = co_await prepare_device_secret_for_restore(states.device_storage);
  if (!device_secret) co_return Text(std::move(device_secret.error()));
  auto seal = [&vault, &device_secret]() { return vault::seal_vault(vault, device_secret->view()); };
  auto sealed = co_await files::run_blocking_io(std::move(seal));
  // Cleared as soon as sealing has ended and ahead of the error check, so that a failed seal
  // clears it too.
  device_secret->clear();
  if (!sealed) co_return Text(sealed.error().display());
  if (sealed->size() > backup::kMaxAuthorVaultBytes) co_return refuse(backup::kBackupUnsupported);
  if (!vault.payload.payment_wallet) co_return refuse(kWalletNotRestored);
  auto identity = identity_of(vault);
  if (!identity) co_return refuse(kWalletNotRestored);
  // Stopping comes last because it interrupts a running service: a failure in the wallet, the
  // secret or the seal returns while the data plane is still untouched.
  if (auto stopped = co_await states.data_plane_stop.stop_data_plane_for_restore(states.data_plane,
                                                                                 std::string(kRestoreReason));
      !stopped) {
    co_return Text(std::move(stopped.error()));
  }
  co_return PreparedVault{std::move(*sealed), std::move(*identity)};
}

async::awaitable<Outcome> finish_streamed_import(ImportStates& states, const fs::path& staged,
                                                 std::string_view passphrase, std::uint64_t staged_size,
                                                 const Bytes32& digest, files::FileOps& ops) {
  const fs::path& data_dir = states.device_storage.data_directory;
  auto read = [&]() {
    return backup::read_publisher_backup_stream(staged, data_dir, passphrase, staged_size, ops);
  };
  auto streamed = co_await files::run_blocking_io(std::move(read));
  if (!streamed) co_return Text(std::move(streamed.error()));
  const fs::path restore_dir = streamed->restore_dir;
  bool keep_restore_dir = false;

  // The remaining steps sit in an inner coroutine so that each of its returns reaches the cleanup
  // below. It is called and awaited in one expression, which keeps the closure and its references
  // alive until it finishes; storing the awaitable for later would leave them dangling.
  auto finished = co_await [&]() -> async::awaitable<Outcome> {
    author::AuthorVault* vault = &streamed->vault;  // opened while the contents were checked
    auto prepared = co_await prepare_restored_vault(states, *vault);
    *vault = author::AuthorVault{};
    if (!prepared) co_return Text(std::move(prepared.error()));
    auto committed = co_await backup::commit_staged_namespace(data_dir, restore_dir, prepared->sealed, digest, ops);
    if (!committed) {
      // Set only by a failed commit; failures before or after it leave the flag false, so the
      // cleanup runs for them.
      keep_restore_dir = committed.error().rollback_incomplete;
      co_return Text(std::move(committed.error().text));
    }
    if (auto removed = co_await files::remove_staged_file(staged, ops); !removed) {
      co_return Text(removed.error().display());
    }
    // Read from the restored namespace, so it has to follow the commit; before that, the data
    // directory would still show its former contents.
    prepared->identity.publisher_name = co_await restored_publisher_name(data_dir, prepared->identity.publisher_id);
    co_return Outcome(std::move(prepared->identity));
  }();
  if (!finished && !keep_restore_dir) {
    // Gone already after a completed commit or a complete rollback; otherwise the unused
    // extraction. The outcome of the removal does not change the answer.
    (void)co_await files::run_blocking_io([&]() -> Result<void> {
      std::error_code ignored;
      fs::remove_all(restore_dir, ignored);
      return {};
    });
  }
  co_return finished;
}

// Restores from memory in a fixed order: open the container, check its limits, unlock its vault,
// validate the files against that vault's identity, and only then touch the device. A wrong
// passphrase or a bad entry is thus found while the data plane still runs and the namespace is
// unchanged.
async::awaitable<Outcome> finish_legacy_import(ImportStates& states, const fs::path& staged,
                                               std::string_view passphrase, std::uint64_t staged_size,
                                               const Bytes32& digest, files::FileOps& ops) {
  // Tested before reading, since this path holds the whole file in memory.
  if (staged_size > backup::kMaxLegacyBackupBytes) co_return refuse(kLegacyBackupTooLarge);
  auto bytes = co_await files::read_optional_file(staged, ops);
  if (!bytes || !*bytes) co_return refuse(kStartImportAgain);
  auto open = [&]() { return vault::open_legacy_publisher_backup(**bytes, passphrase); };
  auto opened = co_await files::run_blocking_io(std::move(open));
  // Frees the container once it has been opened, so its bytes do not stay in memory through the
  // slow steps that follow.
  bytes->reset();
  if (!opened) co_return refuse(backup::kBackupPassphraseInvalid);
  const records::PublisherNamespaceBackup& legacy = *opened;
  if (legacy.version != backup::kLegacyBackupVersion || legacy.author_vault.size() > backup::kMaxAuthorVaultBytes ||
      legacy.public_files.size() > backup::kMaxBackupFiles || legacy.draft_files.size() > backup::kMaxBackupFiles) {
    co_return refuse(backup::kBackupUnsupported);
  }
  // One passphrase has to open both layers, the container above and the vault inside it; failure
  // of either gives the same sentence.
  auto unlock = [&]() { return vault::unlock_author_vault(legacy.author_vault, passphrase, payment::free_rail()); };
  auto vault = co_await files::run_blocking_io(std::move(unlock));
  if (!vault) co_return refuse(backup::kBackupPassphraseInvalid);
  if (auto wallet = author::ensure_author_payment_wallet(*vault); !wallet) co_return Text(wallet.error().display());
  // The expected identity comes from the unlocked vault, not from the file list, so the files are
  // validated against the keys the backup's own vault holds.
  const Bytes32 publisher_id = identity::vault_publisher_id(vault->payload);
  const Bytes32 root_key = identity::vault_root_public_key(vault->payload);
  if (auto valid = backup::validate_restored_namespace(legacy.public_files, publisher_id, root_key); !valid) {
    co_return Text(std::move(valid.error()));
  }
  if (auto valid = backup::validate_backup_drafts(legacy.draft_files); !valid) co_return Text(std::move(valid.error()));
  auto prepared = co_await prepare_restored_vault(states, *vault);
  if (!prepared) co_return Text(std::move(prepared.error()));
  *vault = author::AuthorVault{};
  auto restored = co_await backup::restore_publisher_namespace(states.device_storage.data_directory, prepared->sealed,
                                                               legacy.public_files, legacy.draft_files, digest, ops);
  if (!restored) co_return Text(std::move(restored.error().text));
  if (auto removed = co_await files::remove_staged_file(staged, ops); !removed) {
    co_return Text(removed.error().display());
  }
  prepared->identity.publisher_name =
      co_await restored_publisher_name(states.device_storage.data_directory, prepared->identity.publisher_id);
  co_return Outcome(std::move(prepared->identity));
}

}  // namespace

async::awaitable<Outcome> import_publisher_vault(ImportStates states, std::string import_token,
                                                 crypto::SecureString passphrase, files::FileOps& ops) {
  // Publication first, then publisher state: the order every holder of both takes them.
  auto publication_lock = co_await states.content_storage.publication_lock->lock();
  auto publisher_lock = co_await require_author_service_stopped(states.author_network);
  if (!publisher_lock) co_return Text(std::move(publisher_lock.error()));
  if (!vault::check_passphrase(passphrase.view())) co_return refuse(kPassphraseTooShort);
  const fs::path data_dir = states.device_storage.data_directory;
  const auto staged = files::staging_file_path(data_dir / kPublisherImportsDir, import_token, kStagedImportSuffix);
  if (!staged) co_return refuse(kStartImportAgain);

  auto size = co_await files::run_blocking_io([&]() { return ops.size(*staged); });
  if (!size) co_return refuse(kStartImportAgain);
  // An empty file is turned away here; the format check below would find no stream header in it
  // and send it down the older path.
  if (*size == 0 || *size > backup::kMaxBackupBytes) co_return refuse(kChooseValidBackup);
  if (auto created = co_await files::create_directories(data_dir); !created) {
    co_return Text(created.error().display());
  }

  // The digest identifies the exact staged bytes: the check below compares it with the restore
  // marker, and the same value goes on to the replacement. Hashing comes before the backup is
  // opened, so a device that may not restore is refused without a key derivation.
  auto digest = co_await files::run_blocking_io([&]() { return backup::file_sha256(*staged, ops); });
  if (!digest) co_return Text(digest.error().display());
  if (auto allowed = co_await check_restore_allowed(data_dir, *digest); !allowed) {
    co_return Text(std::move(allowed.error()));
  }
  auto streamed = co_await files::run_blocking_io([&]() { return is_streamed_backup(ops, *staged); });
  if (!streamed) co_return Text(streamed.error().display());
  // Awaited here rather than handed on, because the callee holds references and a view into this
  // coroutine's states, path and passphrase. Both locks also stay held until it finishes.
  if (*streamed) co_return co_await finish_streamed_import(states, *staged, passphrase.view(), *size, *digest, ops);
  co_return co_await finish_legacy_import(states, *staged, passphrase.view(), *size, *digest, ops);
}

}  // namespace ruded::app
