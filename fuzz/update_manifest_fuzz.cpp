// Any bytes through the updater's readers of outside input:
//   - as the update service's answer: the signed envelope's reader, under a fixed test key;
//   - as the manifest JSON, signed with that key and wrapped in an envelope, so that the
//     manifest's reader and every check behind the signature see mutated manifests: the
//     fields, versions against the updater's history, package addresses and their host;
//   - as "updater.json": the preferences' reader, whose record writes back and reads equal.
// No crash, no undefined behaviour; an envelope opens only with the signature of its
// manifest, and a manifest that passes names only packages on the trusted release host.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/updater/manifest_verification.hpp"
#include "app/updater/updater_records.hpp"
#include "native/crypto/ed25519.hpp"
#include "native/encoding/base64.hpp"
#include "native/network/url.hpp"

using namespace ruded;
using namespace ruded::app::updater;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const crypto::Ed25519SigningKey& signing_key() {
  static const Bytes32 secret = [] {
    Bytes32 bytes{};
    bytes.fill(0x5e);
    return bytes;
  }();
  static const crypto::Ed25519SigningKey key(secret);
  return key;
}

const UpdateContext& context() {
  static const UpdateContext value{"author", *parse_semantic_version("1.4.0"), "updates.ruded.test"};
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Bytes32& key = signing_key().public_key();

  // The service's answer as it comes.
  if (auto opened = open_signed_manifest_envelope(bytes, key)) {
    check(verify_manifest_signature(opened->manifest, opened->signature, key).has_value());
  }

  // The manifest behind a good signature.
  const auto signature = signing_key().sign(bytes);
  const std::string envelope = R"({"schema":1,"manifest":")" + encoding::base64_encode(bytes) + R"(","signature":")" +
                               encoding::base64_encode(signature) + R"("})";
  auto opened = open_signed_manifest_envelope(as_bytes(envelope), key);
  check(opened.has_value() == (size > 0 && size <= 65'536));
  app::updater::UpdatePreferences preferences;
  preferences.highest_seen_version = "1.6.0";
  app::updater::CachedSignedManifest cached{encoding::base64_encode(bytes), encoding::base64_encode(signature)};
  if (auto manifest = load_cached_signed_manifest(cached, context(), preferences, key)) {
    for (const auto& [platform, artifact] : manifest->targets) {
      auto name = validate_package_url(artifact.url);
      check(name.has_value() && !name->empty() && name->find('/') == std::string::npos);
      const auto url = network::parse_url(artifact.url);
      check(url.has_value() && url->scheme() == "https" && url->host() == context().update_host);
    }
  }

  // updater.json.
  if (auto loaded = app::updater::deserialize_update_preferences(text)) {
    const std::string written = app::updater::serialize_update_preferences(*loaded);
    auto again = app::updater::deserialize_update_preferences(written);
    check(again.has_value() && *again == *loaded);
    check(app::updater::serialize_update_preferences(*again) == written);
    if (loaded->rollout_seed) (void)rollout_bucket(*loaded->rollout_seed);
    clear_skip_on_manual_check(*loaded, "1.4.0", true);
  }
  return 0;
}
