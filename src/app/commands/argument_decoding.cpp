#include "app/commands/argument_decoding.hpp"

#include <limits>

namespace ruded::app::commands {
namespace {

// How a JSON decoder names a value it did not expect.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

template <class T>
std::expected<T, std::string> decode_unsigned(const nlohmann::json& value, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max()) {
      return std::unexpected("invalid value: " + describe(value) + ", expected " + std::string(name));
    }
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {  // negative
    return std::unexpected("invalid value: " + describe(value) + ", expected " + std::string(name));
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace

ArgumentSource::ArgumentSource(std::string_view command, const CommandPayload& payload) : command_(command) {
  if (std::holds_alternative<BytesPayload>(payload)) {
    bytes_ = true;
    return;
  }
  const std::string& text = std::get<std::string>(payload);
  if (text.empty()) return;
  try {
    value_ = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    parse_error_ = error.what();
  }
}

std::expected<const nlohmann::json*, std::string> ArgumentSource::lookup(std::string_view key) const {
  if (bytes_) {
    return std::unexpected("command " + std::string(command_) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  }
  if (parse_error_) return std::unexpected(*parse_error_);
  if (!value_.is_object()) return nullptr;
  const auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::expected<std::string, std::string> decode_value(std::type_identity<std::string>, const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<crypto::SecureString, std::string> decode_value(std::type_identity<crypto::SecureString>,
                                                              const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return crypto::SecureString(value.get_ref<const std::string&>());
}

std::expected<std::uint64_t, std::string> decode_value(std::type_identity<std::uint64_t>,
                                                       const nlohmann::json& value) {
  return decode_unsigned<std::uint64_t>(value, "u64");
}

std::expected<std::uint16_t, std::string> decode_value(std::type_identity<std::uint16_t>,
                                                       const nlohmann::json& value) {
  return decode_unsigned<std::uint16_t>(value, "u16");
}

std::expected<std::uint8_t, std::string> decode_value(std::type_identity<std::uint8_t>, const nlohmann::json& value) {
  return decode_unsigned<std::uint8_t>(value, "u8");
}

std::expected<bool, std::string> decode_value(std::type_identity<bool>, const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::vector<std::string>, std::string> decode_value(std::type_identity<std::vector<std::string>>,
                                                                  const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = decode_value(std::type_identity<std::string>{}, item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<RecordJson, std::string> decode_value(std::type_identity<RecordJson>, const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) return std::unexpected(invalid_type(value, "a map or a sequence"));
  return RecordJson{value};
}

}  // namespace ruded::app::commands
