// "author.vault", "reader.vault" and the legacy backup as bytes: the records sealed in the
// vault container and opened again, and every way a damaged file is refused.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "native/author/author_vault.hpp"
#include "native/crypto/random.hpp"
#include "native/records/canonical.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_value.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/legacy_backup.hpp"
#include "native/vault/reader_vault_file.hpp"
#include "native/vault/vault.hpp"
#include "native/vault/detail/vault_cipher.hpp"

namespace ruded::vault {
namespace {

constexpr std::string_view kPassphrase = "a device secret of some length";

// Draws a new root key, so separate calls give different vaults. EXPECT is used because ASSERT
// works just in functions that return void. std::move is needed because *vault is not a local
// name, so returning it would not move it by itself.
author::AuthorVault new_author_vault() {
  crypto::SecretKey32 root;
  EXPECT_TRUE(crypto::random_bytes(root.span()));
  auto vault = author::create_author_vault(root, payment::free_rail());
  EXPECT_TRUE(vault);
  return std::move(*vault);
}

TEST(AuthorVaultFileTest, SealsTheCanonicalPayloadAndOpensItAgain) {
  const author::AuthorVault vault = new_author_vault();
  auto sealed = seal_vault(vault, kPassphrase);
  ASSERT_TRUE(sealed);
  const auto canonical = records::encode_publisher_vault_payload(vault.payload);
  // The container adds 65 bytes: 8 of magic, 1 of version, 16 of salt, 24 of nonce and 16 of tag.
  // The ciphertext is as long as the plaintext.
  EXPECT_EQ(sealed->size(), canonical->size() + 65);
  EXPECT_EQ((*sealed)[8], 2);
  // A second seal draws a new salt and nonce; both open to the same record.
  auto again = seal_vault(vault, kPassphrase);
  EXPECT_NE(*again, *sealed);
  for (const Bytes* file : {&*sealed, &*again}) {
    auto opened = unlock_author_vault(*file, kPassphrase, payment::free_rail());
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->payload, vault.payload);
    EXPECT_EQ(opened->payment_verifier->name(), "free");
  }
}

TEST(AuthorVaultFileTest, RefusesAShortPassphraseBeforeAnythingElse) {
  const author::AuthorVault vault = new_author_vault();
  // Eleven bytes against a limit of twelve; the two passphrases below have exactly twelve.
  EXPECT_EQ(seal_vault(vault, "elevenbytes").error().display(),
            "invalid protocol object: vault passphrase must be at least 12 bytes");
  EXPECT_TRUE(seal_vault(vault, "twelve bytes"));
  EXPECT_TRUE(seal_vault(vault, "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc"));  // 6 characters, 12 bytes
}

// Every region of a sealed file, damaged once: the header is refused before a key is
// derived; any other change fails authentication; nothing is decoded from a damaged file.
TEST(AuthorVaultFileTest, EveryDamageIsRefused) {
  const author::AuthorVault vault = new_author_vault();
  const Bytes sealed = *seal_vault(vault, kPassphrase);
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  // Flipping the lowest bit changes a byte whatever its value, and working on a copy keeps each
  // case to one damage. At offset 8 it turns version 2 into 3.
  const auto flipped = [&](std::size_t at) {
    Bytes copy = sealed;
    copy[at] ^= 0x01;
    return copy;
  };
  const std::string header = "invalid protocol object: invalid vault header";
  const std::string crypto = "cryptographic operation failed";
  // Offsets follow the layout: magic 0 to 7, version 8, salt 9 to 24, nonce 25 to 48, ciphertext
  // from 49, tag in the last 16 bytes. Version 1 is known, so that file passes the header check
  // and fails at the tag. 64 bytes is one short of an empty container and counts as a bad header;
  // a longer file cut or extended by one byte has its tag taken from the wrong place.
  const std::vector<Case> cases = {
      {"magic", flipped(0), header},
      {"version 2 -> 3", flipped(8), header},
      {"version 2 -> 1", [&] { Bytes c = sealed; c[8] = 1; return c; }(), crypto},
      {"salt", flipped(9), crypto},
      {"nonce", flipped(25 + 23), crypto},
      {"ciphertext", flipped(49), crypto},
      {"tag", flipped(sealed.size() - 1), crypto},
      {"truncated to 64 bytes", Bytes(sealed.begin(), sealed.begin() + 64), header},
      {"truncated by one byte", Bytes(sealed.begin(), sealed.end() - 1), crypto},
      {"one byte appended", [&] { Bytes c = sealed; c.push_back(0); return c; }(), crypto},
      {"empty", Bytes(), header},
  };
  for (const Case& c : cases) {
    auto opened = unlock_author_vault(c.file, kPassphrase, payment::free_rail());
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().display(), c.error) << c.what;
  }
  // A wrong passphrase gives the same error as a damaged file, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(unlock_author_vault(sealed, "another passphrase", payment::free_rail()).error().display(), crypto);
}

