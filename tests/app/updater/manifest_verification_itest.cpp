// Signed manifest verification with keys and signatures made by openssl.
#include "app/updater/manifest_verification.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "release_signer.hpp"

namespace ruded::app::updater {
namespace {

using updater::CachedSignedManifest;
using updater::UpdateManifest;
using updater::UpdatePreferences;

constexpr std::string_view kHost = "updates.ruded.test";
// Has the form the validator accepts, 64 lower-case hex digits; the cases below refuse 'A' digits
// and lengths of 63 and 65.
const std::string kDigest(64, 'a');

// The version goes into both the release directory and the file name, so a target built with the
// manifest's own version passes the location rule.
nlohmann::json deb_target(std::string_view version = "1.4.0") {
  return {{"url", "https://updates.ruded.test/releases/native-v" + std::string(version) + "/ruded-author-" +
                      std::string(version) + "-amd64.deb"},
          {"sha256", kDigest},
          {"size", 1024},
          {"kind", "deb"}};
}

// A manifest that passes validation as it stands, so a case that changes one field shows the
// effect of that field.
nlohmann::json manifest_json(std::string_view version = "1.4.0") {
  return {{"schema", 1},
          {"role", "author"},
          {"version", version},
          {"publishedAt", 1700},
          {"releaseNotes", "Fixes"},
          {"rolloutPercentage", 100},
          {"targets", {{"linux-x86_64-deb", deb_target(version)}}}};
}

// `running` is parsed without a check, so it must be a full version such as 1.0.0.
UpdateContext context(std::string_view running = "1.0.0") {
  return {"author", *parse_semantic_version(running), std::string(kHost)};
}

// value() throws when the JSON cannot be read as a manifest, so the cases must have the right
// shape and break just the validation rules.
UpdateManifest read(const nlohmann::json& json) { return updater::deserialize_update_manifest(json.dump()).value(); }

// Folds success into the word "valid", so a table can compare one string per case.
std::string validation_error(const nlohmann::json& json, const UpdatePreferences& prefs = {},
                             std::string_view running = "1.0.0") {
  const auto r = validate_update_manifest(read(json), context(running), prefs);
  return r ? "valid" : r.error();
}

// The key pair is made once for the suite, because making it runs openssl twice. The tests share
// it and do not change the key.
class SignedManifestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new test::ReleaseSigner(); }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }
  static Bytes32 key() { return release_verification_key(signer_->public_pem()).value(); }
  static std::string open_error(std::string_view body) {
    const auto r = open_signed_manifest_envelope(as_bytes(body), key());
    return r ? "opened" : r.error();
  }
  static test::ReleaseSigner* signer_;
};
test::ReleaseSigner* SignedManifestTest::signer_ = nullptr;

TEST_F(SignedManifestTest, ReleaseKeyForms) {
  const std::string& pem = signer_->public_pem();
  EXPECT_TRUE(release_verification_key(pem));
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(release_verification_key(crlf), release_verification_key(pem));

  const std::string body = extract_pem_body(pem);
  // 60 base64 characters are 15 groups of 3 bytes less one pad byte, 44 bytes: a 12-byte DER
  // header and the 32-byte Ed25519 key.
  ASSERT_EQ(body.size(), 60u);
  const auto der = encoding::base64_decode(body).value();
  auto not_a_point = der;
  // Keeps the header and replaces the key. The key is little-endian, so setting its first byte to
  // 2 makes y = 2: the length and header are right and the point alone is wrong.
  std::fill(not_a_point.begin() + 12, not_a_point.end(), 0);
  not_a_point[12] = 2;  // y = 2 has no x on the curve
  auto other_oid = der;
  // Byte 8 is the last byte of the algorithm identifier, 0x70 for Ed25519.
  other_oid[8] = 0x6E;  // 1.3.101.110, X25519
  // A real X25519 key has the same 44-byte length, so the algorithm has to be checked and not just
  // the size.
  const test::ReleaseSigner x25519("x25519");
  // The 56-character cut is still valid base64, 14 groups or 42 bytes, and fails for its length.
  // The PEM case has a space after the body, where the CRLF form above is accepted.
  for (const std::string& bad :
       {std::string(), body.substr(0, 56), "-----BEGIN PUBLIC KEY-----\n" + body + " \n-----END PUBLIC KEY-----\n",
        encoding::base64_encode(not_a_point), encoding::base64_encode(other_oid), x25519.public_pem()}) {
    EXPECT_EQ(release_verification_key(bad).error(), "The embedded release verification key is invalid.") << bad;
  }
}

