#include "native/author/publication.hpp"

#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

std::expected<Bytes32, std::string> derive_published_chapter_id(const Bytes32& publisher_id, const Bytes32& comic_id,
                                                                std::string_view chapter_title,
                                                                std::span<const std::string> page_tokens) {
  using records::CborValue;
  std::vector<CborValue> tokens;
  tokens.reserve(page_tokens.size());
  for (const std::string& token : page_tokens) tokens.push_back(CborValue::text(token));
  std::vector<CborValue> input;
  input.push_back(CborValue::byte_array(as_bytes(kPublishedChapterLabel)));
  input.push_back(CborValue::byte_array(publisher_id));
  input.push_back(CborValue::byte_array(comic_id));
  input.push_back(CborValue::text(chapter_title));
  input.push_back(CborValue::array(std::move(tokens)));
  return crypto::sha256(records::canonical_cbor(CborValue::array(std::move(input))));
}

std::string default_chapter_title(std::string_view title, std::uint64_t chapter_number) {
  const std::string_view trimmed = text::trim_white_space(title);
  if (!trimmed.empty()) return std::string(trimmed);
  return "Chapter " + std::to_string(chapter_number == 0 ? 1 : chapter_number);
}

}  // namespace ruded::author
