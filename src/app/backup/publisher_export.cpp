/*
 * Builds one encrypted backup from a publisher's vault, signed objects and drafts, and works out
 * which published chapters keep pages the backup lacks. The coroutine opens the stored vault, then
 * seals a copy, collects the objects and collects the drafts side by side, and puts the results
 * into one manifest. From that manifest it predicts the exact stream length before writing and
 * compares the written length with it afterwards. The first failure ends the run, so the staged
 * name appears only after the limits and the length have passed. One recovery key serves both the
 * inner vault and the outer stream.
 */
#include "app/backup/publisher_export.hpp"

#include <future>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "app/backup/export_staging.hpp"
#include "app/backup/import_staging.hpp"
#include "app/errors/error_texts.hpp"
#include "app/publishing/chapter_page_storage.hpp"
#include "app/state/publisher_state_guard.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/backup/backup_limits.hpp"
#include "native/backup/backup_reader.hpp"
#include "native/backup/backup_stream.hpp"
#include "native/backup/namespace_collection.hpp"
#include "native/backup/namespace_restore.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/hex.hpp"
#include "native/error/refuse.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/files/transfer_token.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/canonical.hpp"
#include "native/author/drafts.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault.hpp"
#include "native/vault/vault_stream.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<contract::PublisherVaultExport, std::string>;
using Text = std::unexpected<std::string>;

// The published chapters (those the newest manifest of each comic lists) that keep some page
// only in the local blob directory, which the backup does not carry. Read from the chapter and
// comic manifests the backup lists, which the collection has already checked, so only an I/O
// failure fails here; the digest of a listed file is its object hash.
std::expected<std::vector<contract::LocalOnlyChapter>, std::string> chapters_left_behind(
    const fs::path& data_dir, const backup::BackupFileMap& public_files) {
  const std::string comic_prefix = std::string(manifests::kComicManifestDir) + "/";
  const std::string chapter_prefix = std::string(manifests::kChapterManifestDir) + "/";
  std::map<Bytes32, records::ComicManifest> newest;
  std::map<Bytes32, records::ChapterManifest> chapters;
  for (const auto& [path, digest] : public_files) {
    const bool comic = path.starts_with(comic_prefix);
    if (!comic && !path.starts_with(chapter_prefix)) continue;
    auto bytes = files::read_existing_file(files::system_file_ops(), data_dir / path);
    if (!bytes) return Text(bytes.error().display());
    if (comic) {
      auto object = records::from_canonical_cbor<manifests::SignedComicManifest>(*bytes);
      if (!object) return Text(object.error().display());
      // try_emplace copies the payload, so the object is still whole for the comparison below when
      // the comic is already known. Sequences 3, 5, 4 leave 5 in the map; on equal sequences the
      // first one read stays.
      auto [at, added] = newest.try_emplace(object->payload.comic_id, object->payload);
      if (!added && at->second.sequence < object->payload.sequence) at->second = std::move(object->payload);
    } else {
      auto object = records::from_canonical_cbor<manifests::SignedChapterManifest>(*bytes);
      if (!object) return Text(object.error().display());
      // Keyed by object hash because a comic manifest refers to its chapters by that hash, not by
      // chapter id.
      chapters.insert_or_assign(digest.hash, std::move(object->payload));
    }
  }
  std::vector<contract::LocalOnlyChapter> left;
  for (const auto& [comic_id, comic] : newest) {
    for (std::size_t at = 0; at < comic.chapter_manifests.size(); ++at) {
      const auto chapter = chapters.find(comic.chapter_manifests[at]);
      if (chapter == chapters.end() || !kept_only_locally(chapter->second)) continue;
      // The position is counted from one over the whole list, skipped chapters included: if only
      // the third of three chapters is kept locally, it is reported as 3.
      left.push_back({encoding::hex_encode(chapter->second.chapter_id), comic.title, chapter->second.title, at + 1});
    }
  }
  return left;
}

}  // namespace