TEST_F(SignedManifestTest, EnvelopeAndSignature) {
  const std::string manifest = manifest_json().dump();
  const auto opened = open_signed_manifest_envelope(as_bytes(signer_->envelope(manifest)), key());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(as_text(opened->manifest), manifest);
  // Signing a second time can be compared byte for byte because Ed25519 signatures are
  // deterministic.
  EXPECT_EQ(opened->signature, signer_->sign(manifest));

  const std::string signature = encoding::base64_encode(signer_->sign(manifest));
  // Keeps the manifest and swaps the signature text, so a case reaches the signature checks with a
  // good manifest.
  const auto with_signature = [&](const std::string& b64) { return signer_->envelope(manifest, b64); };
  const auto changed = [&](std::string text) {  // signed as `manifest`, carrying `text`
    const auto env = nlohmann::json::parse(signer_->envelope(manifest));
    return nlohmann::json{
        {"schema", 1}, {"manifest", encoding::base64_encode(as_bytes(text))}, {"signature", env["signature"]}}
        .dump();
  };
  const std::string forged = "The update manifest signature is invalid. No update was installed.";
  const std::string wrong_length = "The update manifest signature is invalid.";
  const std::string invalid = "The signed update manifest envelope is invalid.";
  std::string with_break = signature;
  // The decoder must be strict: a line break inside the text is refused, not skipped.
  with_break.insert(40, "\n");
  // A 64-byte signature encodes to 88 characters ending in "==", so 86 are left here.
  std::string unpadded = signature;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // The first two cases add one space and leave the JSON meaning as it was, which shows that the
  // signature covers the exact bytes. A signature of 64 wrong bytes gets the longer text, one of
  // 63 or 65 the shorter. "AA==" is a single byte, yet the schema and size cases report their own
  // errors, so both are checked before the signature length. An array, a byte order mark, trailing
  // text or an unknown field spoils the envelope itself.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {changed(manifest + " "), forged},
      {changed("{" + manifest.substr(1, manifest.size() - 2) + " }"), forged},
      {with_signature(encoding::base64_encode(Bytes(64, 7))), forged},
      {with_signature(encoding::base64_encode(Bytes(63, 7))), wrong_length},
      {with_signature(encoding::base64_encode(Bytes(65, 7))), wrong_length},
      {with_signature(with_break), invalid},
      {with_signature(unpadded), invalid},
      {R"({"schema":2,"manifest":"e30=","signature":"AA=="})", "The signed update manifest envelope is unsupported."},
      {R"({"schema":1,"manifest":"","signature":"AA=="})", "The signed update manifest has an invalid size."},
      {R"([1,"e30=","AA=="])", invalid},
      {"\xEF\xBB\xBF" + signer_->envelope(manifest), invalid},
      {signer_->envelope(manifest) + " x", invalid},
      {R"({"schema":1,"manifest":"e30=","signature":"AA==","note":1})", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.body), c.error) << c.body;
  // White space after the envelope is allowed, unlike the " x" above.
  EXPECT_EQ(open_error(signer_->envelope(manifest) + " \n\t\r"), "opened");
}

