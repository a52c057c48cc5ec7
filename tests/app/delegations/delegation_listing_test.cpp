/*
 * Writes signed delegations and revocations as files into a test directory and checks the rows
 * that the listing makes of them. Most tests store objects under their hash, or under a wrong name
 * on purpose, and then read the whole directory back. The test of the effective second skips the
 * disk and passes the objects and the current time directly, because the directory listing takes
 * no time argument. A file that is not an object is skipped, but a misnamed or undecodable one
 * fails the entire listing.
 */
#include "app/delegations/delegation_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"
#include "support/file_fixture.hpp"
#include "support/test_publisher.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using records::Capability;
using ruded::testing::write_file;

class DelegationListingTest : public ruded::testing::FileTest {
 protected:
  // Without a name the file gets the one derived from the object's hash, as the listing expects. A
  // given name is used unchanged, which lets a test store sound contents under a wrong name. The
  // template takes delegations and revocations alike.
  template <class P>
  std::string store(std::string_view directory, const v1::SignedObject<P>& object, std::string name = {}) {
    const Bytes bytes = ruded::testing::canonical_bytes(object);
    if (name.empty()) name = manifests::manifest_file_name(ruded::testing::hash_of(object));
    fs::create_directories(dir() / directory);
    write_file(dir() / directory / name, std::string(bytes.begin(), bytes.end()));
    return name;
  }
  std::expected<std::vector<contract::DelegationSummary>, std::string> list() { return run(list_delegations(dir())); }

  ruded::testing::TestPublisher publisher_;
  Bytes32 delegate_ = ruded::testing::test_key(0x22).public_key;
};

TEST_F(DelegationListingTest, NoDirectoriesListNothing) {
  auto rows = list();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_TRUE(rows->empty());
}

TEST_F(DelegationListingTest, RowsComeInHashOrderWithTheirRevocationState) {
  // The first two come from one publisher and the third from another root key, so the listing is
  // not limited to a single publisher.
  const auto a = publisher_.delegation(delegate_, {Capability::SignOffer, Capability::SignCatalog}, 10, 20, 1);
  const auto b = publisher_.delegation(delegate_, {Capability::IssueAccess}, 30, 40, 2);
  const ruded::testing::TestPublisher other(0x33);
  const auto c = other.delegation(delegate_, {Capability::SignChapter}, 50, 60, 3);
  for (const auto* d : {&a, &b, &c}) store(manifests::kDelegationDir, *d);
  // Second 1000 is long past on a real clock, so this revocation is already in force when the
  // directory is listed.
  store(manifests::kRevocationDir, publisher_.revocation(ruded::testing::hash_of(a), 1000));
  store(manifests::kRevocationDir, publisher_.revocation(ruded::testing::filled(0x99), 0));  // targets nothing
  write_file(dir() / manifests::kDelegationDir / "notes.txt", "not an object");
  // The name ends in .cbor like a real object, so the ending alone does not make the listing read
  // a file.
  write_file(dir() / manifests::kRevocationDir / std::string("\xff\xfe.cbor"), "not UTF-8, skipped");

  auto rows = list();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  // The files were stored in the order a, b, c, which need not be hash order; the rows must be
  // sorted whatever order the directory gives.
  EXPECT_TRUE(std::ranges::is_sorted(*rows, {}, &contract::DelegationSummary::object_hash));
  const auto row_of = [&](const auto& delegation) {
    return *std::ranges::find(*rows, encoding::hex_encode(ruded::testing::hash_of(delegation)),
                              &contract::DelegationSummary::object_hash);
  };
  EXPECT_EQ(row_of(a).capabilities, (std::vector<std::string>{"signOffer", "signCatalog"}));
  EXPECT_EQ(row_of(a).delegate_public_key, encoding::hex_encode(delegate_));
  EXPECT_EQ(row_of(a).not_before, 10u);
  EXPECT_EQ(row_of(a).expires_at, 20u);
  EXPECT_TRUE(row_of(a).revoked);
  EXPECT_FALSE(row_of(b).revoked);
  EXPECT_FALSE(row_of(c).revoked);
}

TEST_F(DelegationListingTest, ARevocationCountsFromItsEffectiveSecond) {
  // The delegation expired at second 2, long before the times tried below. It is still listed, and
  // its revoked flag follows the revocation alone.
  const auto delegation = publisher_.delegation(delegate_, {Capability::SignChapter}, 1, 2);
  const auto revocation = publisher_.revocation(ruded::testing::hash_of(delegation), 5000);
  // The limit is inclusive: a revocation effective at 5000 does not count at 4999 and does at
  // 5000.
  for (const auto& [now, revoked] : {std::pair{4999u, false}, std::pair{5000u, true}, std::pair{5001u, true}}) {
    auto rows = summarize_delegations({&delegation, 1}, {&revocation, 1}, now);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ((*rows)[0].revoked, revoked) << now;
  }
}

TEST_F(DelegationListingTest, OneBadFileFailsTheWholeListing) {
  const auto delegation = publisher_.delegation(delegate_, {Capability::SignChapter}, 1, 2);
  const std::string name = store(manifests::kDelegationDir, delegation);
  std::string upper = name;
  // Only the 64 hash digits are raised, so the .cbor ending stays in small letters and the file is
  // still taken for an object.
  std::ranges::transform(upper.begin(), upper.begin() + 64, upper.begin(),
                         [](char ch) { return static_cast<char>(std::toupper(ch)); });
  struct Case {
    std::string directory, file;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"delegations", upper, "Invalid object hash in delegations/" + upper + "."},
      {"delegations", ".cbor", "Invalid object hash in delegations/.cbor."},
      {"revocations", manifests::manifest_file_name(ruded::testing::filled(1)),
       "Invalid object hash in revocations/" + manifests::manifest_file_name(ruded::testing::filled(1)) + "."},
  };
  for (const Case& c : cases) {
    // Both directories are emptied first, so each case holds one good delegation and one bad file,
    // and an earlier case cannot cause the error.
    fs::remove_all(dir() / "revocations");
    fs::remove_all(dir() / "delegations");
    store(manifests::kDelegationDir, delegation);
    if (c.directory == "delegations") {
      // The contents are the same valid delegation as above; only the name is wrong.
      store(manifests::kDelegationDir, delegation, c.file);
    } else {
      // The name has the right form but is not the hash of what the file holds, so names must be
      // compared with the contents.
      store(manifests::kRevocationDir, publisher_.revocation(ruded::testing::filled(2), 0), c.file);
    }
    auto rows = list();
    ASSERT_FALSE(rows.has_value()) << c.file;
    EXPECT_EQ(rows.error(), c.expected_prefix);
  }
  // A revocation stored among the delegations fails to decode.
  fs::remove_all(dir() / "revocations");
  // Stored under its true hash, so the name passes and the failure comes from decoding the wrong
  // kind of object. Only the start of the text is compared, as the rest is the decoder's own
  // wording.
  store(manifests::kDelegationDir, publisher_.revocation(ruded::testing::filled(2), 0));
  auto rows = list();
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().starts_with("invalid protocol object: CBOR decoding: ")) << rows.error();
}

}  // namespace
}  // namespace ruded::app
