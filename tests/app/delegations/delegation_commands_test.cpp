// create_delegation and revoke_delegation over a real author vault in a sandboxed data
// directory: the texts and limits of each request, the pair of files each success writes, and
// what list_delegations then reports.
#include "app/delegations/delegation_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/delegations/delegation_listing.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "native/crypto/ed25519.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/vault/author_vault_file.hpp"
#include "support/publisher_device.hpp"

namespace ruded::app {
namespace delegation_commands_test {

namespace fs = std::filesystem;

// Creates the publisher and later unlocks its vault, so the commands and the vault() helper must
// use the same value.
constexpr std::string_view kSecret = "0f1ea523e31d01c0254141b42fe3715125d047544f0ceb58c39d1500dff5a33a";

// Gives the public key of a secret made of 32 equal bytes, as 64 hex digits. The same seed gives
// the same key in every run, so a test can name one delegate twice.
std::string hex_key(std::uint8_t seed) {
  Bytes32 secret{};
  secret.fill(seed);
  return encoding::hex_encode(identity::root_public_key_from_secret(crypto::SecretKey32(secret).view()));
}

// Each test gets its own device with a publisher already created, so author.vault exists before
// the first command. The helpers run the commands to their end and then look at the files and the
// vault, not just at the answers.
class DelegationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { identity_ = device_.create_publisher(kSecret); }

  std::expected<contract::DelegationSummary, std::string> create(std::string key,
                                                                     std::vector<std::string> capabilities,
                                                                     std::uint16_t days = 30,
                                                                     std::string_view secret = kSecret) {
    return device_.run(create_delegation(device_.author_network(), device_.data(), crypto::SecureString(secret),
                                         std::move(key), std::move(capabilities), days));
  }
  // Folds success and failure into one string, so a single comparison covers both.
  std::string revoke(std::string hash, std::string reason = "Key lost") {
    auto revoked = device_.run(revoke_delegation(device_.author_network(), device_.data(),
                                                 crypto::SecureString(kSecret), std::move(hash), std::move(reason)));
    return revoked ? "ok" : revoked.error();
  }
  // A failed listing is recorded as a test failure and then returned as no rows, so the caller's
  // own checks still run.
  std::vector<contract::DelegationSummary> listed() {
    auto rows = device_.run(list_delegations(device_.data()));
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or(std::vector<contract::DelegationSummary>{});
  }
  // Reads and unlocks the file anew on every call, so the tests see what a command really saved.
  author::AuthorVault vault() {
    auto opened = vault::unlock_author_vault(as_bytes(testing::read_file(device_.data() / "author.vault")), kSecret,
                                             payment::free_rail());
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  // A directory that was never created counts as zero files. Every entry counts, whatever its
  // name, but subdirectories are not searched.
  std::size_t files_in(std::string_view dir) {
    if (!fs::exists(device_.data() / dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(device_.data() / dir), {}));
  }

  // Declared before `device_`, which is constructed with it: members are built in this order and
  // destroyed in reverse, so the store outlives the device.
  MemoryKeyStore key_store_;
  testing::PublisherDevice device_{key_store_};
  contract::PublisherIdentityView identity_;
};

TEST_F(DelegationCommandsTest, LifetimesOfZeroToOverTenYears) {
  const std::string key = hex_key(0x51);
  // The longest lifetime is 3650 days, ten times 365 with no leap days. The values sit on both
  // sides of each limit, and 65535 is the largest the parameter can hold.
  for (const auto& [days, accepted] : std::vector<std::pair<std::uint16_t, bool>>{
           {0, false}, {1, true}, {3650, true}, {3651, false}, {65535, false}}) {
    SCOPED_TRACE(days);
    auto summary = create(key, {"signChapter"}, days);
    if (!accepted) {
      EXPECT_EQ(summary.error(), kDelegationLifetimeInvalid);
      continue;
    }
    ASSERT_TRUE(summary) << summary.error();
    // One day gives 86'400 seconds and 3650 days give 315'360'000.
    EXPECT_EQ(summary->expires_at - summary->not_before, std::uint64_t{days} * 86'400);
  }
  // Only the two accepted lifetimes left anything behind, one file and one vault entry each.
  EXPECT_EQ(files_in("delegations"), 2u);
  EXPECT_EQ(vault().payload.delegations.size(), 2u);
}

TEST_F(DelegationCommandsTest, TheRequestsTextsInTheirOrder) {
  const std::string key = hex_key(0x52);
  struct Case {
    std::string key;
    std::vector<std::string> capabilities;
    std::uint16_t days;
    std::string secret;
    std::string text;
  };
  const std::string secret(kSecret);
  // The early rows are wrong in several ways at once, and the text shows which check comes first.
  // Row one has a bad key, no capabilities, no lifetime and a short passphrase, and only the
  // passphrase is named. Each following row mends the fault just reported, so the order is
  // passphrase length, lifetime, key, capabilities. The wrong passphrase in the last row is long
  // enough to pass the length check, and it fails when the vault is unlocked.
  const std::vector<Case> cases = {
      {"zz", {}, 0, "short", "Use a passphrase of at least 12 characters."},
      {"zz", {}, 0, secret, std::string(kDelegationLifetimeInvalid)},
      {"zz", {}, 1, secret, "The delegate public key is not valid hexadecimal."},
      {"abcd", {}, 1, secret, "The delegate public key must be 32 bytes."},
      {key, {"signoffer"}, 1, secret, "Unknown delegation capability: signoffer."},
      {key, {"signOffer", "signOffer"}, 1, secret, "Delegation capabilities must be unique."},
      {key, {}, 1, secret, "Choose at least one delegation capability."},
      {identity_.root_public_key, {"signOffer"}, 1, secret,
       "invalid protocol object: delegation must target another key with unique capabilities and a valid lifetime"},
      // The identity point: a key of small order, which accepts forged signatures.
      {"0100000000000000000000000000000000000000000000000000000000000000", {"signOffer"}, 1, secret,
       "invalid protocol object: delegation must target another key with unique capabilities and a valid lifetime"},
      {key, {"signOffer"}, 1, "a wrong device secret", "The publisher passphrase is incorrect."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(create(c.key, c.capabilities, c.days, c.secret).error(), c.text);
  }
  // A refused request must leave neither a file nor a vault entry.
  EXPECT_EQ(files_in("delegations"), 0u);
  EXPECT_TRUE(vault().payload.delegations.empty());

  // Surrounding white space is ignored; the order of the capabilities is kept.
  auto summary = create("  " + key + "\n", {"signOffer", "signCatalog"});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->capabilities, (std::vector<std::string>{"signOffer", "signCatalog"}));
  EXPECT_EQ(summary->delegate_public_key, key);
  EXPECT_FALSE(summary->revoked);
}

TEST_F(DelegationCommandsTest, CreateListRevoke) {
  // Both requests are identical, so the two delegations differ only in what the command itself
  // adds.
  auto first = create(hex_key(0x53), {"signChapter", "issueAccess"});
  auto second = create(hex_key(0x53), {"signChapter", "issueAccess"});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->object_hash, second->object_hash);  // a new delegation every time

  // Each file is the canonical signed object under its own hash, valid for the root key.
  const fs::path file = device_.data() / "delegations" / (first->object_hash + ".cbor");
  const std::string bytes = testing::read_file(file);
  EXPECT_EQ(encoding::hex_encode(crypto::sha256(as_bytes(bytes))), first->object_hash);
  auto decoded = records::from_canonical_cbor<identity::SignedDelegation>(as_bytes(bytes));
  ASSERT_TRUE(decoded);
  Bytes32 root{};
  // Checked before the next line dereferences the decoded bytes, which would be undefined for a
  // failed decode.
  ASSERT_TRUE(encoding::hex_decode(identity_.root_public_key));
  std::ranges::copy(*encoding::hex_decode(identity_.root_public_key), root.begin());
  EXPECT_TRUE(identity::verify_key_delegation(root, *decoded));
  const auto stored = vault().payload.delegations;
  ASSERT_EQ(stored.size(), 2u);
  // The vault keeps delegations in the order they were made, so the first entry is `first`. The
  // listing below is ordered by hash instead, which is why its first row is the smaller of the
  // two.
  EXPECT_EQ(records::to_canonical_cbor(stored[0]).value(), to_bytes(bytes));

  auto rows = listed();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].object_hash, std::min(first->object_hash, second->object_hash));

