#include "native/author/drafts.hpp"

// The drafts file's text: its compact writer, its strict reader and the rule every stored
// draft meets. Pure: no file is touched here (drafts.cpp reads and writes the file), so the
// reader can be fuzzed on its own.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <utility>

#include "native/records/json_document.hpp"
#include "native/records/json_record.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace {

constexpr std::array<std::string_view, 6> kDraftRails = {"", "free", "paid", "test", "evm-erc20", "sei-native"};

bool is_draft_amount(std::string_view amount) {
  return amount.size() <= kMaxAmountDigits && std::ranges::all_of(amount, [](char c) { return c >= '0' && c <= '9'; });
}

// ---- the strict reader -----------------------------------------------------------------------

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The parser's own account of a text that is not JSON ("parse error at line 1, column 1:
// syntax error while parsing value - …"), the words the drafts file has always failed with;
// `otherwise` when it finds no fault (a text too large for the document, say).
std::string syntax_fault(std::string_view text, std::string otherwise) {
  try {
    [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Its "[json.exception…] " tag does not belong in a message for people.
    std::string_view message = e.what();
    if (const auto tag_end = message.find("] "); message.starts_with("[json.exception.") &&
                                                 tag_end != std::string_view::npos) {
      message.remove_prefix(tag_end + 2);
    }
    return std::string(message);
  } catch (const std::exception& e) {  // allocation failure
    return e.what();
  }
  return otherwise;
}

// How far a reader that takes the text byte by byte has read when it meets the fault:
// past the value's last byte (a number one byte further: only the byte after it ends it),
// past a container's opening bracket, or past the closing brace of an object that lacks a
// field.
std::size_t fault_offset(records::JsonView at, bool at_end, std::size_t text_size) {
  if (at_end) return at.source_end();
  switch (at.kind()) {
    case records::JsonView::Kind::Array:
    case records::JsonView::Kind::Object: return at.source_begin() + 1;
    case records::JsonView::Kind::Unsigned:
    case records::JsonView::Kind::Negative:
    case records::JsonView::Kind::Float: return std::min(at.source_end() + 1, text_size);
    default: return at.source_end();
  }
}

// The record's message and where it was met: the line and column of the last byte read.
std::string placed(std::string_view text, std::size_t skipped, records::JsonFault fault) {
  if (!fault.at) return std::move(fault.message);
  const std::string_view read = text.substr(0, skipped + fault_offset(*fault.at, fault.at_end, text.size() - skipped));
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(read, '\n'));
  const std::size_t newline = read.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return std::move(fault.message) + " at line " + std::to_string(line) + " column " +
         std::to_string(read.size() - line_start);
}

}  // namespace

bool is_exportable_draft(const AuthorDraft& draft) {
  return !text::trim_white_space(draft.id).empty() && draft.staged_pages.size() <= kMaxPagesPerDraft &&
         std::ranges::find(kDraftRails, draft.access_rail) != kDraftRails.end() && is_draft_amount(draft.amount_minor);
}

std::string serialize_author_drafts(std::span<const AuthorDraft> drafts) {
  records::JsonWriter writer;
  writer.begin_array();
  for (const AuthorDraft& draft : drafts) records::write_json(writer, draft);
  writer.end_array();
  return writer.take();
}

std::expected<std::vector<AuthorDraft>, std::string> parse_author_drafts(std::string_view text) {
  // A byte order mark before the list is passed over, as the parser has always done.
  const std::size_t skipped = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  auto document = records::JsonDocument::parse(text.substr(skipped));
  if (!document) return std::unexpected(syntax_fault(text, document.error().message()));
  const records::JsonView root = document->root();
  if (!root.is(records::JsonView::Kind::Array)) {
    return std::unexpected(placed(text, skipped, records::json_invalid_type(root, "a sequence").error()));
  }
  std::vector<AuthorDraft> drafts;
  drafts.reserve(root.size());
  for (const records::JsonView element : root.elements()) {
    // A draft is an object: the record's positional form is not a drafts file's.
    if (!element.is(records::JsonView::Kind::Object)) {
      return std::unexpected(placed(
          text, skipped, records::json_invalid_type(element, records::JsonCodec<AuthorDraft>::expecting()).error()));
    }
    AuthorDraft& draft = drafts.emplace_back();
    if (auto read = records::JsonCodec<AuthorDraft>::read(element, draft); !read) {
      return std::unexpected(placed(text, skipped, std::move(read.error())));
    }
  }
  return drafts;
}

}  // namespace ruded::author
