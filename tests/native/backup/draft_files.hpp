// Draft files for the backup tests: drafts as the drafts file holds them, and staged pages
// named by their own SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/author/author_draft.hpp"
#include "native/records/json_record.hpp"

namespace ruded::testing {

struct StagedPage {
  std::string token;
  Bytes bytes;
};

// An 8-byte big-endian size field, then `body`.
inline StagedPage staged_page(std::string_view body, std::uint64_t size_field = 0) {
  if (size_field == 0) size_field = body.size();
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(size_field >> shift));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return {encoding::hex_encode(crypto::sha256(bytes)), bytes};
}

inline author::AuthorDraft draft(std::string id, std::vector<std::string> pages = {},
                                       std::string rail = "free", std::string amount = "") {
  author::AuthorDraft d;
  d.id = std::move(id);
  d.comic_id = "comic";
  d.comic_title = "A comic";
  d.chapter_title = "One";
  d.chapter_number = 1;
  d.access_rail = std::move(rail);
  d.amount_minor = std::move(amount);
  d.staged_pages = std::move(pages);
  d.page_count = d.staged_pages.size();
  return d;
}

inline Bytes drafts_json(const std::vector<author::AuthorDraft>& drafts) {
  const std::string text = records::to_json_text(drafts);
  return Bytes(text.begin(), text.end());
}

}  // namespace ruded::testing
