// The draft record that the pages pass to save_author_draft as a JSON object with camelCase
// keys, and of the drafts file "author-drafts.json" (a JSON array of AuthorDraft); the
// payment and discovery inputs are in the publishing contract
// (app/publishing/publishing_contract.hpp).
//
// It is read with decode_json<T> (json_record.hpp): object or positional array form, other
// keys skipped, a repeated key "duplicate field `k`", null refused for every text, an
// object's entries visited in document order. It is written back with to_json_text /
// write_json, every key in declared order.
//
// How the shell reads an argument (a sketch of its use):
//   auto args = JsonDocument::parse(arguments_text);           // the invoke's argument object
//   auto value = args->root().member("draft");                 // nullopt: "missing required key"
//   auto draft = decode_json<AuthorDraft>(*value);             // error().message() is the text
//                                                              // after "invalid args `draft` …: "
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/records/json_record.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records::ipc {

struct AuthorDraft {
  std::string id;
  std::string comic_id;
  std::string comic_title;
  std::string comic_summary;
  std::string content_language;
  bool publisher_is_author = false;
  std::string author_name;
  std::string chapter_title;
  std::uint64_t chapter_number = 0;
  std::string access_rail;
  std::string amount_minor;
  std::vector<std::string> staged_pages;
  std::uint64_t page_count = 0;
  std::uint64_t updated_at = 0;
  friend bool operator==(const AuthorDraft&, const AuthorDraft&) = default;
};

constexpr auto describe(For<AuthorDraft>) {
  return record<AuthorDraft>(
      "AuthorDraft", UnknownKeys::Skip, field("id", &AuthorDraft::id), field("comicId", &AuthorDraft::comic_id),
      field("comicTitle", &AuthorDraft::comic_title),
      field("comicSummary", &AuthorDraft::comic_summary, empty_when_missing),
      field("contentLanguage", &AuthorDraft::content_language, empty_when_missing),
      field("publisherIsAuthor", &AuthorDraft::publisher_is_author, default_when_missing(false)),
      field("authorName", &AuthorDraft::author_name, empty_when_missing),
      field("chapterTitle", &AuthorDraft::chapter_title),
      field("chapterNumber", &AuthorDraft::chapter_number, default_when_missing(std::uint64_t{0})),
      field("accessRail", &AuthorDraft::access_rail, empty_when_missing),
      field("amountMinor", &AuthorDraft::amount_minor, empty_when_missing),
      field("stagedPages", &AuthorDraft::staged_pages), field("pageCount", &AuthorDraft::page_count),
      field("updatedAt", &AuthorDraft::updated_at));
}

}  // namespace ruded::records::ipc

// One copy of each JSON writer, in the records library.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::AuthorDraft);