TEST_F(SignedManifestTest, ManifestSizeBound) {
  const auto padded = [](std::size_t size) {  // a JSON text of exactly `size` bytes
    std::string text = manifest_json().dump();
    // Spaces before the closing brace keep the JSON valid. `size` must be at least the length of
    // the text, or the unsigned subtraction wraps.
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  // The limit counts decoded bytes: 65,536 of them take 87,384 base64 characters and still pass.
  // Both envelopes are properly signed, so the size alone decides.
  EXPECT_EQ(open_error(signer_->envelope(padded(65'536))), "opened");
  EXPECT_EQ(open_error(signer_->envelope(padded(65'537))), "The signed update manifest has an invalid size.");
}

TEST(ManifestValidationTest, RulesInOrder) {
  // `base` is a copy, so cases do not affect each other. A path that does not exist yet is
  // created, which is how a case adds another target.
  const auto with = [](std::string_view path, nlohmann::json value, nlohmann::json base = manifest_json()) {
    base[nlohmann::json::json_pointer(std::string(path))] = std::move(value);
    return base;
  };
  // One text covers schema, role, time, notes and rollout. Notes made of white space alone are
  // refused, including the no-break space, and 101 percent fails where 100 passes.
  const std::string header = "The signed update manifest is invalid or unsupported.";
  // Covers the target name, kind, size, digest and file ending. Sizes 1 and 1,073,741,824 (2^30)
  // pass, while 0 and 2^30 + 1 fail.
  const std::string package = "The signed update manifest contains an invalid package.";
  // Covers scheme, host, release directory and role in the file name. The host must match as a
  // whole, so "updates.ruded.test.evil" fails, but letter case and a port do not matter. The
  // directory is compared after dot segments are resolved: "x/../" stays inside the release. With
  // version 1.4.1 the unchanged URL still names v1.4.0 and is refused.
  const std::string outside = "The signed update package is outside the trusted release repository.";
  const std::string deb_url = "https://updates.ruded.test/releases/native-v1.4.0/ruded-author-1.4.0-amd64.deb";
  const std::string exe_url = "https://updates.ruded.test/releases/native-v1.4.0/ruded-author-1.4.0-setup.exe";
  nlohmann::json two_bad = manifest_json();
  two_bad["targets"]["android-aarch64-apk"] = with("/kind", "deb", deb_target());
  two_bad["targets"]["windows-x86_64-nsis"] = with("/url", "https://other.test/x", deb_target());
  const struct {
    nlohmann::json manifest;
    std::string error;
  } cases[] = {
      {manifest_json(), "valid"},
      {with("/targets", nlohmann::json::object()), "valid"},
      {with("/rolloutPercentage", 100), "valid"},
      {with("/schema", 2), header},
      {with("/role", "reader"), header},
      {with("/publishedAt", 0), header},
      {with("/releaseNotes", " \n\t\u00a0"), header},
      {with("/rolloutPercentage", 101), header},
      {with("/version", "1.4"), "The signed update manifest contains an invalid version."},
      {with("/version", "v1.4.0"), "The signed update manifest contains an invalid version."},
      {with("/targets/linux-aarch64-deb", deb_target()), package},
      {with("/targets/linux-x86_64-deb/kind", "appimage"), package},
      {with("/targets/linux-x86_64-deb/size", 0), package},
      {with("/targets/linux-x86_64-deb/size", 1'073'741'825), package},
      {with("/targets/linux-x86_64-deb/size", 1'073'741'824), "valid"},
      {with("/targets/linux-x86_64-deb/sha256", std::string(64, 'A')), package},
      {with("/targets/linux-x86_64-deb/sha256", std::string(63, 'a')), package},
      {with("/targets/linux-x86_64-deb/sha256", std::string(65, 'a')), package},
      {with("/targets/linux-x86_64-deb/url", exe_url), package},
      {with("/targets/windows-x86_64-nsis", {{"url", exe_url}, {"sha256", kDigest}, {"size", 1}, {"kind", "nsis"}}),
       "valid"},
      {two_bad, package},  // the android entry comes first in byte order
      {with("/version", "1.4.1"), outside},
      {with("/targets/linux-x86_64-deb/url", "http://updates.ruded.test/releases/native-v1.4.0/ruded-author-1.deb"),
       outside},
      {with("/targets/linux-x86_64-deb/url", "https://updates.ruded.test/releases/native-v1.4.0/ruded-reader-1.deb"),
       outside},
      {with("/targets/linux-x86_64-deb/url",
            "https://UPDATES.Ruded.Test:8443/releases/native-v1.4.0/x/../"
            "ruded-author-1.deb?q#f"),
       "valid"},
      {with("/targets/linux-x86_64-deb/url",
            "https://updates.ruded.test/releases/native-v1.4.0/%2e%2E/"
            "other/ruded-author-1.deb"),
       outside},  // "%2e%2E" is a dot segment: the path leaves the release
      {with("/targets/linux-x86_64-deb/url",
            "https://updates.ruded.test.evil/releases/native-v1.4.0/ruded-author-1.deb"),
       outside},
      {with("/targets/linux-x86_64-deb/url", "https://updates.ruded.test/releases/native-v1.4.0/"),
       "The update package filename is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.manifest), c.error) << c.manifest.dump();
}

TEST(ManifestValidationTest, ReplayGuard) {
  const auto prefs = [](std::string highest) {
    UpdatePreferences p;
    p.highest_seen_version = std::move(highest);
    return p;
  };
  const std::string replay = "An older signed update manifest was replayed. No update was installed.";
  // 1.2.0 is newer than the running 1.0.0 but older than the highest seen 1.5.0, so it counts as a
  // replay.
  EXPECT_EQ(validation_error(manifest_json("1.2.0"), prefs("1.5.0")), replay);
  // 1.0.0 and 0.9.0 are no newer than the running version and are not treated as replays, and
  // 1.5.0 equals the highest seen, which is allowed.
  for (const char* version : {"1.0.0", "0.9.0", "1.5.0", "1.6.0"}) {
    EXPECT_EQ(validation_error(manifest_json(version), prefs("1.5.0")), "valid") << version;
  }
  // A stored version that cannot be parsed is an error; taking it as no history would switch the
  // replay check off.
  EXPECT_EQ(validation_error(manifest_json(), prefs("1.5")), "The local update history is invalid.");
}

TEST(PackageUrlTest, FileNameFromTheParsedUrl) {
  // "foo:/a.deb" passes because this step does not limit the scheme; the manifest rules above do.
  // An escaped backslash stays escaped and so is part of the name, while ".." inside a name is
  // refused. Text that does not parse as an absolute URL gets the URL error instead of the
  // filename one.
  const struct {
    std::string_view url;
    std::string result;
  } cases[] = {
      {"https://h/r/ruded-author-1.deb", "ruded-author-1.deb"},
      {"HTTPS://H/r/ruded-author-1.deb?x=/y#/z", "ruded-author-1.deb"},
      {"https://h\\r\\a.deb", "a.deb"},
      {"\thttps://h/r/a\t.deb ", "a.deb"},
      {"https://h/r/a%20b.deb", "a%20b.deb"},
      {"https://h/r/a b.deb", "a%20b.deb"},
      {"https://0x7f.1/a.deb", "a.deb"},
      {"https://[::1]:443/a.deb", "a.deb"},
      {"foo:/a.deb", "a.deb"},
      {"https://h/r/a/..", "The update package filename is invalid."},
      {"https://h/r/%2e%2E/a.deb", "a.deb"},
      {"https://h/r/%2e%2E", "The update package filename is invalid."},
      {"https://h:0443/a.deb", "a.deb"},
      {"https://h?/a.deb", "The update package filename is invalid."},
      {"https://h/r/", "The update package filename is invalid."},
      {"https://h", "The update package filename is invalid."},
      {"https://h/r/a..deb", "The update package filename is invalid."},
      {"https://h/r/a%5C.deb", "a%5C.deb"},
      {"mailto:a.deb", "The update package filename is invalid."},
      {"/releases/a.deb", "The update package URL is invalid."},
      {"https://h:99999/a.deb", "The update package URL is invalid."},
      {"", "The update package URL is invalid."},
  };
  for (const auto& c : cases) {
    const auto r = validate_package_url(c.url);
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.url;
  }
}

TEST_F(SignedManifestTest, CachedManifestIsVerifiedAgain) {
  const std::string manifest = manifest_json().dump();
  const CachedSignedManifest good{encoding::base64_encode(as_bytes(manifest)),
                                  encoding::base64_encode(signer_->sign(manifest))};
  // Goes through decoding, signature and validation again, so a stored manifest gets no credit for
  // having passed before.
  const auto load = [&](const CachedSignedManifest& cached, const UpdatePreferences& prefs = {}) {
    const auto r = load_cached_signed_manifest(cached, context(), prefs, key());
    return r ? std::string("loaded ") + r->version : r.error();
  };
  EXPECT_EQ(load(good), "loaded 1.4.0");
  EXPECT_EQ(load({"not base64", good.signature}), "The cached update manifest is invalid.");
  EXPECT_EQ(load({good.manifest, "AA"}), "The cached update signature is invalid.");
  EXPECT_EQ(load({encoding::base64_encode(as_bytes(manifest + " ")), good.signature}),
            "The update manifest signature is invalid. No update was installed.");
  // Correctly signed but not a manifest: it passes the signature check and fails when it is read.
  const std::string not_manifest = R"({"schema":1})";
  EXPECT_EQ(
      load({encoding::base64_encode(as_bytes(not_manifest)), encoding::base64_encode(signer_->sign(not_manifest))}),
      "The cached update manifest is invalid.");
  UpdatePreferences later;
  // The same stored pair that loaded above is now refused, since 1.4.0 is older than 1.5.0: the
  // cache obeys the replay rule too.
  later.highest_seen_version = "1.5.0";
  EXPECT_EQ(load(good, later), "An older signed update manifest was replayed. No update was installed.");
}

TEST(RolloutSeedTest, CreatedOnceFromDirectoryTimeAndProcess) {
  EXPECT_EQ(rollout_bucket("abc"), 36u);  // SHA-256 "abc" begins ba 78: 47736 mod 100
  UpdatePreferences prefs;
  ensure_rollout_seed(prefs, "/data/dir", 1700, 42);
  // The seed is the hash of a fixed prefix, the directory, the time and the process id, joined by
  // colons.
  const std::string expected =
      encoding::hex_encode(crypto::sha256(as_bytes(std::string_view("ruded-update:/data/dir:1700:42"))));
  EXPECT_EQ(prefs.rollout_seed, expected);
  // An existing seed is kept although all inputs differ; a new one could move the installation to
  // another rollout bucket.
  ensure_rollout_seed(prefs, "/other", 1, 1);
  EXPECT_EQ(prefs.rollout_seed, expected);
  UpdatePreferences odd;
  // Being present is enough: a seed that does not look like a hash is kept as well.
  odd.rollout_seed = "x";
  ensure_rollout_seed(odd, "/data/dir", 1700, 42);
  EXPECT_EQ(odd.rollout_seed, "x");
  // The first two change one input each, time and then process id, and must give another seed.
  UpdatePreferences later, other_process, lossy;
  ensure_rollout_seed(later, "/data/dir", 1701, 42);
  ensure_rollout_seed(other_process, "/data/dir", 1700, 43);
  EXPECT_NE(later.rollout_seed, expected);
  EXPECT_NE(other_process.rollout_seed, expected);
  // The byte 0xff is not valid UTF-8. It is hashed as U+FFFD, the bytes EF BF BD, so such a path
  // still gives a seed.
  ensure_rollout_seed(lossy, std::filesystem::path("/d\xff"), 1, 1);
  EXPECT_EQ(lossy.rollout_seed,
            encoding::hex_encode(crypto::sha256(as_bytes(std::string_view("ruded-update:/d\xef\xbf\xbd:1:1")))));
}

TEST(SkipTest, OnlyAManualCheckOfThatVersionEndsIt) {
  // The skip ends when the check is manual and the version text is exactly equal; a trailing space
  // is enough to keep it.
  const struct {
    std::string_view version;
    bool manual;
    bool still_skipped;
  } cases[] = {{"1.4.0", true, false}, {"1.4.0", false, true}, {"1.4.1", true, true}, {"1.4.0 ", true, true}};
  for (const auto& c : cases) {
    UpdatePreferences prefs;
    prefs.skipped_version = "1.4.0";
    clear_skip_on_manual_check(prefs, c.version, c.manual);
    EXPECT_EQ(prefs.skipped_version.has_value(), c.still_skipped) << c.version << c.manual;
  }
}

}  // namespace
}  // namespace ruded::app::updater
