// The result records of the IPC commands and the view records nested in them, written to
// the pages as compact JSON with to_json_text (json_record.hpp): keys in the order below,
// every key always written, an absent optional value as null. Identifiers and hashes are
// lower-case hexadecimal texts, and chain ids and confirmation counts decimal texts: the
// command bodies fill those members as text. The wallet's, the delegations', the vaults'
// and the backup's records are in their features' contracts
// (app/<feature>/<feature>_contract.hpp).
//
//   read_native_file_chunk and the chunk loaders       FileChunk (app/files/file_chunk.hpp)
//   author_comic_summaries                            std::vector<AuthorComicSummary>
//   prepare_author_chapter_preview                    ChapterPreview
//   publish_chapter                                   PublishChapterResult
//   author_gift_state                                 std::optional<AuthorGiftOperationView> (null)
//   prepare_author_gift, confirm_author_gift          AuthorGiftOperationView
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

struct ChapterOfferSummary {
  std::string chapter_id;
  std::string title;
  std::string rail;
  std::string payment_asset;
  std::string amount_minor;
  friend bool operator==(const ChapterOfferSummary&, const ChapterOfferSummary&) = default;
};
constexpr auto describe(For<ChapterOfferSummary>) {
  using R = ChapterOfferSummary;
  return record<R>("ChapterOfferSummary", UnknownKeys::Refuse, field("chapterId", &R::chapter_id),
                   field("title", &R::title), field("rail", &R::rail), field("paymentAsset", &R::payment_asset),
                   field("amountMinor", &R::amount_minor));
}

struct AuthorComicSummary {
  std::string comic_id;
  std::string title;
  std::string summary;
  std::string content_language;
  bool publisher_is_author = false;
  std::optional<std::string> author_name;
  std::vector<ChapterOfferSummary> chapters;
  friend bool operator==(const AuthorComicSummary&, const AuthorComicSummary&) = default;
};
constexpr auto describe(For<AuthorComicSummary>) {
  using R = AuthorComicSummary;
  return record<R>("AuthorComicSummary", UnknownKeys::Refuse, field("comicId", &R::comic_id),
                   field("title", &R::title), field("summary", &R::summary),
                   field("contentLanguage", &R::content_language),
                   field("publisherIsAuthor", &R::publisher_is_author),
                   field("authorName", &R::author_name, null_when_absent), field("chapters", &R::chapters));
}


struct AuthorGiftOperationView {
  std::optional<std::string> operation_id;
  std::string intent_id;
  std::string publisher_id;
  std::string chapter_id;
  std::uint8_t selected_total = 0;
  std::uint8_t confirmed_total = 0;
  std::uint8_t committed_recipients = 0;
  std::uint8_t pending_delta = 0;
  std::string status;
  friend bool operator==(const AuthorGiftOperationView&, const AuthorGiftOperationView&) = default;
};
constexpr auto describe(For<AuthorGiftOperationView>) {
  using R = AuthorGiftOperationView;
  return record<R>("AuthorGiftOperationView", UnknownKeys::Refuse,
                   field("operationId", &R::operation_id, null_when_absent), field("intentId", &R::intent_id),
                   field("publisherId", &R::publisher_id), field("chapterId", &R::chapter_id),
                   field("selectedTotal", &R::selected_total), field("confirmedTotal", &R::confirmed_total),
                   field("committedRecipients", &R::committed_recipients),
                   field("pendingDelta", &R::pending_delta), field("status", &R::status));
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

struct ChapterPreview {
  std::string title;
  std::string media_type;
  std::uint64_t render_id = 0;
  std::uint64_t page_count = 0;
  bool offline = false;
  friend bool operator==(const ChapterPreview&, const ChapterPreview&) = default;
};
constexpr auto describe(For<ChapterPreview>) {
  using R = ChapterPreview;
  return record<R>("ChapterPreview", UnknownKeys::Refuse, field("title", &R::title),
                   field("mediaType", &R::media_type), field("renderId", &R::render_id),
                   field("pageCount", &R::page_count), field("offline", &R::offline));
}

struct PublishChapterResult {
  std::string chapter_id;
  std::string comic_id;
  std::string manifest_hash;
  std::string comic_manifest_hash;
  std::uint64_t page_count = 0;
  std::uint64_t encrypted_variants = 0;
  bool gift_available = false;
  friend bool operator==(const PublishChapterResult&, const PublishChapterResult&) = default;
};
constexpr auto describe(For<PublishChapterResult>) {
  using R = PublishChapterResult;
  return record<R>("PublishChapterResult", UnknownKeys::Refuse, field("chapterId", &R::chapter_id),
                   field("comicId", &R::comic_id), field("manifestHash", &R::manifest_hash),
                   field("comicManifestHash", &R::comic_manifest_hash), field("pageCount", &R::page_count),
                   field("encryptedVariants", &R::encrypted_variants), field("giftAvailable", &R::gift_available));
}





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
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::ChapterLinkSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::ChapterOfferSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::AuthorComicSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::AuthorGiftOperationView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::PublisherSharingSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::ChapterPreview);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::PublishChapterResult);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::DataPlaneStopResult);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::SeedingStatus);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::DataPlaneStatus);
