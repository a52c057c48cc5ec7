#include "native/records/json_document.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cassert>
#include <limits>

namespace ruded::records {

// Builds the flat node array from nlohmann's SAX events. A container's node is opened at
// its start and closed (count, end) at its end; the stack holds the open containers.
class JsonTapeBuilder {
 public:
  using Json = nlohmann::json;

  explicit JsonTapeBuilder(JsonDocument& document) : document_(document) {}

  bool null() { return leaf(JsonView::Kind::Null, 0); }
  bool boolean(bool value) { return leaf(JsonView::Kind::Bool, value ? 1 : 0); }
  bool number_unsigned(Json::number_unsigned_t value) { return leaf(JsonView::Kind::Unsigned, value); }
  bool number_integer(Json::number_integer_t value) {
    // nlohmann reports every number without a minus sign as unsigned, so a signed event
    // always had one; "-0" is no integer of either kind, it is the float -0.0.
    if (value == 0) return leaf(JsonView::Kind::Float, std::bit_cast<std::uint64_t>(-0.0));
    return leaf(JsonView::Kind::Negative, static_cast<std::uint64_t>(value));
  }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    return leaf(JsonView::Kind::Float, std::bit_cast<std::uint64_t>(value));
  }
  bool string(Json::string_t& value) { return text_node(value, false); }
  bool binary(Json::binary_t& /*value*/) { return false; }  // not produced by a JSON text
  bool key(Json::string_t& value) { return text_node(value, true); }
  bool start_object(std::size_t /*elements*/) { return open(JsonView::Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(JsonView::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool overflowed() const { return overflowed_; }

 private:
  bool add(JsonDocument::Node node) {
    if (document_.nodes_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
      overflowed_ = true;
      return false;
    }
    // A value counts towards its container; a key only announces the value after it.
    if (!node.is_key && !open_.empty()) ++document_.nodes_[open_.back()].count;
    document_.nodes_.push_back(node);
    return true;
  }
  bool leaf(JsonView::Kind kind, std::uint64_t bits) {
    JsonDocument::Node node{kind, false};
    node.bits = bits;
    node.end = static_cast<std::uint32_t>(document_.nodes_.size() + 1);
    return add(node);
  }
  bool text_node(const std::string& value, bool is_key) {
    if (document_.text_.size() + value.size() > std::numeric_limits<std::uint32_t>::max()) {
      overflowed_ = true;
      return false;
    }
    JsonDocument::Node node{JsonView::Kind::String, is_key};
    node.text_offset = static_cast<std::uint32_t>(document_.text_.size());
    node.text_size = static_cast<std::uint32_t>(value.size());
    node.end = static_cast<std::uint32_t>(document_.nodes_.size() + 1);
    document_.text_ += value;
    return add(node);
  }
  bool open(JsonView::Kind kind) {
    const std::size_t index = document_.nodes_.size();
    if (!add(JsonDocument::Node{kind, false})) return false;
    open_.push_back(static_cast<std::uint32_t>(index));
    return true;
  }
  bool close() {
    assert(!open_.empty());
    document_.nodes_[open_.back()].end = static_cast<std::uint32_t>(document_.nodes_.size());
    open_.pop_back();
    return true;
  }

  JsonDocument& document_;
  std::vector<std::uint32_t> open_;
  std::string error_;
  bool overflowed_ = false;
};

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument document;
  JsonTapeBuilder builder(document);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {  // allocation failure; the parser reports the rest
    return fail(NativeError::json(e.what()));
  }
  if (!ok) {
    if (builder.overflowed()) return fail(NativeError::json("JSON text too large"));
    return fail(NativeError::json(builder.error()));
  }
  return document;
}

JsonView::Kind JsonView::kind() const { return document_->nodes_[index_].kind; }

bool JsonView::as_bool() const {
  assert(is(Kind::Bool));
  return document_->nodes_[index_].bits != 0;
}

std::uint64_t JsonView::as_unsigned() const {
  assert(is(Kind::Unsigned));
  return document_->nodes_[index_].bits;
}

std::int64_t JsonView::as_negative() const {
  assert(is(Kind::Negative));
  return static_cast<std::int64_t>(document_->nodes_[index_].bits);
}

double JsonView::as_float() const {
  assert(is(Kind::Float));
  return std::bit_cast<double>(document_->nodes_[index_].bits);
}

std::string_view JsonView::as_string() const {
  const auto& node = document_->nodes_[index_];
  assert(node.kind == Kind::String);
  return std::string_view(document_->text_).substr(node.text_offset, node.text_size);
}

std::size_t JsonView::size() const { return document_->nodes_[index_].count; }

std::vector<JsonView> JsonView::elements() const {
  assert(is(Kind::Array));
  std::vector<JsonView> out;
  out.reserve(size());
  const auto& nodes = document_->nodes_;
  for (std::uint32_t i = index_ + 1; i < nodes[index_].end; i = nodes[i].end) out.push_back(JsonView(document_, i));
  return out;
}

std::vector<JsonEntry> JsonView::entries() const {
  assert(is(Kind::Object));
  std::vector<JsonEntry> out;
  out.reserve(size());
  const auto& nodes = document_->nodes_;
  for (std::uint32_t i = index_ + 1; i < nodes[index_].end;) {
    const JsonView key(document_, i);
    const std::uint32_t value = i + 1;  // a key node has no subtree of its own
    out.push_back({key.as_string(), JsonView(document_, value)});
    i = nodes[value].end;
  }
  return out;
}

std::optional<JsonView> JsonView::member(std::string_view key) const {
  std::optional<JsonView> found;
  for (const JsonEntry& entry : entries()) {
    if (entry.key == key) found = entry.value;
  }
  return found;
}

}  // namespace ruded::records
