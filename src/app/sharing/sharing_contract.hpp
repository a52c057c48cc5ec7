// The sharing's contract with the pages: app_status, start_author_service,
// stop_author_service, announce_discovery and generate_publisher_qr (name, how each runs,
// its decoded arguments and their order), and the records they answer with, written as
// compact JSON by to_json_text (json_record.hpp): keys in the order below, every key always
// written, an absent optional value as null.
//
//   app_status                          AppStatus
//   start_author_service                PublisherSharingSummary
//   stop_author_service                 true when a sharing ran and has ended
//   announce_discovery                  the number of announcements the index accepted
//   generate_publisher_qr               the PNG as a JSON array of byte values
//
// AuthorServiceStatus is also the sharing value of app_status and the payload of the
// "author-sharing-status" event. The sharing service keeps one behind the author network
// state's lock and sets its fields; a stopped service with no status left emits the payload
// `null` (to_json_text(std::optional<AuthorServiceStatus>{})). The payment configuration's
// numbers are decimal texts.
//
// The bodies are registered by sharing_commands.cpp, which also holds the records' one copy
// of each JSON writer. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/argument_decoding.hpp"
#include "app/publishing/publishing_contract.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record.hpp"

namespace ruded::app::contract {

using records::enumeration;
using records::field;
using records::For;
using records::null_when_absent;
using records::record;
using records::UnknownKeys;

struct ChapterLinkSummary {
  std::string title;
  std::string chapter_id;
  std::string chapter_link;
  std::string launcher_url;
  friend bool operator==(const ChapterLinkSummary&, const ChapterLinkSummary&) = default;
};
constexpr auto describe(For<ChapterLinkSummary>) {
  using R = ChapterLinkSummary;
  return record<R>("ChapterLinkSummary", UnknownKeys::Refuse, field("title", &R::title),
                   field("chapterId", &R::chapter_id), field("chapterLink", &R::chapter_link),
                   field("launcherUrl", &R::launcher_url));
}

struct PublisherSharingSummary {
  std::string publisher_id;
  std::string payment_wallet_address;
  std::string publisher_link;
  std::vector<ChapterLinkSummary> chapter_links;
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

// `state`: "connecting" while no reachability check has succeeded, "reconnecting" after a
// failure once one had, "attention" after three failed checks in a row, "verified".
enum class SharingState : std::uint8_t { Connecting, Reconnecting, Attention, Verified };
constexpr auto describe(For<SharingState>) {
  using records::variant;
  return enumeration<SharingState>(
      "SharingState", variant(SharingState::Connecting, "connecting"),
      variant(SharingState::Reconnecting, "reconnecting"), variant(SharingState::Attention, "attention"),
      variant(SharingState::Verified, "verified"));
}

// `discovery`: the state of the discovery announcements.
enum class DiscoveryState : std::uint8_t { Disabled, Updating, Listed, Failed };
constexpr auto describe(For<DiscoveryState>) {
  using records::variant;
  return enumeration<DiscoveryState>("DiscoveryState", variant(DiscoveryState::Disabled, "disabled"),
                                     variant(DiscoveryState::Updating, "updating"),
                                     variant(DiscoveryState::Listed, "listed"),
                                     variant(DiscoveryState::Failed, "failed"));
}

struct AuthorServiceStatus {
  SharingState state = SharingState::Connecting;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> last_verified_at;
  std::optional<std::string> last_error;
  std::optional<std::string> request_error;
  std::string transport;  // "Connecting to Tor", "Tor connection failed; retrying in background", …
  std::uint64_t rendezvous_requests = 0;
  std::uint64_t stream_requests = 0;
  DiscoveryState discovery = DiscoveryState::Disabled;
  std::optional<std::string> discovery_error;
  PublisherSharingSummary service;
  std::string display_name;
  contract::ServicePaymentInput payment;
  std::uint64_t revision = 0;  // the sharing run the record belongs to
  std::optional<contract::DiscoveryInput> discovery_input;
  friend bool operator==(const AuthorServiceStatus&, const AuthorServiceStatus&) = default;
};
constexpr auto describe(For<AuthorServiceStatus>) {
  using R = AuthorServiceStatus;
  return record<R>("AuthorServiceStatus", UnknownKeys::Refuse, field("state", &R::state),
                   field("startedAt", &R::started_at), field("lastVerifiedAt", &R::last_verified_at, null_when_absent),
                   field("lastError", &R::last_error, null_when_absent),
                   field("requestError", &R::request_error, null_when_absent), field("transport", &R::transport),
                   field("rendezvousRequests", &R::rendezvous_requests),
                   field("streamRequests", &R::stream_requests), field("discovery", &R::discovery),
                   field("discoveryError", &R::discovery_error, null_when_absent), field("service", &R::service),
                   field("displayName", &R::display_name), field("payment", &R::payment),
                   field("revision", &R::revision), field("discoveryInput", &R::discovery_input, null_when_absent));
}

struct AppStatus {
  bool publisher_exists = false;
  std::string data_directory;
  bool tor_enabled = false;
  std::optional<std::string> author_onion;
  std::optional<std::string> author_last_error;
  std::uint64_t author_rendezvous_requests = 0;
  std::uint64_t author_stream_requests = 0;
  std::optional<AuthorServiceStatus> sharing;
  PaymentConfig payment_config;
  std::uint16_t protocol_version = 1;  // always 1
  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};
constexpr auto describe(For<AppStatus>) {
  using R = AppStatus;
  return record<R>("AppStatus", UnknownKeys::Refuse, field("publisherExists", &R::publisher_exists),
                   field("dataDirectory", &R::data_directory), field("torEnabled", &R::tor_enabled),
                   field("authorOnion", &R::author_onion, null_when_absent),
                   field("authorLastError", &R::author_last_error, null_when_absent),
                   field("authorRendezvousRequests", &R::author_rendezvous_requests),
                   field("authorStreamRequests", &R::author_stream_requests),
                   field("sharing", &R::sharing, null_when_absent), field("paymentConfig", &R::payment_config),
                   field("protocolVersion", &R::protocol_version));
}

}  // namespace ruded::app::contract

namespace ruded::app::commands {

struct AppStatus {
  static constexpr std::string_view kName = "app_status";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct StartAuthorService {
  static constexpr std::string_view kName = "start_author_service";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string display_name;
    contract::ServicePaymentInput payment;
    std::optional<contract::DiscoveryInput> discovery;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("displayName", &Args::display_name),
                      arg("payment", &Args::payment), arg("discovery", &Args::discovery));
};

struct StopAuthorService {
  static constexpr std::string_view kName = "stop_author_service";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct AnnounceDiscovery {
  static constexpr std::string_view kName = "announce_discovery";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string index_url;
    std::vector<std::string> tags;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("indexUrl", &Args::index_url), arg("tags", &Args::tags));
};

struct GeneratePublisherQr {
  static constexpr std::string_view kName = "generate_publisher_qr";
  static constexpr Runs kRuns = Runs::Inline;
  struct Args {
    std::string publisher_link;
  };
  static constexpr auto kParams = std::make_tuple(arg("publisherLink", &Args::publisher_link));
};

}  // namespace ruded::app::commands

// One copy of each JSON writer, in sharing_commands.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::ChapterLinkSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::PublisherSharingSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::WalletNetworkPreset);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::PaymentConfig);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::SharingState);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::DiscoveryState);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::AuthorServiceStatus);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::AppStatus);
