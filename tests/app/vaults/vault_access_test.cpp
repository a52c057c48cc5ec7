// The author and reader vault files as the command bodies reach them, and create_publisher.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>

#include "app/state/author_network_state.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "app/vaults/create_publisher.hpp"
#include "app/vaults/reader_vault_access.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/reader_vault_file.hpp"
#include "support/async_run.hpp"
#include "support/running_service.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace vault_access_test {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets its own temporary directory, network state and runtime. data() names a
// subdirectory that does not exist until the code under test or the test itself makes it, so tests
// can check who creates it and when.
class VaultAccessTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path author_file() const { return data() / "author.vault"; }
  std::string read(const std::filesystem::path& path) const { return testing::read_file(path); }

  // Blocks the test thread until the coroutine has finished on runtime_, so consecutive calls
  // never overlap; overlapping work has to be spawned by hand.
  template <class T>
  T run(async::awaitable<T> task) {
    return testing::run_sync(runtime_, std::move(task));
  }
  std::expected<contract::PublisherIdentityView, std::string> create(std::string_view secret = kSecret) {
    return run(create_publisher(network_, data(), crypto::SecureString(secret)));
  }

  testing::TempDir dir_;
  AuthorNetworkState network_;
  async::Runtime runtime_;
};

TEST_F(VaultAccessTest, ACreatedPublisherOpensWithTheSecretAndAnswersItsIdentity) {
  // The directory must be absent at the start: the permissions checked below are then those
  // create_publisher gave it.
  ASSERT_FALSE(std::filesystem::exists(data()));
  auto identity = create();
  ASSERT_TRUE(identity) << identity.error();
  // The mask drops bits outside 0777, and equality then asks for exactly 0700: full access for the
  // owner and none for group or others.
  EXPECT_EQ(std::filesystem::status(data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const Bytes root_key = *encoding::hex_decode(identity->root_public_key);
  // The identifier is the hash of the decoded key bytes; hashing the hex text would give another
  // value.
  EXPECT_EQ(identity->publisher_id, encoding::hex_encode(crypto::sha256(root_key)));
  // 2 characters for "0x" and 40 hex digits for the 20 address bytes.
  EXPECT_EQ(identity->payment_wallet_address.size(), 42u);
  EXPECT_TRUE(identity->payment_wallet_address.starts_with("0x"));
  // The address is given in lower case throughout, without checksum capitals.
  EXPECT_EQ(identity->payment_wallet_address.find_first_of("ABCDEF"), std::string::npos);

  auto vault = run(open_author_vault(data(), kSecret));
  ASSERT_TRUE(vault) << vault.error();
  // Compares the answer of the creation with what was really sealed on disk.
  EXPECT_EQ(encoding::hex_encode(identity::vault_publisher_id(vault->payload)), identity->publisher_id);
  EXPECT_EQ(wallet::payment_wallet_address(*vault->payload.payment_wallet), identity->payment_wallet_address);

  // Never twice: the first vault is left as it was.
  const std::string first = read(author_file());
  EXPECT_EQ(create().error(), "A publisher identity already exists on this device.");
  EXPECT_EQ(read(author_file()), first);
}

TEST_F(VaultAccessTest, CreationIsRefusedByItsOwnRules) {
  // Eleven bytes, one short of the minimum, and nothing may be written.
  EXPECT_EQ(create("elevenbytes").error(), "Use a passphrase of at least 12 characters.");
  EXPECT_FALSE(std::filesystem::exists(author_file()));
  // Each of the six characters takes two bytes in UTF-8, so the minimum of 12 is met by the byte
  // count. This creation succeeds and leaves a vault, which the next step has to remove.
  EXPECT_TRUE(create("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc")) << "twelve bytes in six characters";

  std::filesystem::remove(author_file());
  // With the vault file gone, this directory alone must count as an existing identity.
  std::filesystem::create_directory(data() / ".publisher-restore.pending");
  EXPECT_EQ(create().error(), "A publisher identity already exists on this device.");
  EXPECT_FALSE(std::filesystem::exists(author_file()));
  // Taken away so that the next refusal can come only from the running service.
  std::filesystem::remove(data() / ".publisher-restore.pending");

  // With the author service running, even an existing vault is not looked at.
  ruded::testing::install_running_service(network_, runtime_.executor());
  EXPECT_EQ(create().error(), "Stop the Author Onion Service before changing publisher state.");
  EXPECT_FALSE(std::filesystem::exists(author_file()));
}

TEST_F(VaultAccessTest, TwoCreationsAtOnceMakeOneIdentity) {
  // Both coroutines are spawned before either result is awaited, and they share one network state
  // and one data directory. Going through run() would finish the first before the second began.
  auto first = boost::asio::co_spawn(runtime_.executor(), create_publisher(network_, data(), crypto::SecureString(kSecret)),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.executor(),
                                      create_publisher(network_, data(), crypto::SecureString(kSecret)),
                                      boost::asio::use_future);
  auto a = first.get();
  auto b = second.get();
  // Exactly one may succeed, but which one is left open, so the winner and the loser are picked
  // from the results.
  EXPECT_NE(a.has_value(), b.has_value());
  const auto& refused = a ? b : a;
  EXPECT_EQ(refused.error(), "A publisher identity already exists on this device.");
  const auto& made = a ? a : b;
  // The file must hold the identity that was reported as made: the refused creation may not have
  // overwritten it.
  auto vault = run(open_author_vault(data(), kSecret));
  ASSERT_TRUE(vault);
  EXPECT_EQ(encoding::hex_encode(identity::vault_publisher_id(vault->payload)), made->publisher_id);
}

TEST_F(VaultAccessTest, OpeningRefusesAMissingOrDamagedVaultInOneSentenceEach) {
  EXPECT_EQ(run(open_author_vault(data(), kSecret)).error(), "Create a publisher identity first.");
  ASSERT_TRUE(create());
  const std::string sealed = read(author_file());
  EXPECT_EQ(run(open_author_vault(data(), "the wrong passphrase")).error(), "The publisher passphrase is incorrect.");
  // Cut to 10 bytes, cut by the last byte, and one bit flipped at offset 60 with the length
  // unchanged. Each gives the same sentence as a wrong passphrase, so the answer does not tell
  // damage from a mistyped secret.
  for (const std::string& damaged : {sealed.substr(0, 10), sealed.substr(0, sealed.size() - 1),
                                     [&] { std::string c = sealed; c[60] ^= 1; return c; }()}) {
    testing::write_file(author_file(), damaged);
    EXPECT_EQ(run(open_author_vault(data(), kSecret)).error(), "The publisher passphrase is incorrect.");
  }
}

TEST_F(VaultAccessTest, AVaultWithoutAWalletGainsOneOnceAndIsWrittenAgain) {
  ASSERT_TRUE(create());
  auto vault = run(open_author_vault(data(), kSecret));
  // Dropping the wallet and storing the vault again makes a file that lacks one but keeps its
  // identity.
  vault->payload.payment_wallet.reset();
  ASSERT_TRUE(run(store_author_vault(data(), kSecret, *vault)));
  const std::string without = read(author_file());

  auto completed = run(open_author_vault(data(), kSecret));
  ASSERT_TRUE(completed);
  ASSERT_TRUE(completed->payload.payment_wallet);
  const std::string rewritten = read(author_file());
  EXPECT_NE(rewritten, without);
  // Compares the bytes at offsets 9 to 48, so the completed vault is sealed anew and does not
  // reuse the values of the earlier file.
  EXPECT_NE(rewritten.substr(9, 40), without.substr(9, 40)) << "a new salt and nonce";

  // The wallet must have been persisted, not just filled in for the caller: a second opening finds
  // the same one and has no reason to write.
  auto again = run(open_author_vault(data(), kSecret));
  EXPECT_EQ(*again->payload.payment_wallet, *completed->payload.payment_wallet);
  EXPECT_EQ(read(author_file()), rewritten) << "a vault with a wallet is not written";
}

TEST_F(VaultAccessTest, TheReaderVaultIsCreatedOnFirstUseAndKeptAfterwards) {
  // The length is checked before anything touches the disk, so not even the data directory
  // appears.
  EXPECT_EQ(run(open_reader_vault(data(), "elevenbytes")).error(), "Use a passphrase of at least 12 characters.");
  EXPECT_FALSE(std::filesystem::exists(data()));

  auto library = run(open_reader_vault(data(), kSecret));
  ASSERT_TRUE(library) << library.error();
  ASSERT_TRUE(library->payment_wallet);
  // A default library with only the wallet taken over: equality shows that the first opening sets
  // nothing else.
  records::ReaderLibrary expected;
  expected.payment_wallet = library->payment_wallet;
  EXPECT_EQ(*library, expected);
  const std::string file = read(data() / "reader.vault");
  auto again = run(open_reader_vault(data(), kSecret));
  EXPECT_EQ(*again, *library);
  EXPECT_EQ(read(data() / "reader.vault"), file);

  EXPECT_EQ(run(open_reader_vault(data(), "the wrong passphrase")).error(), "The reader passphrase is incorrect.");
  // Truncation is answered with the same sentence as a wrong passphrase.
  testing::write_file(data() / "reader.vault", file.substr(0, 64));
  EXPECT_EQ(run(open_reader_vault(data(), kSecret)).error(), "The reader passphrase is incorrect.");
}

TEST_F(VaultAccessTest, AReaderVaultOutsideTheCacheBoundsIsRefusedAndNotWritten) {
  records::ReaderLibrary library;
  // 1048575 is 2^20 - 1, one byte under 1 MiB.
  library.preferences.seed_and_earn.cache_limit_bytes = 1048575;
  // Saving accepts the value, so the refusal below comes from opening. The vault goes straight
  // into the temporary directory, which already exists, because no step of this test creates
  // data().
  ASSERT_TRUE(run(save_reader_vault(data().parent_path(), kSecret, library)));
  const std::filesystem::path file = data().parent_path() / "reader.vault";
  const std::string before = read(file);
  EXPECT_EQ(run(open_reader_vault(data().parent_path(), kSecret)).error(),
            "invalid protocol object: seed cache limit is outside the native resource bounds");
  EXPECT_EQ(read(file), before);
}

}  // namespace vault_access_test
}  // namespace ruded::app
