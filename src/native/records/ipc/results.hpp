// The result records of the IPC commands and the view records nested in them, written to
// the pages as compact JSON with to_json_text (json_record.hpp): keys in the order below,
// every key always written, an absent optional value as null. Identifiers and hashes are
// lower-case hexadecimal texts, and chain ids and confirmation counts decimal texts: the
// command bodies fill those members as text. The wallet's, the delegations' and the
// publishing feature's records are in their features' contracts
// (app/<feature>/<feature>_contract.hpp).
//
//   create_publisher, import_publisher_vault          PublisherIdentityView
//   export_publisher_vault                            PublisherVaultExport (see below)
//   read_native_file_chunk and the chunk loaders       FileChunk (app/files/file_chunk.hpp)
//   start_author_service                              PublisherSharingSummary
//   stop_data_plane                                   DataPlaneStopResult
//   start_data_plane, data_plane_status               DataPlaneStatus
//
// The shell returns the text as it stands: parsing it into a JSON object type that sorts
// its keys would lose the order. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/publishing/publishing_contract.hpp"  // ChapterLinkSummary
#include "native/crypto/secure_buffer.hpp"
#include "native/records/json_record.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records::ipc {

struct WalletNetworkPreset {
  std::string id;
  std::string network_label;
  std::string chain_id;
  std::string token_address;
  std::string token_symbol;
  std::uint8_t asset_decimals = 0;
  std::string native_symbol;
  std::string rpc_url;
  std::string confirmations;
  friend bool operator==(const WalletNetworkPreset&, const WalletNetworkPreset&) = default;
};
constexpr auto describe(For<WalletNetworkPreset>) {
  using R = WalletNetworkPreset;
  return record<R>("WalletNetworkPreset", UnknownKeys::Refuse, field("id", &R::id),
                   field("networkLabel", &R::network_label), field("chainId", &R::chain_id),
                   field("tokenAddress", &R::token_address), field("tokenSymbol", &R::token_symbol),
                   field("assetDecimals", &R::asset_decimals), field("nativeSymbol", &R::native_symbol),
                   field("rpcUrl", &R::rpc_url), field("confirmations", &R::confirmations));
}

struct PaymentConfig {
  std::string environment;
  std::string network_label;
  std::string chain_id;
  std::string token_address;
  std::string token_symbol;
  std::uint8_t asset_decimals = 0;
  std::string native_symbol;
  std::string rpc_url;
  std::string confirmations;
  std::vector<WalletNetworkPreset> legacy_wallet_networks;
  friend bool operator==(const PaymentConfig&, const PaymentConfig&) = default;
};
constexpr auto describe(For<PaymentConfig>) {
  using R = PaymentConfig;
  return record<R>("PaymentConfig", UnknownKeys::Refuse, field("environment", &R::environment),
                   field("networkLabel", &R::network_label), field("chainId", &R::chain_id),
                   field("tokenAddress", &R::token_address), field("tokenSymbol", &R::token_symbol),
                   field("assetDecimals", &R::asset_decimals), field("nativeSymbol", &R::native_symbol),
                   field("rpcUrl", &R::rpc_url), field("confirmations", &R::confirmations),
                   field("legacyWalletNetworks", &R::legacy_wallet_networks));
}

struct PublisherSharingSummary {
  std::string publisher_id;
  std::string payment_wallet_address;
  std::string publisher_link;
  std::vector<app::contract::ChapterLinkSummary> chapter_links;
  std::string onion_address;
  std::uint64_t chapter_count = 0;
  friend bool operator==(const PublisherSharingSummary&, const PublisherSharingSummary&) = default;
};
constexpr auto describe(For<PublisherSharingSummary>) {
  using R = PublisherSharingSummary;
  return record<R>("PublisherSharingSummary", UnknownKeys::Refuse, field("publisherId", &R::publisher_id),
                   field("paymentWalletAddress", &R::payment_wallet_address),
                   field("publisherLink", &R::publisher_link), field("chapterLinks", &R::chapter_links),
                   field("onionAddress", &R::onion_address), field("chapterCount", &R::chapter_count));
}

struct PublisherIdentityView {
  std::string publisher_id;
  std::string root_public_key;
  std::string payment_wallet_address;
  friend bool operator==(const PublisherIdentityView&, const PublisherIdentityView&) = default;
};
constexpr auto describe(For<PublisherIdentityView>) {
  using R = PublisherIdentityView;
  return record<R>("PublisherIdentityView", UnknownKeys::Refuse, field("publisherId", &R::publisher_id),
                   field("rootPublicKey", &R::root_public_key),
                   field("paymentWalletAddress", &R::payment_wallet_address));
}

// The recovery key is a secret shown to the user once: it is held in a wiping string and
// the record is written only by serialize_publisher_vault_export, into a wiping string.
struct PublisherVaultExport {
  std::string export_token;
  std::uint64_t size = 0;
  crypto::SecureString recovery_key;
};
// {"exportToken":…,"size":…,"recoveryKey":…}; no partial copy of the key is left behind.
[[nodiscard]] crypto::SecureString serialize_publisher_vault_export(const PublisherVaultExport& result);

struct DataPlaneStopResult {
  bool stopped = false;
  std::optional<std::string> warning;
  friend bool operator==(const DataPlaneStopResult&, const DataPlaneStopResult&) = default;
};
constexpr auto describe(For<DataPlaneStopResult>) {
  using R = DataPlaneStopResult;
  return record<R>("DataPlaneStopResult", UnknownKeys::Refuse, field("stopped", &R::stopped),
                   field("warning", &R::warning, null_when_absent));
}

// How well one shared content root is seeded: its fresh verified holders (at least 1 here)
// against the fixed threshold of 5.
struct SeedingStatus {
  std::string content_root;  // 64 lower-case hex digits
  std::uint64_t verified_holder_count = 0;
  std::uint64_t well_seeded_threshold = 5;
  bool well_seeded = false;
  friend bool operator==(const SeedingStatus&, const SeedingStatus&) = default;
};
constexpr auto describe(For<SeedingStatus>) {
  using R = SeedingStatus;
  return record<R>("SeedingStatus", UnknownKeys::Refuse, field("contentRoot", &R::content_root),
                   field("verifiedHolderCount", &R::verified_holder_count),
                   field("wellSeededThreshold", &R::well_seeded_threshold), field("wellSeeded", &R::well_seeded));
}

// The data plane as the pages see it; every member null or empty while it is not running.
struct DataPlaneStatus {
  bool enabled = true;
  bool running = false;
  std::optional<std::string> endpoint_id;  // 64 lower-case hex digits
  std::optional<std::string> last_announcement_error;
  std::optional<std::string> last_registration_error;
  std::vector<SeedingStatus> seeding;  // at most 64
  friend bool operator==(const DataPlaneStatus&, const DataPlaneStatus&) = default;
};
constexpr auto describe(For<DataPlaneStatus>) {
  using R = DataPlaneStatus;
  return record<R>("DataPlaneStatus", UnknownKeys::Refuse, field("enabled", &R::enabled),
                   field("running", &R::running), field("endpointId", &R::endpoint_id, null_when_absent),
                   field("lastAnnouncementError", &R::last_announcement_error, null_when_absent),
                   field("lastRegistrationError", &R::last_registration_error, null_when_absent),
                   field("seeding", &R::seeding));
}

}  // namespace ruded::records::ipc

// One copy of each JSON writer, in the records library.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::WalletNetworkPreset);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::PaymentConfig);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::PublisherSharingSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::PublisherIdentityView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::DataPlaneStopResult);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::SeedingStatus);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::DataPlaneStatus);
