// The publisher backup commands against an independent implementation (python3-nacl and
// python3-cbor2, tests/native/backup/backup_peer.py): a backup exported here is decrypted and
// split there, file by file; older single-container backups made there are imported here.
// Damaged uploads are refused by the import with the live namespace untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/errors/error_texts.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "native/backup/backup_reader.hpp"
#include "native/backup/backup_stream.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/records/json_record.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault_stream.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/publisher_device.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;

// Seals device A's vault, and later serves as a wrong passphrase for a backup: it is long enough
// to pass the length check, so the import gets as far as decrypting.
constexpr std::string_view kSecretA = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
// Used for both layers of an older backup: the vault inside and the container around it.
constexpr std::string_view kLegacyPassphrase = "an older backup's passphrase";

// Runs one subcommand of the script to its end. The key travels in the environment and not among
// the arguments; callers check the exit code before they use the output.
testing::ProcessResult peer(std::vector<std::string> args, std::string_view key) {
  std::vector<std::string> argv{"/usr/bin/python3", ruded::testing::test_dir() + "/native/backup/backup_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.env = {"BACKUP_KEY=" + std::string(key)};
  return testing::run_process(argv, options);
}

// Every file the restore owns, by relative path, with its bytes.
std::map<std::string, std::string> namespace_of(const fs::path& data) {
  // Keys are relative paths, so the maps of two devices can be compared directly. Missing
  // directories add nothing, which makes the map of an untouched device empty. "author.vault" is
  // not included, so tests that care about it check it separately.
  std::map<std::string, std::string> files;
  for (const std::string_view dir :
       {"manifests", "comic-manifests", "publisher-manifests", "delegations", "revocations", "chapter-imports"}) {
    if (!fs::exists(data / dir)) continue;
    for (const auto& entry : fs::directory_iterator(data / dir)) {
      if (entry.is_regular_file()) {
        files[std::string(dir) + "/" + entry.path().filename().string()] = testing::read_file(entry.path());
      }
    }
  }
  if (fs::exists(data / "author-drafts.json")) files["author-drafts.json"] = testing::read_file(data / "author-drafts.json");
  return files;
}

// Looks only at the direct entries of the data directory, by name prefix, so the
// ".publisher-restore.pending" marker counts as a leftover too.
bool has_restore_leftovers(const fs::path& data) {
  if (!fs::exists(data)) return false;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with(".publisher-restore")) return true;
  }
  return false;
}

class PublisherBackupTest : public ::testing::Test {
 protected:
  // A publisher on device A with two delegations (one revoked), a draft and its staged page.
  void SetUp() override {
    // Comes first, because the delegations and the revocation below are made with this publisher's
    // secret.
    identity_ = a_.create_publisher(kSecretA);
    auto first = a_.run(create_delegation(a_.author_network(), a_.data(), crypto::SecureString(kSecretA),
                                          std::string(64, '0').replace(0, 2, "11"), {"signChapter"}, 30));
    ASSERT_TRUE(first) << first.error();
    auto second = a_.run(create_delegation(a_.author_network(), a_.data(), crypto::SecureString(kSecretA),
                                           encoding::hex_encode(crypto::sha256(as_bytes("delegate"))),
                                           {"signOffer"}, 3650));
    ASSERT_TRUE(second) << second.error();
    // Revoking adds a file under "revocations" and leaves the revoked delegation's own file in
    // place, so the two delegations and the revocation make three files.
    auto revoked = a_.run(revoke_delegation(a_.author_network(), a_.data(), crypto::SecureString(kSecretA),
                                            first->object_hash, "Rotated"));
    ASSERT_TRUE(revoked) << revoked.error();

    // Eight bytes that read as the big-endian number 5, the length of "image", followed by those
    // five bytes: 13 bytes in all.
    std::string page(8, '\0');
    page[7] = 5;
    page += "image";
    // The hash covers the eight leading bytes as well as the image. The same token names the page
    // file and stands in the draft's staged_pages, which is how the two are tied together.
    const std::string token = encoding::hex_encode(crypto::sha256(as_bytes(page)));
    fs::create_directories(a_.data() / "chapter-imports");
    testing::write_file(a_.data() / "chapter-imports" / (token + ".page"), page);
    author::AuthorDraft draft;
    draft.id = "draft-1";
    draft.access_rail = "free";
    draft.staged_pages = {token};
    testing::write_file(a_.data() / "author-drafts.json",
                        records::to_json_text(std::vector<author::AuthorDraft>{draft}));
  }

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
  // failure it returns an empty export, and the caller's own assertions then stop the test.
  records::ipc::PublisherVaultExport exported() {
    auto result = a_.export_namespace(kSecretA);
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : records::ipc::PublisherVaultExport{};
  }
  fs::path staged_export(const records::ipc::PublisherVaultExport& e) const {
    return a_.data() / "publisher-exports" / (e.export_token + ".zarvovault");
  }

