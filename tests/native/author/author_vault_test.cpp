/*
 * Checks the author's record in memory: what a new one holds, how its payment wallet is made once
 * and then kept, where the size limit falls, and which chapters may be started. Records come from
 * new_vault with a one-byte seed, so the same root secret can be built again for the expected
 * value. Chapters that already exist are imitated by putting a key or a head into the record by
 * hand. Error texts are compared whole, so rewording a message breaks these tests.
 */
#include "native/author/author_vault.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/identity/publisher_identity.hpp"
#include "native/network/onion_identity.hpp"
#include "native/records/vault_payload.hpp"

namespace ruded::author {
namespace {

// Equal bytes give equal secrets, so a test can rebuild the secret of a record instead of reading
// it back.
crypto::SecretKey32 root_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return crypto::SecretKey32(bytes);
}

Bytes32 id_of(std::uint8_t byte) {
  Bytes32 id{};
  id.fill(byte);
  return id;
}

// Uses EXPECT_TRUE because gtest's fatal ASSERT macros cannot be used in a function that returns a
// value.
AuthorVault new_vault(std::uint8_t root = 1) {
  auto vault = create_author_vault(root_of(root), payment::free_rail());
  EXPECT_TRUE(vault);
  return std::move(*vault);
}

TEST(AuthorVaultTest, ANewRecordIsEmptyButForItsRootSecretAndAWallet) {
  const AuthorVault vault = new_vault(7);
  EXPECT_EQ(vault.payload.root_secret, root_of(7));
  ASSERT_TRUE(vault.payload.payment_wallet);
  EXPECT_EQ(vault.payment_verifier->name(), "free");
  records::PublisherVaultPayload empty;
  empty.root_secret = root_of(7);
  // The wallet is copied over so that the comparison below covers the other fields: any further
  // field that creation filled in would make the payloads differ.
  empty.payment_wallet = vault.payload.payment_wallet;
  EXPECT_EQ(vault.payload, empty);
}

TEST(AuthorVaultTest, AWalletIsCreatedOnceAndThenKept) {
  AuthorVault vault = new_vault();
  vault.payload.payment_wallet.reset();  // a record from an older file
  auto first = ensure_author_payment_wallet(vault);
  ASSERT_TRUE(first);
  // The address is taken as a string before the second call, so the comparison does not rest on
  // two references to the same wallet.
  const std::string address = wallet::payment_wallet_address(first->get());
  auto second = ensure_author_payment_wallet(vault);
  ASSERT_TRUE(second);
  EXPECT_EQ(wallet::payment_wallet_address(second->get()), address);

  records::ReaderLibrary library;
  auto reader = ensure_reader_payment_wallet(library);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(library.payment_wallet);
  // Compares addresses in memory: the second call must return the wallet stored in the library,
  // not a copy or a new one.
  EXPECT_EQ(&ensure_reader_payment_wallet(library)->get(), &*library.payment_wallet);
}

TEST(AuthorVaultTest, ThePortableLimitAdmitsExactlyTheEncodedLength) {
  const AuthorVault vault = new_vault();
  const auto encoded = records::encode_publisher_vault_payload(vault.payload);
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(check_portable_vault_limit(vault, encoded->size()));
  // The limit is inclusive: a record of n encoded bytes passes a limit of n and is refused at n -
  // 1.
  const auto refused = check_portable_vault_limit(vault, encoded->size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "storage error: publisher replay history reached the portable vault limit");
}

TEST(AuthorVaultTest, TheOnionIdentityIsTheRootSecretsAndStable) {
  const AuthorVault vault = new_vault(3);
  auto identity = vault_onion_service_identity(vault);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, *network::derive_onion_service_identity(root_of(3).view()));
  EXPECT_EQ(*vault_onion_service_identity(vault), *identity);
  // Only the seed differs between the two records, 3 against 4, so the identity must follow the
  // root secret.
  EXPECT_NE(*vault_onion_service_identity(new_vault(4)), *identity);
}