// A container of version 1 (the magic alone as associated data), sealed by hand.
Bytes seal_version1(ByteView plaintext, std::string_view passphrase) {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 24> nonce{};
  EXPECT_TRUE(crypto::random_bytes(salt));
  EXPECT_TRUE(crypto::random_bytes(nonce));
  auto key = derive_vault_key(passphrase, salt);
  // The fields carry no lengths and are found by offset, so the order of these appends is the file
  // format.
  Bytes file = to_bytes(kVaultMagic);
  file.push_back(1);
  file.insert(file.end(), salt.begin(), salt.end());
  file.insert(file.end(), nonce.begin(), nonce.end());
  Bytes ciphertext(plaintext.size());
  std::array<std::uint8_t, 16> tag{};
  // The version byte is not part of the associated data here. The reader must supply the same
  // bytes, or the tag does not match.
  EXPECT_TRUE(detail::xchacha_seal(*key, nonce, as_bytes(kVaultMagic), plaintext, ciphertext, tag));
  file.insert(file.end(), ciphertext.begin(), ciphertext.end());
  file.insert(file.end(), tag.begin(), tag.end());
  return file;
}

TEST(AuthorVaultFileTest, AVersionOneFileOpensAndIsSealedAgainAsVersionTwo) {
  const author::AuthorVault vault = new_author_vault();
  const auto canonical = records::encode_publisher_vault_payload(vault.payload);
  const Bytes version1 = seal_version1(canonical->view(), kPassphrase);
  auto opened = unlock_author_vault(version1, kPassphrase, payment::free_rail());
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->payload, vault.payload);
  // Relabelling does not upgrade a file: as version 2 it is checked with other associated data,
  // and the old tag fails. It has to be opened and sealed anew, as below.
  Bytes as_version2 = version1;
  as_version2[8] = 2;
  EXPECT_EQ(unlock_author_vault(as_version2, kPassphrase, payment::free_rail()).error().display(),
            "cryptographic operation failed");
  auto resealed = seal_vault(*opened, kPassphrase);
  EXPECT_EQ((*resealed)[8], 2);
}

TEST(AuthorVaultFileTest, APlaintextThatIsNotAVaultPayloadIsNamed) {
  // An empty plaintext gives the smallest container, 65 bytes. It authenticates, so the refusal
  // comes from decoding the record, which the message's prefix shows.
  auto empty = seal_vault_container({}, kPassphrase);
  ASSERT_EQ(empty->size(), 65u);
  const auto refused = open_vault_file(*empty, kPassphrase);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("vault payload: ")) << refused.error().message();
  // A reader library sealed under the same passphrase authenticates too; it is again the decoding
  // that refuses it as an author vault.
  auto reader = seal_reader_library_vault(records::ReaderLibrary{}, kPassphrase);
  EXPECT_TRUE(open_vault_file(*reader, kPassphrase).error().message().starts_with("vault payload: "));
}

