// The JSON written to the pages: command results and the updater's records, as exact
// texts; and the updater's strict readers. The publishing results are tested with their
// contract (tests/app/publishing/publishing_contract_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "native/records/ipc/results.hpp"
#include "native/records/ipc/updater_records.hpp"

namespace ruded::records::ipc {
namespace {

// The result type is part of the check: the text contains the recovery key, so it is returned as a
// SecureString and compared through a view instead of being copied to a plain string. The quotes
// inside the key must come out escaped, and the size as a bare number.
TEST(CommandResultJsonTest, TheExportResultKeepsItsRecoveryKeyInWipingStorage) {
  const PublisherVaultExport result{"0f0f", 4096, crypto::SecureString("RK-1234 \"x\"")};
  const crypto::SecureString json = serialize_publisher_vault_export(result);
  EXPECT_EQ(json.view(), R"({"exportToken":"0f0f","size":4096,"recoveryKey":"RK-1234 \"x\""})");
}

// Writing and reading differ in strictness: the writer puts out the five keys even when they hold
// nothing, while the reader takes a missing key and a null as the same empty value.
TEST(UpdaterJsonTest, PreferencesWrittenAndRead) {
  EXPECT_EQ(serialize_update_preferences({}),
            R"({"lastCheckedAt":null,"skippedVersion":null,"highestSeenVersion":null,"rolloutSeed":null,)"
            R"("cachedManifest":null})");
  // A time of 0 is a value, not an absence. It must be written as 0 and not as null, which a plain
  // truth test on the number would get wrong.
  const UpdatePreferences full{0, "1.2.0", "1.3.0", std::string(64, 'a'), CachedSignedManifest{"bWFu", "c2ln"}};
  const std::string text = serialize_update_preferences(full);
  EXPECT_EQ(text, R"({"lastCheckedAt":0,"skippedVersion":"1.2.0","highestSeenVersion":"1.3.0","rolloutSeed":")" +
                      std::string(64, 'a') + R"(","cachedManifest":{"manifest":"bWFu","signature":"c2ln"}})");
  EXPECT_EQ(deserialize_update_preferences(text).value(), full);
  // White space around the object is allowed, and an object without keys gives the default
  // preferences.
  EXPECT_EQ(deserialize_update_preferences(" {} \n").value(), UpdatePreferences{});
  EXPECT_EQ(deserialize_update_preferences(serialize_update_preferences({})).value(), UpdatePreferences{});
  // Comparing an empty optional with 0u is false, so this fails if a stored 0 is read as absent.
  EXPECT_EQ(deserialize_update_preferences(R"({"lastCheckedAt":0})").value().last_checked_at, 0u);
}

TEST(UpdaterJsonTest, ReadersAreStrict) {
  // Takes the reader as a generic callable because the three readers return different result
  // types. Success becomes "decoded", which no expected message equals.
  const auto error_of = [](auto reader, std::string_view json) {
    auto r = reader(json);
    return r ? std::string("decoded") : r.error().message();
  };
  const auto prefs = [](std::string_view j) { return deserialize_update_preferences(j); };
  const auto manifest = [](std::string_view j) { return deserialize_update_manifest(j); };
  const auto envelope = [](std::string_view j) { return deserialize_signed_manifest_envelope(j); };
  // Field names are matched with their case: a capital L makes the key unknown, and the known
  // names are listed in the record's order.
  EXPECT_EQ(error_of(prefs, R"({"LastCheckedAt":1})"),
            "unknown field `LastCheckedAt`, expected one of `lastCheckedAt`, `skippedVersion`, `highestSeenVersion`, "
            "`rolloutSeed`, `cachedManifest`");
  EXPECT_EQ(error_of(prefs, R"({"skippedVersion":"1","skippedVersion":"2"})"), "duplicate field `skippedVersion`");
  EXPECT_EQ(error_of(prefs, R"({"lastCheckedAt":1.5})"), "invalid type: floating point `1.5`, expected u64");
  // A negative integer has the right type but lies outside the range, hence "invalid value"; the
  // 1.5 above is a wrong type.
  EXPECT_EQ(error_of(prefs, R"({"lastCheckedAt":-1})"), "invalid value: integer `-1`, expected u64");
  // This is 2^64, one more than a u64 holds. The parser keeps such a number as a double, so the
  // failure is one of type, and the message shows the rounded double instead of the digits given.
  EXPECT_EQ(error_of(prefs, R"({"lastCheckedAt":18446744073709551616})"),
            "invalid type: floating point `18446744073709552000.0`, expected u64");
  // `cachedManifest` may be missing as a whole, but once present it needs both of its fields.
  EXPECT_EQ(error_of(prefs, R"({"cachedManifest":{"manifest":"m"}})"), "missing field `signature`");
  EXPECT_NE(error_of(prefs, R"({} x)"), "decoded");
  EXPECT_EQ(error_of(envelope, R"({"schema":1,"manifest":"m","signature":"s","extra":0})"),
            "unknown field `extra`, expected one of `schema`, `manifest`, `signature`");
  // Reading checks the form only. A schema of 2 decodes like any other number, so deciding which
  // schemas are supported is left to the caller.
  EXPECT_EQ(deserialize_signed_manifest_envelope(R"({"schema":2,"manifest":"m","signature":"s"})").value().schema, 2);

  // Four fields of an open object; a case appends the remaining ones and the closing brace.
  const std::string header = R"({"schema":1,"role":"author","version":"1.4.0","publishedAt":5,)";
  const std::string artifact = R"({"url":"https://u","sha256":"ab","size":1024,"kind":"nsis"})";
  // 256 is the first value that does not fit a u8, so it is the field's type that refuses it, not
  // a rule about percentages.
  EXPECT_EQ(error_of(manifest, header + R"("releaseNotes":"n","rolloutPercentage":256,"targets":{}})"),
            "invalid value: integer `256`, expected u8");
  // Missing and null release notes are both refused, with different messages; the field has no
  // empty default.
  EXPECT_EQ(error_of(manifest, header + R"("rolloutPercentage":1,"targets":{}})"), "missing field `releaseNotes`");
  EXPECT_EQ(error_of(manifest, header + R"("releaseNotes":null,"rolloutPercentage":1,"targets":{}})"),
            "invalid type: null, expected a string");
  // Digits inside quotes are not converted to a number, and the check reaches into the artifacts
  // of the target map.
  EXPECT_EQ(error_of(manifest, header + R"("releaseNotes":"n","rolloutPercentage":1,"targets":{"a":)" +
                                   R"({"url":"u","sha256":"s","size":"1024","kind":"k"}}})"),
            R"(invalid type: string "1024", expected u64)");
  // 101 fits a u8 and is accepted, as are blank notes. Code that needs a percentage of at most 100
  // must check it after reading.
  EXPECT_EQ(deserialize_update_manifest(header + R"("releaseNotes":" ","rolloutPercentage":101,"targets":{}})")
                .value()
                .rollout_percentage,
            101);
  // Targets are a map with free keys, not record fields, so a repeated name is no error: the later
  // artifact replaces the earlier one as a whole. The size ends as 1024, not 1.
  const UpdateManifest twice =
      deserialize_update_manifest(header + R"("releaseNotes":"n","rolloutPercentage":100,"targets":{)" +
                                  R"("windows-x86_64-nsis":{"url":"old","sha256":"s","size":1,"kind":"nsis"},)" +
                                  R"("windows-x86_64-nsis":)" + artifact + "}}")
          .value();
  ASSERT_EQ(twice.targets.size(), 1u);
  EXPECT_EQ(twice.targets.at("windows-x86_64-nsis"), (UpdateArtifact{"https://u", "ab", 1024, "nsis"}));
}

