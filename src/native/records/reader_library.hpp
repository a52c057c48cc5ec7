// The reader role's private state, sealed in "reader.vault": ReaderLibrary with its
// preferences (ReaderPreferences, SeedSettings for Vodu & Vazu), the key of its
// entitlements (EntitlementKey) and the two enumerations UiLocale and NetworkMode.
//
//   ReaderLibrary      tolerant; entitlements, trusted_publishers, trusted_manifests
//                      required; preferences default; the six purchase maps empty when
//                      missing and always written; payment_wallet, automatic_spend null
//   ReaderPreferences  strict; story_language null when none; seed_and_earn default
//   SeedSettings       strict; invitation_suppressed_until 0 when missing
//   EntitlementKey     tolerant; publisher_id, chapter_id
//
// The library is read without the canonical comparison (decode_cbor over the vault
// plaintext; bytes after the record are ignored) and written canonically into a wiping
// buffer (to_canonical_cbor_secret). The cache limits' bounds are the reader vault's.
// Plain values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/payment.hpp"
#include "native/records/purchase.hpp"
#include "native/records/reader_library_records.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::records {

enum class UiLocale : std::uint8_t { Vi, En, ZhHans, Ja, Ko };
constexpr auto describe(For<UiLocale>) {
  return enumeration<UiLocale>("UiLocale", variant(UiLocale::Vi, "vi"), variant(UiLocale::En, "en"),
                               variant(UiLocale::ZhHans, "zh-Hans"), variant(UiLocale::Ja, "ja"),
                               variant(UiLocale::Ko, "ko"));
}

enum class NetworkMode : std::uint8_t { Disabled, WifiOnly, AnyNetwork };
constexpr auto describe(For<NetworkMode>) {
  return enumeration<NetworkMode>("NetworkMode", variant(NetworkMode::Disabled, "disabled"),
                                  variant(NetworkMode::WifiOnly, "wifi_only"),
                                  variant(NetworkMode::AnyNetwork, "any_network"));
}

inline constexpr std::uint64_t kDefaultCacheLimitBytes = 268435456;  // 256 MiB

struct SeedSettings {
  bool enabled = false;
  bool wifi_only = true;
  std::uint64_t cache_limit_bytes = kDefaultCacheLimitBytes;
  std::uint64_t invitation_suppressed_until = 0;
  friend bool operator==(const SeedSettings&, const SeedSettings&) = default;
};
constexpr auto describe(For<SeedSettings>) {
  using R = SeedSettings;
  return record<R>("SeedSettings", UnknownKeys::Refuse, field("enabled", &R::enabled),
                   field("wifi_only", &R::wifi_only), field("cache_limit_bytes", &R::cache_limit_bytes),
                   field("invitation_suppressed_until", &R::invitation_suppressed_until,
                         default_when_missing(std::uint64_t{0})));
}

// The defaults are the preferences of a new reader vault and of a library without them.
struct ReaderPreferences {
  UiLocale ui_locale = UiLocale::En;
  std::optional<UiLocale> story_language;
  NetworkMode prefetch = NetworkMode::WifiOnly;
  std::uint64_t cache_limit_bytes = kDefaultCacheLimitBytes;
  bool retain_keys_offline = false;
  bool reduced_motion = false;
  SeedSettings seed_and_earn;
  friend bool operator==(const ReaderPreferences&, const ReaderPreferences&) = default;
};
constexpr auto describe(For<ReaderPreferences>) {
  using R = ReaderPreferences;
  return record<R>("ReaderPreferences", UnknownKeys::Refuse, field("ui_locale", &R::ui_locale),
                   field("story_language", &R::story_language, null_when_absent), field("prefetch", &R::prefetch),
                   field("cache_limit_bytes", &R::cache_limit_bytes),
                   field("retain_keys_offline", &R::retain_keys_offline), field("reduced_motion", &R::reduced_motion),
                   field("seed_and_earn", &R::seed_and_earn, default_when_missing(SeedSettings{})));
}

struct EntitlementKey {
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  friend auto operator<=>(const EntitlementKey&, const EntitlementKey&) = default;
};
constexpr auto describe(For<EntitlementKey>) {
  return record<EntitlementKey>("EntitlementKey", UnknownKeys::Skip,
                                field("publisher_id", &EntitlementKey::publisher_id),
                                field("chapter_id", &EntitlementKey::chapter_id));
}

// The whole reader library; a default-constructed one is a new reader vault's.
struct ReaderLibrary {
  std::map<EntitlementKey, ChapterKeyEnvelope> entitlements;
  std::map<Bytes32, AuthoritySet> trusted_publishers;  // publisher id -> its authority
  std::set<Bytes32> trusted_manifests;
  ReaderPreferences preferences;
  std::map<Bytes32, PendingAccess> pending_access;
  std::map<Bytes32, PreparedAccess> prepared_access;
  std::map<Bytes32, ProductGrantRecord> product_grants;
  std::map<Bytes32, PendingProductAccess> pending_product_access;
  std::map<Bytes32, PendingFulfillment> pending_fulfillments;
  std::map<Bytes32, PreparedProductAccess> prepared_product_access;
  std::optional<wallet::PaymentWalletSecret> payment_wallet;
  std::optional<AutomaticSpendState> automatic_spend;
  friend bool operator==(const ReaderLibrary&, const ReaderLibrary&) = default;
};
constexpr auto describe(For<ReaderLibrary>) {
  using R = ReaderLibrary;
  return record<R>("ReaderLibrary", UnknownKeys::Skip, field("entitlements", &R::entitlements),
                   field("trusted_publishers", &R::trusted_publishers),
                   field("trusted_manifests", &R::trusted_manifests),
                   field("preferences", &R::preferences, default_when_missing(ReaderPreferences{})),
                   field("pending_access", &R::pending_access, empty_when_missing),
                   field("prepared_access", &R::prepared_access, empty_when_missing),
                   field("product_grants", &R::product_grants, empty_when_missing),
                   field("pending_product_access", &R::pending_product_access, empty_when_missing),
                   field("pending_fulfillments", &R::pending_fulfillments, empty_when_missing),
                   field("prepared_product_access", &R::prepared_product_access, empty_when_missing),
                   field("payment_wallet", &R::payment_wallet, null_when_absent, codec<PaymentWalletSecretCodec>),
                   field("automatic_spend", &R::automatic_spend, null_when_absent));
}

// The canonical bytes of the library, in a wiping buffer (the reader vault seals them).
[[nodiscard]] Result<crypto::SecureBuffer> encode_reader_library(const ReaderLibrary& library);

// Reads the library at the start of the decrypted plaintext; bytes after it are ignored.
// A failure is InvalidProtocolObject "vault payload: " + the decode error's text.
[[nodiscard]] Result<ReaderLibrary> decode_reader_library(ByteView plaintext);

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::UiLocale);
RUDED_RECORD_CODECS_EXTERN(ruded::records::NetworkMode);
RUDED_RECORD_CODECS_EXTERN(ruded::records::SeedSettings);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ReaderPreferences);
RUDED_RECORD_CODECS_EXTERN(ruded::records::EntitlementKey);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ReaderLibrary);
