#include "native/author/drafts.hpp"

// The drafts file's text: its compact writer, its strict reader and the rule every stored
// draft meets. Pure: no file is touched here (drafts.cpp reads and writes the file), so the
// reader can be fuzzed on its own.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

#include "native/records/json_record.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace {

constexpr std::array<std::string_view, 6> kDraftRails = {"", "free", "paid", "test", "evm-erc20", "sei-native"};

bool is_draft_amount(std::string_view amount) {
  return amount.size() <= kMaxAmountDigits && std::ranges::all_of(amount, [](char c) { return c >= '0' && c <= '9'; });
}

// ---- the strict reader -----------------------------------------------------------------------

// An input iterator over the text that counts the bytes the parser has taken, so that a
// failure found in a SAX event can name where the parser stood.
struct CountingInput {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingInput& operator++() {
    ++at;
    if (consumed != nullptr) ++*consumed;
    return *this;
  }
  CountingInput operator++(int) {
    CountingInput before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingInput& a, const CountingInput& b) { return a.at == b.at; }
};

enum class DraftField : std::uint8_t {
  Id,
  ComicId,
  ComicTitle,
  ComicSummary,
  ContentLanguage,
  PublisherIsAuthor,
  AuthorName,
  ChapterTitle,
  ChapterNumber,
  AccessRail,
  AmountMinor,
  StagedPages,
  PageCount,
  UpdatedAt,
};

enum class FieldKind : std::uint8_t { Text, Flag, Count, Tokens };

struct DraftKey {
  std::string_view key;
  FieldKind kind;
  bool required;
};

// In the order of the file's keys.
constexpr std::array<DraftKey, 14> kDraftFields{{
    {"id", FieldKind::Text, true},
    {"comicId", FieldKind::Text, true},
    {"comicTitle", FieldKind::Text, true},
    {"comicSummary", FieldKind::Text, false},
    {"contentLanguage", FieldKind::Text, false},
    {"publisherIsAuthor", FieldKind::Flag, false},
    {"authorName", FieldKind::Text, false},
    {"chapterTitle", FieldKind::Text, true},
    {"chapterNumber", FieldKind::Count, false},
    {"accessRail", FieldKind::Text, false},
    {"amountMinor", FieldKind::Text, false},
    {"stagedPages", FieldKind::Tokens, true},
    {"pageCount", FieldKind::Count, true},
    {"updatedAt", FieldKind::Count, true},
}};

std::string* text_field(AuthorDraft& draft, DraftField field) {
  switch (field) {
    case DraftField::Id: return &draft.id;
    case DraftField::ComicId: return &draft.comic_id;
    case DraftField::ComicTitle: return &draft.comic_title;
    case DraftField::ComicSummary: return &draft.comic_summary;
    case DraftField::ContentLanguage: return &draft.content_language;
    case DraftField::AuthorName: return &draft.author_name;
    case DraftField::ChapterTitle: return &draft.chapter_title;
    case DraftField::AccessRail: return &draft.access_rail;
    case DraftField::AmountMinor: return &draft.amount_minor;
    default: return nullptr;
  }
}

std::uint64_t* count_field(AuthorDraft& draft, DraftField field) {
  switch (field) {
    case DraftField::ChapterNumber: return &draft.chapter_number;
    case DraftField::PageCount: return &draft.page_count;
    case DraftField::UpdatedAt: return &draft.updated_at;
    default: return nullptr;
  }
}

std::string_view expected_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::Flag: return "a boolean";
    case FieldKind::Count: return "u64";
    case FieldKind::Tokens: return "a sequence";
  }
  return "";
}

// The drafts file as SAX events: one array of draft objects, each key at most once, each
// value of its field's JSON type; unknown keys are skipped with their values. The first
// failure stops the parser and is kept with the line and column it was found at.
class DraftsReader {
 public:
  using Json = nlohmann::json;

