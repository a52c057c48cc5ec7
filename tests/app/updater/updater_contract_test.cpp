// The updater's results and its progress payload, as the pages receive them.
#include "app/updater/updater_contract.hpp"

#include <gtest/gtest.h>

namespace ruded::app::contract {
namespace {

using records::to_json_text;

// Pins the exact JSON text, including the order of the keys, that each result type and the
// progress payload turn into. An empty optional is written as null and its key stays, so a page
// finds the same keys in each status. The values are set by position, so a member added in the
// middle of a struct shifts the ones after it.
TEST(UpdaterJsonTest, ResultsAndProgress) {
  EXPECT_EQ(to_json_text(UpdateStatusView{"1.0.0", 10, 86410, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            R"({"currentVersion":"1.0.0","lastCheckedAt":10,"nextCheckAt":86410,"available":null,"managedBy":null,)"
            R"("unavailable":null,"installFailure":null})");
  // The available update is a nested object with its own flags, while the empty times beside it
  // become null.
  EXPECT_EQ(to_json_text(UpdateStatusView{"1.0.0", std::nullopt, std::nullopt,
                                          AvailableUpdateView{"1.1.0", 5, "Fixes", true, true}, std::nullopt,
                                          std::nullopt, "The installer stopped before it finished."}),
            R"({"currentVersion":"1.0.0","lastCheckedAt":null,"nextCheckAt":null,"available":{"version":"1.1.0",)"
            R"("publishedAt":5,"releaseNotes":"Fixes","skipped":true,"downloaded":true},"managedBy":null,)"
            R"("unavailable":null,"installFailure":"The installer stopped before it finished."})");
  // "Off." is the sixth value and so must appear under "unavailable", not under its neighbours
  // "managedBy" or "installFailure".
  EXPECT_EQ(to_json_text(UpdateStatusView{"1.0.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Off.",
                                          std::nullopt}),
            R"({"currentVersion":"1.0.0","lastCheckedAt":null,"nextCheckAt":null,"available":null,"managedBy":null,)"
            R"("unavailable":"Off.","installFailure":null})");
  EXPECT_EQ(to_json_text(UpdateDownloadResult{"1.1.0", 123}), R"({"version":"1.1.0","size":123})");
  EXPECT_EQ(to_json_text(UpdateInstallResult{"Done.", true}), R"({"message":"Done.","installerOpened":true})");
  // The stage goes out as a lowercase word, not as a number.
  EXPECT_EQ(to_json_text(UpdateDownloadProgress{UpdateStage::Verified, 7, 7}),
            R"({"stage":"verified","downloaded":7,"total":7})");
}

}  // namespace
}  // namespace ruded::app::contract