  // Key stores are declared before the devices built from them: members are constructed in this
  // order and destroyed in reverse.
  MemoryKeyStore keys_a_;
  MemoryKeyStore keys_b_;
  testing::PublisherDevice a_{keys_a_};
  // Starts without a publisher, as an import needs; SetUp touches device A alone.
  testing::PublisherDevice b_{keys_b_};
  // What creating the publisher answered on device A; a successful import on another device must
  // answer an equal view.
  records::ipc::PublisherIdentityView identity_;
};

TEST_F(PublisherBackupTest, AnExportIsSplitByAnIndependentReader) {
  const auto e = exported();
  // The size reported to the page is that of the sealed file on disk, not of its contents.
  ASSERT_EQ(fs::file_size(staged_export(e)), e.size);
  ASSERT_TRUE(encoding::is_lower_hex64(e.recovery_key.view()));

  testing::TempDir out;
  const auto split = peer({"split", staged_export(e).string(), out.path().string()}, e.recovery_key.view());
  ASSERT_EQ(split.exit_code, 0) << split.err;
  const auto summary = nlohmann::json::parse(split.out);

  const auto live = namespace_of(a_.data());
  ASSERT_EQ(live.size(), 5u);  // two delegations, a revocation, the drafts file and the page
  // Counts the paths of both groups. Each one must exist in the live namespace, so if no path is
  // listed twice, a total equal to live.size() means that no file was left out.
  std::size_t listed = 0;
  for (const std::string group : {"public_files", "draft_files"}) {
    for (const auto& path : summary[group]) {
      ++listed;
      const std::string p = path.get<std::string>();
      ASSERT_TRUE(live.contains(p)) << p;
      EXPECT_EQ(testing::read_file(out.path() / p), live.at(p)) << p;
      // Checks the hash the reader reports for the path against the live bytes, in addition to the
      // comparison of the split file itself.
      EXPECT_EQ(summary["files"][p].get<std::string>(), encoding::hex_encode(crypto::sha256(as_bytes(live.at(p)))));
    }
  }
  EXPECT_EQ(listed, live.size());
  // Ties the two sizes together: sealing the plaintext length that the reader found must give
  // exactly the exported file's length.
  EXPECT_EQ(*vault::vault_stream_length(summary["plaintext_bytes"].get<std::uint64_t>()), e.size);
  EXPECT_EQ(summary["author_vault_version"].get<int>(), 2);

  // The vault inside is the record, re-sealed under the recovery key: its plaintext is the
  // one "author.vault" holds under the device secret.
  auto own = vault::open_vault_file(as_bytes(testing::read_file(a_.data() / "author.vault")), kSecretA);
  ASSERT_TRUE(own);
  // Compared as canonical CBOR, where one record has one encoding, so equal bytes mean equal
  // records although the two vaults were sealed under different keys.
  EXPECT_EQ(to_bytes(testing::read_file(out.path() / "author-vault.payload")),
            records::to_canonical_cbor(*own).value());
}

TEST_F(PublisherBackupTest, DamagedUploadsAreRefusedAndNothingChanges) {
  const auto e = exported();
  const std::string good = testing::read_file(staged_export(e));
  struct Case {
    std::string name;
    std::string upload;
    std::string text;
  };
  std::string flipped = good;
  // Changes one bit in the middle and keeps the length, so the size check passes and the damage is
  // found by authentication.
  flipped[good.size() / 2] ^= 0x40;
  // The expected text shows which check stops each upload. One byte too few or too many is a size
  // error, while the nine-byte upload is reported as a passphrase error.
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, "streaming vault authentication failed"},
      {"a truncated backup", good.substr(0, good.size() - 1), std::string(backup::kBackupSizeInvalid)},
      {"a trailing byte", good + "\x01", std::string(backup::kBackupSizeInvalid)},
      {"a header only", good.substr(0, 9), std::string(backup::kBackupPassphraseInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stages its own upload on the same device, so anything a refused import left behind
    // would also show in the cases after it.
    const std::string token = b_.stage(c.upload);
    EXPECT_EQ(b_.import_namespace(token, e.recovery_key.view()).error(), c.text);
    EXPECT_TRUE(namespace_of(b_.data()).empty());
    EXPECT_FALSE(fs::exists(b_.data() / "author.vault"));
    EXPECT_FALSE(has_restore_leftovers(b_.data()));
    EXPECT_TRUE(fs::exists(b_.data() / "publisher-imports" / (token + ".part")));  // kept for a retry
  }

  // The same upload: a wrong passphrase first, then the right one, with no new upload.
  const std::string token = b_.stage(good);
  // Nine characters fail the length check before decryption is tried; the next line's wrong key is
  // long enough and fails in the stream instead.
  EXPECT_EQ(b_.import_namespace(token, "too short").error(), kPassphraseTooShort);
  EXPECT_EQ(b_.import_namespace(token, kSecretA).error(), "streaming vault authentication failed");
  auto identity = b_.import_namespace(token, e.recovery_key.view());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(*identity, identity_);
  EXPECT_EQ(namespace_of(b_.data()), namespace_of(a_.data()));
  EXPECT_FALSE(has_restore_leftovers(b_.data()));
  // A successful import uses up its token, so repeating it asks for a new upload. The next line
  // stages the same bytes afresh and meets the other refusal: this device now has a publisher.
  EXPECT_EQ(b_.import_namespace(token, e.recovery_key.view()).error(), kStartImportAgain);
  EXPECT_EQ(b_.import_namespace(b_.stage(good), e.recovery_key.view()).error(), kPublisherExists);
}

