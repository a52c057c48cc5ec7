// The result records of the IPC commands and the view records nested in them, written to
// the pages as compact JSON with to_json_text (json_record.hpp): keys in the order below,
// every key always written, an absent optional value as null. Identifiers and hashes are
// lower-case hexadecimal texts, and chain ids and confirmation counts decimal texts: the
// command bodies fill those members as text. The records of the wallet, the delegations,
// the sharing, the data plane, the vaults and the backup are in their features' contracts
// (app/<feature>/<feature>_contract.hpp).
//
//   read_native_file_chunk and the chunk loaders       FileChunk (app/files/file_chunk.hpp)
//   author_comic_summaries                            std::vector<AuthorComicSummary>
//   prepare_author_chapter_preview                    ChapterPreview
//   publish_chapter                                   PublishChapterResult
//   author_gift_state                                 std::optional<AuthorGiftOperationView> (null)
//   prepare_author_gift, confirm_author_gift          AuthorGiftOperationView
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





}  // namespace ruded::records::ipc

// One copy of each JSON writer, in the records library.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::ChapterOfferSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::AuthorComicSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::AuthorGiftOperationView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::ChapterPreview);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::PublishChapterResult);