  std::string upper = first->object_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hash is accepted in capital letters, and 256 bytes is the longest reason allowed. The next
  // call names the same delegation in small letters and finds it revoked already.
  EXPECT_EQ(revoke(upper, std::string(256, 'r')), "ok");
  EXPECT_EQ(revoke(first->object_hash), kDelegationAlreadyRevoked);
  EXPECT_EQ(files_in("revocations"), 1u);
  EXPECT_EQ(vault().payload.revocations.size(), 1u);
  // The revocation marks its own target only, though both delegations have the same delegate and
  // capabilities.
  for (const auto& row : listed()) EXPECT_EQ(row.revoked, row.object_hash == first->object_hash);

  // Three spaces would be within 1 to 256 bytes, so the refusal shows that the reason is trimmed
  // before it is measured.
  EXPECT_EQ(revoke(second->object_hash, "   "),
            "invalid protocol object: revocation reason must contain 1 to 256 bytes");
  // Without the padding the reason is 257 bytes, one over the limit.
  EXPECT_EQ(revoke(second->object_hash, "  " + std::string(257, 'r') + "  "),
            "invalid protocol object: revocation reason must contain 1 to 256 bytes");
  // A well-formed hash that names no delegation gets its own text, apart from those for bad
  // hexadecimal and for a wrong length.
  EXPECT_EQ(revoke(std::string(64, 'a')), kDelegationMissing);
  EXPECT_EQ(revoke("xyz"), "The delegation hash is not valid hexadecimal.");
  EXPECT_EQ(revoke("abcd"), "The delegation hash must be 32 bytes.");
  EXPECT_EQ(files_in("revocations"), 1u);

  // A stray file is ignored; a file not named by its hash stops the search.
  testing::write_file(device_.data() / "delegations" / "notes.txt", "x");
  EXPECT_EQ(revoke(std::string(64, 'a')), kDelegationMissing);
  const std::string misnamed = std::string(64, 'b') + ".cbor";
  // The copy is a valid delegation under a name that is not its hash. The file of `second` is
  // intact, yet revoking it fails: one misnamed file blocks revocations of the others too.
  fs::copy_file(file, device_.data() / "delegations" / misnamed);
  EXPECT_EQ(revoke(second->object_hash), "Invalid object hash in delegations/" + misnamed + ".");
}

TEST_F(DelegationCommandsTest, WithoutAPublisherThereIsNothingToSignWith) {
  // The request is otherwise valid, so the error can only come from the vault that is now gone.
  fs::remove(device_.data() / "author.vault");
  EXPECT_EQ(create(hex_key(0x54), {"signOffer"}).error(), kCreatePublisherFirst);
}

}  // namespace delegation_commands_test
}  // namespace ruded::app