TEST_F(PublisherBackupTest, AFailedRollbackKeepsWhatIsNeededAndTheSameBackupStillImports) {
  const auto e = exported();
  const std::string token = b_.stage(testing::read_file(staged_export(e)));
  const fs::path live_delegations = b_.data() / "delegations";
  const fs::path live_revocations = b_.data() / "revocations";
  // Placing the revocation fails, and so does taking a placed delegation back out.
  testing::ScriptedFileOps ops;
  // The function returns the errno to fail with, or 0 to let the call through. The failed rename
  // starts the rollback, and the failed remove then breaks it, which can happen only if a
  // delegation was placed before the revocation.
  ops.set_fault([&](const testing::ScriptedFileOps::Call& call, int) {
    if (call.op == "rename" && call.to.parent_path() == live_revocations) return EIO;
    if (call.op == "remove" && call.path.parent_path() == live_delegations) return EACCES;
    return 0;
  });
  const auto failed = b_.import_namespace(token, e.recovery_key.view(), ops);
  ASSERT_FALSE(failed);
  // The message must carry both failures: first the one that stopped the restore, then, after a
  // semicolon, the one that stopped the rollback.
  EXPECT_TRUE(failed.error().starts_with("namespace restore failed: ")) << failed.error();
  EXPECT_TRUE(failed.error().contains("; rollback failed: ")) << failed.error();
  // The marker has to outlive the failed rollback, because files of the half-finished restore are
  // still in the live directories.
  EXPECT_TRUE(fs::exists(b_.data() / ".publisher-restore.pending"));
  EXPECT_TRUE(has_restore_leftovers(b_.data()));

  // Same token and no scripted faults this time: the import must cope with the marker and the
  // placed delegation, then finish as if it were the first.
  auto identity = b_.import_namespace(token, e.recovery_key.view());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(*identity, identity_);
  EXPECT_EQ(namespace_of(b_.data()), namespace_of(a_.data()));
  EXPECT_FALSE(fs::exists(b_.data() / ".publisher-restore.pending"));
}

TEST_F(PublisherBackupTest, OlderSingleContainerBackupsMadeElsewhereAreImported) {
  // The older form carries the vault sealed under the backup's own passphrase.
  auto opened = vault::unlock_author_vault(as_bytes(testing::read_file(a_.data() / "author.vault")), kSecretA,
                                           payment::free_rail());
  ASSERT_TRUE(opened);
  // Opened with the device secret and sealed again under the legacy passphrase, since the script
  // packs the vault file as it is given.
  auto resealed = vault::seal_vault(*opened, kLegacyPassphrase);
  ASSERT_TRUE(resealed);
  testing::TempDir work;
  testing::write_file(work.path() / "author.vault", as_text(*resealed));

  // Both container forms go through the same steps, each on a fresh device, because a device that
  // already has a publisher refuses an import.
  for (const int container : {1, 2}) {
    SCOPED_TRACE(container);
    MemoryKeyStore keys;
    testing::PublisherDevice device(keys);
    const fs::path legacy = work.path() / ("legacy-" + std::to_string(container));
    // After the output path come the container form and the record version, here 1, then the vault
    // and the directory the other files are read from.
    const auto made = peer({"legacy", legacy.string(), std::to_string(container), "1",
                            (work.path() / "author.vault").string(), a_.data().string()},
                           kLegacyPassphrase);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string token = device.stage(testing::read_file(legacy));
    // A wrong passphrase gives a different text here than for a streamed backup, which answers
    // "streaming vault authentication failed".
    EXPECT_EQ(device.import_namespace(token, "not the passphrase").error(), backup::kBackupPassphraseInvalid);
    auto identity = device.import_namespace(token, kLegacyPassphrase);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(*identity, identity_);
    EXPECT_EQ(namespace_of(device.data()), namespace_of(a_.data()));
    EXPECT_FALSE(has_restore_leftovers(device.data()));
  }

  // A record version other than 1 is refused after decryption.
  MemoryKeyStore keys;
  testing::PublisherDevice device(keys);
  const fs::path legacy = work.path() / "legacy-v2-record";
  // Differs from the successful run with container 2 only in the record version, the second "2",
  // so the refusal below can be put down to that alone.
  ASSERT_EQ(peer({"legacy", legacy.string(), "2", "2", (work.path() / "author.vault").string(), a_.data().string()},
                 kLegacyPassphrase)
                .exit_code,
            0);
  EXPECT_EQ(device.import_namespace(device.stage(testing::read_file(legacy)), kLegacyPassphrase).error(),
            backup::kBackupUnsupported);
  EXPECT_TRUE(namespace_of(device.data()).empty());
}

}  // namespace
}  // namespace ruded::app
