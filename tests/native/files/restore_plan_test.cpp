/*
 * Checks how a restore plan is built: a map from each live path to the staged file that will
 * replace it, or to nullopt when there is none. Walks over the live and staging directories, and
 * single-path inserts, add to the same plan, so the tests look at what a later call does to
 * entries already there. Real files are created under the fixture's directory, and the plan is
 * compared as a whole where exclusions matter.
 */
#include "native/files/restore_plan.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/file_fixture.hpp"

namespace ruded::files {
namespace {

using ruded::testing::write_file;

class RestorePlanTest : public ruded::testing::FileTest {
 protected:
  // live/ is the application data directory; live/restore-1/ the restore's staging directory.
  std::filesystem::path live() const { return dir() / "live"; }
  std::filesystem::path staging() const { return live() / "restore-1"; }

  // Gives each case one file: a.cbor is live only, b.cbor is both live and staged, and c.cbor is
  // staged only. The other live entries must stay out of the plan because of their suffix, letter
  // case, depth or type.
  void SetUp() override {
    std::filesystem::create_directories(live() / "manifests" / "nested");
    std::filesystem::create_directories(staging() / "manifests");
    write_file(live() / "manifests" / "a.cbor", "live a");
    write_file(live() / "manifests" / "b.cbor", "live b");
    write_file(live() / "manifests" / "x.CBOR", "wrong case");
    write_file(live() / "manifests" / "notes.txt", "other suffix");
    write_file(live() / "manifests" / "nested" / "deep.cbor", "not descended");
    // The link and the directory below both end in .cbor, so only a check of the entry's type can
    // leave them out. The link's target is a regular file, so a check that follows links would let
    // it in.
    std::filesystem::create_symlink(live() / "manifests" / "a.cbor", live() / "manifests" / "link.cbor");
    std::filesystem::create_directory(live() / "manifests" / "dir.cbor");
    write_file(staging() / "manifests" / "b.cbor", "staged b");
    write_file(staging() / "manifests" / "c.cbor", "staged c");
  }
};

TEST_F(RestorePlanTest, LiveFilesThenStagedFilesGiveThePlanOfTheRestore) {
  RestorePlan plan;
  ASSERT_TRUE(run(walk_directory_files(std::nullopt, live(), "manifests", ".cbor", plan)));
  // This call is given staging paths only, yet the plan's keys are live paths. That works because
  // staging() lies directly inside live(), whose path is therefore its parent.
  ASSERT_TRUE(run(walk_directory_files(staging() / "manifests", staging(), "manifests", ".cbor", plan)));
  const RestorePlan expected{
      {live() / "manifests" / "a.cbor", std::nullopt},
      {live() / "manifests" / "b.cbor", staging() / "manifests" / "b.cbor"},
      {live() / "manifests" / "c.cbor", staging() / "manifests" / "c.cbor"},
  };
  EXPECT_EQ(plan, expected);
}

TEST_F(RestorePlanTest, AnUnstagedWalkKeepsAStagedPathAlreadyInThePlan) {
  // The staged a.cbor is not on disk; the entry alone matters. The walk meets the live a.cbor and
  // must not reset its value to nullopt.
  RestorePlan plan{{live() / "manifests" / "a.cbor", staging() / "manifests" / "a.cbor"}};
  ASSERT_TRUE(run(walk_directory_files(std::nullopt, live(), "manifests", ".cbor", plan)));
  EXPECT_EQ(plan.at(live() / "manifests" / "a.cbor"), staging() / "manifests" / "a.cbor");
}

TEST_F(RestorePlanTest, AMissingDirectoryChangesNothingAndAFileInItsPlaceFails) {
  RestorePlan plan;
  ASSERT_TRUE(run(walk_directory_files(std::nullopt, live(), "revocations", ".cbor", plan)));
  EXPECT_TRUE(plan.empty());
  write_file(live() / "delegations", "a file, not a directory");
  auto result = run(walk_directory_files(std::nullopt, live(), "delegations", ".cbor", plan));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_error(), ENOTDIR);
}

TEST_F(RestorePlanTest, InsertExistingPathAddsOnlyWhatExists) {
  RestorePlan plan;
  ASSERT_TRUE(run(insert_existing_path(std::nullopt, live(), "author-drafts.json", plan)));
  EXPECT_TRUE(plan.empty());
  write_file(live() / "author-drafts.json", "[]");
  write_file(staging() / "author-drafts.json", "[1]");
  // The staged file exists by now, but no staged path is passed, so the entry gets nullopt. The
  // next call fills in the staged path under the same live key.
  ASSERT_TRUE(run(insert_existing_path(std::nullopt, live(), "author-drafts.json", plan)));
  EXPECT_EQ(plan, (RestorePlan{{live() / "author-drafts.json", std::nullopt}}));
  ASSERT_TRUE(run(insert_existing_path(staging() / "author-drafts.json", staging(), "author-drafts.json", plan)));
  EXPECT_EQ(plan, (RestorePlan{{live() / "author-drafts.json", staging() / "author-drafts.json"}}));
}

}  // namespace
}  // namespace ruded::files
