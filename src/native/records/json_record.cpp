/*
 * Builds the failure messages of the JSON record reader that need no template. describe_json_value
 * names the value found, and the other functions join that name or a number to what was expected,
 * keeping the view in the fault so its place stays known.
 */
#include "native/records/json_record.hpp"

namespace ruded::records {

std::string describe_json_value(JsonView value) {
  switch (value.kind()) {
    case JsonView::Kind::Null: return "null";
    case JsonView::Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonView::Kind::Unsigned: return "integer `" + decimal(value.as_unsigned()) + "`";
    case JsonView::Kind::Negative: return "integer `" + std::to_string(value.as_negative()) + "`";
    case JsonView::Kind::Float: return "floating point `" + float_text(value.as_float()) + "`";
    case JsonView::Kind::String: return "string " + debug_quote(value.as_string());
    case JsonView::Kind::Array: return "sequence";
    case JsonView::Kind::Object: return "map";
  }
  return "null";
}

std::unexpected<JsonFault> json_invalid_type(JsonView value, std::string_view expected) {
  return std::unexpected(JsonFault(invalid_type_text(describe_json_value(value), expected).message(), value));
}

JsonStatus detail::read_json_unsigned(JsonView v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (v.is(JsonView::Kind::Unsigned)) {
    // With max 255, 256 is refused as an invalid value; `out` is written only on success.
    if (v.as_unsigned() > max) return std::unexpected(JsonFault(invalid_value_integer(v.as_unsigned(), name).message(), v));
    out = v.as_unsigned();
    return {};
  }
  // A negative integer has the right type but a wrong value, so it is worded differently from a
  // float or string, which fall through to the type error.
  if (v.is(JsonView::Kind::Negative)) {
    return std::unexpected(JsonFault("invalid value: " + describe_json_value(v) + ", expected " + std::string(name), v));
  }
  return json_invalid_type(v, name);
}

std::string detail::json_invalid_length(std::size_t length, std::string_view expected) {
  return invalid_length(length, expected).message();
}

}  // namespace ruded::records