// Only the object form, without a byte-order mark: a signed text has one reading.
TEST(UpdaterJsonTest, ReadersRefuseOtherForms) {
  // `-0` and `1e2` are whole numbers by value, but the parser keeps them as floating point, which
  // a u64 field refuses. The array forms fail at the top level and inside `cachedManifest` alike.
  for (const std::string_view json : {
           std::string_view("\xEF\xBB\xBF{}"),
           std::string_view(R"([null,null,null,null,null])"),
           std::string_view(R"({"cachedManifest":["m","s"]})"),
           std::string_view(R"({"lastCheckedAt":-0})"),
           std::string_view(R"({"lastCheckedAt":1e2})"),
           std::string_view("{}\n\n x"),
       }) {
    EXPECT_FALSE(deserialize_update_preferences(json)) << json;
  }
  EXPECT_FALSE(deserialize_signed_manifest_envelope(R"([1,"m","s"])"));
  // One newline at the end is accepted, so the last text above is refused for its `x` and not for
  // the white space before it.
  EXPECT_TRUE(deserialize_update_preferences("{}\n"));
}

// Optional values are written as null and their keys are never dropped, so a page finds the same
// keys in each of these three status texts.
TEST(UpdaterJsonTest, ResultsAndProgress) {
  EXPECT_EQ(to_json_text(UpdateStatusView{"1.0.0", 10, 86410, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            R"({"currentVersion":"1.0.0","lastCheckedAt":10,"nextCheckAt":86410,"available":null,"managedBy":null,)"
            R"("unavailable":null,"installFailure":null})");
  // The view is filled by position. `unavailable` and `installFailure` both take a text, so
  // exchanging them would still compile; this call and the next one fill one of them each to catch
  // that.
  EXPECT_EQ(to_json_text(UpdateStatusView{"1.0.0", std::nullopt, std::nullopt,
                                          AvailableUpdateView{"1.1.0", 5, "Fixes", true, true}, std::nullopt,
                                          std::nullopt, "The installer stopped before it finished."}),
            R"({"currentVersion":"1.0.0","lastCheckedAt":null,"nextCheckAt":null,"available":{"version":"1.1.0",)"
            R"("publishedAt":5,"releaseNotes":"Fixes","skipped":true,"downloaded":true},"managedBy":null,)"
            R"("unavailable":null,"installFailure":"The installer stopped before it finished."})");
  EXPECT_EQ(to_json_text(UpdateStatusView{"1.0.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          "Off.", std::nullopt}),
            R"({"currentVersion":"1.0.0","lastCheckedAt":null,"nextCheckAt":null,"available":null,"managedBy":null,)"
            R"("unavailable":"Off.","installFailure":null})");
  EXPECT_EQ(to_json_text(UpdateDownloadResult{"1.1.0", 123}), R"({"version":"1.1.0","size":123})");
  EXPECT_EQ(to_json_text(UpdateInstallResult{"Done.", true}), R"({"message":"Done.","installerOpened":true})");
  // The stage is written as a lower-case name, not as the number of the enumerator.
  EXPECT_EQ(to_json_text(UpdateDownloadProgress{UpdateStage::Verified, 7, 7}),
            R"({"stage":"verified","downloaded":7,"total":7})");
}

}  // namespace
}  // namespace ruded::records::ipc