TEST(AuthorVaultTest, BeginningAChapterChecksItsContent) {
  const AuthorVault vault = new_vault();
  const std::vector<std::string> one_locator = {"ruded-author://blobs"};
  struct Case {
    std::string title;
    std::uint64_t pages;
    std::string media_type;
    std::vector<std::string> locators;
    bool valid;
  };
  // Four bytes in UTF-8, as the no-break space takes two. The first title is thus 4 + 512 + 4 =
  // 520 bytes long and still passes, because it is trimmed before it is held to 512.
  const std::string spaces = " \t\u00a0";  // Unicode white space around the counted text
  // Each row departs from a valid call in one respect, on both sides of a limit where there is
  // one: 512 title bytes, 1 to 500 pages, 128 media type bytes, 1 to 8 locators of up to 2048
  // bytes. One blank locator spoils the list.
  const std::vector<Case> cases = {
      {spaces + std::string(512, 't') + spaces, 1, "image/avif", one_locator, true},
      {std::string(513, 't'), 1, "image/avif", one_locator, false},
      {"   ", 1, "image/avif", one_locator, false},
      {"Title", 0, "image/avif", one_locator, false},
      {"Title", 500, "image/avif", one_locator, true},
      {"Title", 501, "image/avif", one_locator, false},
      {"Title", 1, std::string(128, 'm'), one_locator, true},
      {"Title", 1, std::string(129, 'm'), one_locator, false},
      {"Title", 1, "  ", one_locator, false},
      {"Title", 1, "image/avif", {}, false},
      {"Title", 1, "image/avif", std::vector<std::string>(8, "l"), true},
      {"Title", 1, "image/avif", std::vector<std::string>(9, "l"), false},
      {"Title", 1, "image/avif", {"x" + std::string(2047, ' ')}, true},
      {"Title", 1, "image/avif", {"x" + std::string(2048, ' ')}, false},  // counted untrimmed
      {"Title", 1, "image/avif", {"l", " "}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto begun = begin_chapter_encryption(vault, id_of(1), id_of(2), c.title, c.pages, 1700000000, c.media_type,
                                          c.locators);
    EXPECT_EQ(begun.has_value(), c.valid) << "case " << i;
    // The second condition keeps error() from being called on a success when a row that should
    // fail is accepted.
    if (!c.valid && !begun) {
      EXPECT_EQ(begun.error().message(), "chapter content, metadata, or locators are invalid") << "case " << i;
    }
  }

  auto begun = begin_chapter_encryption(vault, id_of(1), id_of(2), "  First chapter ", 3, 1700000000, "image/avif",
                                        one_locator);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->title, "First chapter");
  EXPECT_EQ(begun->publisher_id, identity::vault_publisher_id(vault.payload));
  // A first version has sequence 1 and no predecessor. The page list starts empty with room
  // reserved for the announced number of pages.
  EXPECT_EQ(begun->sequence, 1u);
  EXPECT_FALSE(begun->previous);
  EXPECT_TRUE(begun->pages.empty());
  EXPECT_GE(begun->pages.capacity(), 3u);
  auto again = begin_chapter_encryption(vault, id_of(1), id_of(2), "First chapter", 3, 1700000000, "image/avif",
                                        one_locator);
  EXPECT_NE(again->chapter_key, begun->chapter_key) << "each start draws its own key";
  EXPECT_TRUE(vault.payload.chapter_keys.empty()) << "nothing is stored in the record";
}

TEST(AuthorVaultTest, AKnownChapterIsNotBegunAgain) {
  const std::vector<std::string> locators = {"ruded-author://blobs"};
  AuthorVault with_key = new_vault();
  with_key.payload.chapter_keys.emplace(id_of(2), root_of(9));
  AuthorVault with_head = new_vault();
  with_head.payload.chapter_heads.emplace(id_of(2), records::ManifestRef{});
  // A key or a head alone is enough to refuse. The head is a default value, so its presence counts
  // and not its content.
  for (const AuthorVault* vault : {&with_key, &with_head}) {
    auto refused = begin_chapter_encryption(*vault, id_of(1), id_of(2), "Title", 1, 1, "image/avif", locators);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "chapter already exists; revisions must use its signed manifest head");
  }
}

TEST(AuthorVaultTest, TheFixedErrorsDisplayTheirTexts) {
  EXPECT_EQ(chapter_offer_version_overflow().display(), "invalid protocol object: chapter offer version overflow");
  EXPECT_EQ(chapter_key_unavailable().display(), "invalid protocol object: chapter key is not available");
  EXPECT_EQ(gift_ledger_unavailable().display(), "storage error: gift commitment ledger is unavailable");
  EXPECT_EQ(gift_intent_unavailable().display(), "invalid protocol object: gift intent is unavailable");
}

}  // namespace
}  // namespace ruded::author
