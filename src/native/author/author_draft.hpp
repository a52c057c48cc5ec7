// One draft of the author's: a chapter in preparation as the author page fills it (story
// details, chapter title, access terms as entered, staged page tokens). It is the record of
// the drafts file "author-drafts.json" (a JSON array of AuthorDraft, drafts.hpp) and of the
// backup's draft checks; the draft commands take and return it as their page passes it.
//
// Read with decode_json<T> (json_record.hpp): object or positional array form, its
// entries visited in document order, other keys skipped, a repeated key "duplicate field
// `k`", null refused for every text; written back with to_json_text / write_json, all
// fourteen keys in declared order. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/records/json_codec_instances.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record.hpp"

namespace ruded::author {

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

constexpr auto describe(records::For<AuthorDraft>) {
  using namespace records;
  using D = AuthorDraft;
  return record<D>("AuthorDraft", UnknownKeys::Skip, field("id", &D::id), field("comicId", &D::comic_id),
                   field("comicTitle", &D::comic_title), field("comicSummary", &D::comic_summary, empty_when_missing),
                   field("contentLanguage", &D::content_language, empty_when_missing),
                   field("publisherIsAuthor", &D::publisher_is_author, default_when_missing(false)),
                   field("authorName", &D::author_name, empty_when_missing), field("chapterTitle", &D::chapter_title),
                   field("chapterNumber", &D::chapter_number, default_when_missing(std::uint64_t{0})),
                   field("accessRail", &D::access_rail, empty_when_missing),
                   field("amountMinor", &D::amount_minor, empty_when_missing),
                   field("stagedPages", &D::staged_pages), field("pageCount", &D::page_count),
                   field("updatedAt", &D::updated_at));
}

}  // namespace ruded::author

// One copy of its JSON writer, in author_draft.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::author::AuthorDraft);
