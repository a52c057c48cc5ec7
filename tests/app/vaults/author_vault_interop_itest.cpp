// "author.vault" against independent implementations: the container opened and sealed by
// @noble/hashes and @noble/ciphers (tests/native/vault/noble_vault.mjs), the plaintext read
// and written by python3-cbor2 with the identity derived by python3-cryptography.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/state/author_network_state.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "app/vaults/create_publisher.hpp"
#include "native/encoding/hex.hpp"
#include "native/identity/publisher_identity.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace author_vault_interop_itest {

// The literal is split after \xa9 because a hex escape takes in every hex digit that follows, so
// the c of "cret" would be read as part of it. The bytes c3 a9 make the passphrase non-ASCII: both
// sides must derive the key from the same UTF-8 bytes.
constexpr std::string_view kSecret = "Device s\xc3\xa9" "cret for the interop test";

class AuthorVaultInteropTest : public ::testing::Test {
 protected:
  // The passphrase travels in the environment, not in the arguments. A non-zero exit is recorded
  // without ending the test, which goes on with whatever was printed.
  std::string noble(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node", ruded::testing::test_dir() + "/native/vault/noble_vault.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    options.env = {"VAULT_PASSPHRASE=" + std::string(kSecret)};
    const auto result = testing::run_process(argv, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }
  // Takes no passphrase, since it works on plaintext only: noble() must have opened a container
  // first, or seals afterwards what is written here.
  std::string peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", ruded::testing::test_dir() + "/app/vaults/author_vault_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testing::run_process(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  testing::TempDir dir_;
  AuthorNetworkState network_;
  async::Runtime runtime_;
};

TEST_F(AuthorVaultInteropTest, ACreatedVaultIsReadByAnIndependentImplementation) {
  auto identity = testing::run_sync(runtime_, create_publisher(network_, data(), crypto::SecureString(kSecret)));
  ASSERT_TRUE(identity) << identity.error();
  noble({"open-container", (data() / "author.vault").string(), path("plain")});
  std::istringstream seen(peer({"inspect", path("plain")}));
  std::string publisher_id, canonical, keys, wallet;
  // Extraction splits at whitespace, so a missing word leaves its string empty and fails its own
  // comparison below.
  seen >> publisher_id >> canonical >> keys >> wallet;
  EXPECT_EQ(publisher_id, identity->publisher_id);
  EXPECT_EQ(canonical, "canonical");
  EXPECT_EQ(keys, "17");
  EXPECT_EQ(wallet, "wallet");
}

// A vault of an older release (version 1, no wallet, keys in any order) opens, gains its wallet
// and is written again in today's form, which the independent reader reads back.
TEST_F(AuthorVaultInteropTest, AnOlderVaultSealedElsewhereOpensAndIsCompleted) {
  std::filesystem::create_directories(data());
  std::string publisher_id = peer({"older", path("older.plain")});
  publisher_id.pop_back();  // the newline
  noble({"seal-container", (data() / "author.vault").string(), "1", path("older.plain")});

  // Opening does more than decrypt here: the same call adds the wallet and seals the file again,
  // which is why the container is opened a second time below.
  auto vault = testing::run_sync(runtime_, open_author_vault(data(), kSecret));
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_EQ(encoding::hex_encode(identity::vault_publisher_id(vault->payload)), publisher_id);
  ASSERT_TRUE(vault->payload.payment_wallet);

  noble({"open-container", (data() / "author.vault").string(), path("completed.plain")});
  // The whole line is compared, newline included. The publisher id must equal the one the peer
  // made, so completing the vault may not replace the identity.
  EXPECT_EQ(peer({"inspect", path("completed.plain")}), publisher_id + " canonical 17 wallet\n");
}

}  // namespace author_vault_interop_itest
}  // namespace ruded::app