async::awaitable<Outcome> export_publisher_vault(AuthorNetworkState& author_network, fs::path data_dir,
                                                 crypto::SecureString passphrase) {
  auto publisher_lock = co_await require_author_service_stopped(author_network);
  if (!publisher_lock) co_return Text(std::move(publisher_lock.error()));
  // Checked before the vault is read, so a passphrase that cannot qualify costs no key derivation.
  if (!vault::check_passphrase(passphrase.view())) co_return refuse(kPassphraseTooShort);

  // The vault as stored, opened; the bytes on disk never go into the backup.
  author::AuthorVault record;
  {
    auto file = co_await files::read_optional_state_file(data_dir / kAuthorVaultFileName, files::kVaultFileReadLimit);
    if (!file || !*file) co_return refuse(kRestoreIdentityFirst);
    // The limit is tested on the stored size here and again on the resealed bytes below, since
    // adding a wallet can change the length.
    if ((*file)->size() > backup::kMaxAuthorVaultBytes) co_return refuse(kVaultExceedsBackupLimit);
    auto unlock = [&file, &passphrase]() {
      return vault::unlock_author_vault(**file, passphrase.view(), payment::free_rail());
    };
    auto unlocked = co_await files::run_blocking_io(std::move(unlock));
    if (!unlocked) co_return refuse(kPublisherPassphraseIncorrect);
    record = std::move(*unlocked);
  }
  // The new wallet reaches disk before the backup is built, so the wallet in the backup is also
  // the one this device holds. A resealed vault too large to back up is refused before the stored
  // file is rewritten.
  if (!record.payload.payment_wallet) {
    if (auto wallet = author::ensure_author_payment_wallet(record); !wallet) co_return Text(wallet.error().display());
    auto seal = [&record, &passphrase]() { return vault::seal_vault(record, passphrase.view()); };
    auto sealed = co_await files::run_blocking_io(std::move(seal));
    if (!sealed) co_return Text(sealed.error().display());
    if (sealed->size() > backup::kMaxAuthorVaultBytes) co_return refuse(kVaultExceedsBackupLimit);
    if (auto written = co_await files::write_state_file(data_dir / kAuthorVaultFileName, *sealed); !written) {
      co_return Text(written.error().display());
    }
  }

  auto recovery_key = crypto::random_hex_secret();
  if (!recovery_key) co_return Text(recovery_key.error().display());
  records::PublisherNamespaceBackupStream manifest;
  manifest.version = backup::kStreamManifestVersion;
  const Bytes32 publisher_id = identity::vault_publisher_id(record.payload);
  const Bytes32 root_key = identity::vault_root_public_key(record.payload);
  // A failure here is held back: the gathering still runs without the draft part, and the error is
  // reported only after those of the vault copy and the objects.
  auto drafts = co_await author::load_author_drafts(data_dir);

  // The vault copy under the recovery key, the objects and the draft files do not depend on
  // one another: they are gathered side by side, and their failures reported in that order.
  struct Gathered {
    Result<Bytes> vault_copy;
    std::expected<backup::CollectedObjects, std::string> objects;
    std::expected<backup::BackupFileMap, std::string> draft_files;
  };
  // Sealing and draft collection each get a thread while the object collection uses the pool
  // thread. The futures come from std::async, so their destructors wait, and the record, key and
  // drafts held by reference are no longer in use when this closure returns or throws.
  auto gather = [&]() -> std::expected<Gathered, std::string> {
    auto sealing = std::async(std::launch::async, [&record, &recovery_key] {
      return vault::seal_vault(record, recovery_key->view());
    });
    std::future<std::expected<backup::BackupFileMap, std::string>> drafting;
    if (drafts) {
      drafting = std::async(std::launch::async, [&data_dir, &drafts] {
        return backup::collect_draft_files(data_dir, *drafts);
      });
    }
    auto objects = backup::collect_namespace_objects(data_dir, publisher_id, root_key);
    // Without loaded drafts the future is not valid and calling get on it would be undefined. An
    // empty map fills the place and never reaches the manifest, because the draft error returns
    // first.
    auto draft_files = drafting.valid() ? drafting.get() : std::expected<backup::BackupFileMap, std::string>();
    return Gathered{sealing.get(), std::move(objects), std::move(draft_files)};
  };
  auto gathered = co_await files::run_blocking_io(std::move(gather));
  // Must stay after the await: the sealing thread reads the record by reference until gather has
  // returned.
  record = author::AuthorVault{};  // the secrets are not needed any more
  if (!gathered) co_return Text(std::move(gathered.error()));
  if (!gathered->vault_copy) co_return Text(gathered->vault_copy.error().display());
  manifest.author_vault = std::move(*gathered->vault_copy);
  if (!gathered->objects) co_return Text(std::move(gathered->objects.error()));
  manifest.public_files = std::move(gathered->objects->public_files);
  if (!drafts) co_return Text(std::move(drafts.error()));
  if (!gathered->draft_files) co_return Text(std::move(gathered->draft_files.error()));
  manifest.draft_files = std::move(*gathered->draft_files);
  auto left_behind =
      co_await files::run_blocking_io([&] { return chapters_left_behind(data_dir, manifest.public_files); });
  if (!left_behind) co_return Text(std::move(left_behind.error()));

  auto manifest_bytes = records::to_canonical_cbor(manifest);
  if (!manifest_bytes) co_return Text(manifest_bytes.error().display());
  if (manifest_bytes->size() > backup::kMaxManifestBytes) co_return refuse(kManifestExceedsLimit);

  // The exact plaintext length: 4 bytes, the encoded manifest, then the contents of each listed
  // file. A manifest of 1000 bytes with files of 200 and 300 gives 1504.
  std::uint64_t plaintext = 4 + manifest_bytes->size();
  std::vector<backup::StreamFile> order;
  order.reserve(manifest.public_files.size() + manifest.draft_files.size());
  for (const auto* map : {&manifest.public_files, &manifest.draft_files}) {
    for (const auto& [path, digest] : *map) {
      // Compared by subtraction because adding first could wrap around and let a huge total pass
      // as a small one.
      if (digest.size > UINT64_MAX - plaintext) co_return refuse(kBackupTooLarge);
      plaintext += digest.size;
      order.push_back({path, digest.size, digest.hash});
    }
  }
  // A length that cannot be computed and one over the limit get the same refusal, before any
  // export file exists.
  const auto expected_size = vault::vault_stream_length(plaintext);
  if (!expected_size || *expected_size > backup::kMaxBackupBytes) co_return refuse(kBackupTooLarge);

  const std::string token = files::new_transfer_token(files::kPublisherExportLabel);
  const fs::path exports = data_dir / kPublisherExportsDir;
  if (auto made = co_await files::create_directories(exports); !made) co_return Text(made.error().display());
  // Both names share the token and the directory, so the final rename stays within one folder. For
  // the token "abc" the unfinished file is ".abc.tmp", which lacks the staged suffix.
  const fs::path temporary = exports / ("." + token + ".tmp");
  const fs::path staged = exports / (token + std::string(kStagedExportSuffix));
  auto write = [&]() {
    return backup::write_publisher_backup_stream(data_dir, temporary, *manifest_bytes, recovery_key->view(), order);
  };
  auto length = co_await files::run_blocking_io(std::move(write));
  if (!length) co_return Text(std::move(length.error()));
  if (*length != *expected_size) {
    (void)co_await files::remove_staged_file(temporary);
    co_return refuse(kBackupSizeChanged);
  }
  auto rename = [&]() { return files::system_file_ops().rename(temporary, staged); };
  if (auto renamed = co_await files::run_blocking_io(std::move(rename)); !renamed) {
    co_return Text(renamed.error().display());
  }
  contract::PublisherVaultExport result;
  result.export_token = token;
  result.size = *length;
  result.recovery_key = std::move(*recovery_key);
  result.local_only_chapters = std::move(*left_behind);
  co_return Outcome(std::move(result));
}

}  // namespace ruded::app