  DraftsReader(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  bool null() { return scalar("null", Scalar::Other); }
  bool boolean(bool value) {
    if (expecting(FieldKind::Flag)) {
      draft_.publisher_is_author = value;
      return field_done();
    }
    return scalar(value ? "boolean `true`" : "boolean `false`", Scalar::Other);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (expecting(FieldKind::Count)) {
      *count_field(draft_, field_) = value;
      return field_done();
    }
    return scalar("integer `" + std::to_string(value) + "`", Scalar::Other);
  }
  bool number_integer(Json::number_integer_t value) {
    // Only a number with a minus sign arrives here ("-0" too).
    std::string found = value == 0 ? "floating point `-0`" : "integer `" + std::to_string(value) + "`";
    return scalar(std::move(found), value == 0 ? Scalar::Other : Scalar::Negative);
  }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& text) {
    return scalar("floating point `" + text + "`", Scalar::Other);
  }
  bool string(Json::string_t& value) {
    if (skip_depth_ > 0 || state_ == State::SkipValue) return skip_value();
    if (state_ == State::InTokens) {
      draft_.staged_pages.push_back(std::move(value));
      return true;
    }
    if (expecting(FieldKind::Text)) {
      *text_field(draft_, field_) = std::move(value);
      return field_done();
    }
    std::string found = "string ";
    found += Json(value).dump();
    return scalar(std::move(found), Scalar::Other);
  }
  bool binary(Json::binary_t& /*value*/) { return false; }  // not produced by a JSON text
  bool key(Json::string_t& name) {
    if (skip_depth_ > 0) return true;
    const auto field = std::ranges::find(kDraftFields, std::string_view(name), &DraftKey::key);
    if (field == kDraftFields.end()) {
      state_ = State::SkipValue;
      return true;
    }
    const auto index = static_cast<std::size_t>(field - kDraftFields.begin());
    if (seen_[index]) return refuse("duplicate field `" + name + "`");
    seen_[index] = true;
    field_ = static_cast<DraftField>(index);
    state_ = State::Value;
    return true;
  }
  bool start_object(std::size_t /*elements*/) {
    if (skip_depth_ > 0 || state_ == State::SkipValue) return open_skipped();
    if (state_ == State::InList) {
      draft_ = AuthorDraft{};
      seen_ = {};
      state_ = State::InDraft;
      return true;
    }
    return scalar("map", Scalar::Other);
  }
  bool end_object() {
    if (skip_depth_ > 0) return close_skipped();
    for (std::size_t i = 0; i < kDraftFields.size(); ++i) {
      if (kDraftFields[i].required && !seen_[i]) {
        return refuse("missing field `" + std::string(kDraftFields[i].key) + "`");
      }
    }
    drafts_.push_back(std::move(draft_));
    state_ = State::InList;
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    if (skip_depth_ > 0 || state_ == State::SkipValue) return open_skipped();
    if (state_ == State::Start) {
      state_ = State::InList;
      return true;
    }
    if (expecting(FieldKind::Tokens)) {
      state_ = State::InTokens;
      return true;
    }
    return scalar("sequence", Scalar::Other);
  }
  bool end_array() {
    if (skip_depth_ > 0) return close_skipped();
    if (state_ == State::InTokens) return field_done();
    state_ = State::Done;  // the list itself; the parser refuses anything after it
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) {
    // nlohmann's text carries the line and column; its "[json.exception…] " tag does not
    // belong in a message for people.
    std::string_view message = e.what();
    if (message.starts_with("[json.exception.")) {
      if (const auto tag_end = message.find("] "); tag_end != std::string_view::npos) {
        message.remove_prefix(tag_end + 2);
      }
    }
    error_ = message;
    return false;
  }

  [[nodiscard]] std::string take_error() { return std::move(error_); }
  [[nodiscard]] std::vector<AuthorDraft> take_drafts() { return std::move(drafts_); }

 private:
  enum class State : std::uint8_t { Start, InList, InDraft, Value, SkipValue, InTokens, Done };
  enum class Scalar : std::uint8_t { Negative, Other };

  bool expecting(FieldKind kind) const {
    return skip_depth_ == 0 && state_ == State::Value && kDraftFields[static_cast<std::size_t>(field_)].kind == kind;
  }
  bool field_done() {
    state_ = State::InDraft;
    return true;
  }
  bool skip_value() {
    if (skip_depth_ == 0) state_ = State::InDraft;
    return true;
  }
  bool open_skipped() {
    ++skip_depth_;
    return true;
  }
  bool close_skipped() {
    if (--skip_depth_ == 0) state_ = State::InDraft;
    return true;
  }

  // A value that is not what the place it stands in wants.
  bool scalar(std::string found, Scalar scalar) {
    if (skip_depth_ > 0) return true;
    if (state_ == State::SkipValue) return skip_value();
    std::string_view expected;
    switch (state_) {
      case State::Start: expected = "a sequence"; break;
      case State::InList: expected = "struct AuthorDraft"; break;
      case State::InTokens: expected = "a string"; break;
      default: expected = expected_of(kDraftFields[static_cast<std::size_t>(field_)].kind); break;
    }
    if (scalar == Scalar::Negative && expected == "u64") return refuse("invalid value: " + found + ", expected u64");
    return refuse("invalid type: " + found + ", expected " + std::string(expected));
  }

  bool refuse(std::string message) {
    // The parser has taken `consumed_` bytes: the failure stands at the last of them.
    const std::string_view read = text_.substr(0, std::min(consumed_, text_.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(read, '\n'));
    const std::size_t line_start = read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
    error_ = std::move(message) + " at line " + std::to_string(line) + " column " +
             std::to_string(read.size() - line_start);
    return false;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  State state_ = State::Start;
  std::size_t skip_depth_ = 0;
  DraftField field_ = DraftField::Id;
  AuthorDraft draft_;
  std::array<bool, kDraftFields.size()> seen_{};
  std::vector<AuthorDraft> drafts_;
  std::string error_;
};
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
  std::size_t consumed = 0;
  DraftsReader reader(text, consumed);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(CountingInput{text.data(), &consumed}, CountingInput{text.data() + text.size()},
                                       &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {  // allocation failure; the parser reports the rest
    return std::unexpected(std::string(e.what()));
  }
  if (!parsed) return std::unexpected(reader.take_error());
  return reader.take_drafts();
}


}  // namespace ruded::author