TEST(ReaderVaultFileTest, SealsAllTwelveKeysInCanonicalOrderAndOpensThem) {
  records::ReaderLibrary library;
  library.preferences.cache_limit_bytes = kMinCacheLimitBytes;
  auto sealed = seal_reader_library_vault(library, kPassphrase);
  ASSERT_TRUE(sealed);
  // Opening just the container gives the plaintext, where the stored order of the keys can be
  // seen; a decoded ReaderLibrary would no longer show it.
  auto plaintext = open_vault_container(*sealed, kPassphrase);
  ASSERT_TRUE(plaintext);
  records::RecordDecoder decoder(plaintext->view());
  auto tree = records::decode_cbor_value(decoder);
  ASSERT_TRUE(tree);
  std::vector<std::string> keys;
  for (const auto& entry : tree->entries()) keys.emplace_back(entry.key.as_text());
  // Canonical order puts shorter keys first and compares equal lengths byte by byte: "preferences"
  // has 11 bytes, "entitlements" 12, and "payment_wallet" precedes "pending_access", both 14,
  // because 'a' is below 'e'. Keys the test never filled are written as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"preferences", "entitlements", "payment_wallet", "pending_access",
                                            "product_grants", "automatic_spend", "prepared_access",
                                            "trusted_manifests", "trusted_publishers", "pending_fulfillments",
                                            "pending_product_access", "prepared_product_access"}));
  auto opened = open_reader_library_vault(*sealed, kPassphrase);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, library);
  EXPECT_EQ(open_reader_library_vault(*sealed, "the wrong passphrase").error().display(),
            "cryptographic operation failed");
  EXPECT_EQ(seal_reader_library_vault(library, "elevenbytes").error().message(),
            "vault passphrase must be at least 12 bytes");
}

TEST(ReaderVaultFileTest, CacheLimitsAreHeldToTheirBoundsContentFirst) {
  struct Case {
    std::uint64_t content;
    std::uint64_t seed;
    std::string error;  // empty: accepted
  };
  const std::string content = "cache limit is outside the native resource bounds";
  const std::string seed = "seed cache limit is outside the native resource bounds";
  const std::uint64_t ok = 268435456;
  // Both limits run from 1048576 (2^20) to 68719476736 (2^36), ends included; one less or one more
  // is refused. With both at 0 the content error comes back, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {1048576, ok, ""},           {68719476736, ok, ""},    {1048575, ok, content},
      {68719476737, ok, content},  {0, ok, content},         {ok, 1048576, ""},
      {ok, 68719476736, ""},       {ok, 1048575, seed},      {ok, 68719476737, seed},
      {0, 0, content},
  };
  for (const Case& c : cases) {
    records::ReaderPreferences preferences;
    preferences.cache_limit_bytes = c.content;
    preferences.seed_and_earn.cache_limit_bytes = c.seed;
    const auto checked = check_cache_limits(preferences);
    // Success becomes an empty string, so one comparison serves accepted and refused cases alike.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error) << c.content << " " << c.seed;
  }
}

TEST(LegacyBackupTest, OpensTheRecordAndRefusesAnythingElse) {
  records::PublisherNamespaceBackup backup;
  // Plain text stands in the vault field: opening the backup hands these bytes back without trying
  // to unseal them.
  backup.author_vault = to_bytes(std::string_view("sealed vault bytes"));
  backup.public_files.emplace("delegations/ab.cbor", to_bytes(std::string_view("object")));
  backup.version = 2;  // any version decodes here; the import refuses it
  auto plaintext = records::to_canonical_cbor(backup);
  ASSERT_TRUE(plaintext);
  auto sealed = seal_vault_container(*plaintext, kPassphrase);
  auto opened = open_legacy_publisher_backup(*sealed, kPassphrase);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, backup);

  EXPECT_EQ(open_legacy_publisher_backup(*sealed, "the wrong passphrase").error().display(),
            "cryptographic operation failed");
  // An author vault is not a backup.
  const auto payload = records::encode_publisher_vault_payload(new_author_vault().payload);
  // Sealed under the same passphrase, the payload authenticates, so the refusal comes from
  // decoding it as a backup. The prefix is the one an author vault's decoding gives, so it does
  // not tell which record was expected.
  auto vault = seal_vault_container(payload->view(), kPassphrase);
  const auto refused = open_legacy_publisher_backup(*vault, kPassphrase);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("vault payload: ")) << refused.error().message();
}

}  // namespace
}  // namespace ruded::vault
