// Decoding of command arguments: the payload's JSON object is read key by key, in the
// order of the command's parameter list, each value into its parameter's type. The first
// failure ends the call with one of these texts:
//   "invalid args `<key>` for command `<name>`: command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: <the decoder's description of the fault>"
//   "invalid args `<key>` for command `<name>`: command <name> expected a value for key
//    <key> but the IPC call used a bytes payload"
// The device secret is not read from the payload: it is copied from the device vault
// session and its two failure texts are sent as they are.
//
// Runs on whichever thread decodes the call: inside the task for task commands, on the
// main thread for the five inline ones. Keys no parameter names are ignored; a payload
// that is not a JSON object has no keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_call.hpp"
#include "app/shell/app.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app::commands {

// A record argument (`AuthorDraft`, `ServicePaymentInput`, `DiscoveryInput`) until its
// typed decoder exists: checked to be an object of the record's keys or an array of its
// fields, and handed to the body as that JSON value.
struct RecordJson {
  nlohmann::json value;
};

// The arguments of one call. Parses the JSON text once, when constructed.
class ArgumentSource {
 public:
  ArgumentSource(std::string_view command, const CommandPayload& payload);

  [[nodiscard]] std::string_view command() const { return command_; }
  // The value under `key`, or nullptr when absent; an error reason for a bytes payload or
  // an unreadable JSON text.
  [[nodiscard]] std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;

 private:
  std::string_view command_;
  bool bytes_ = false;
  std::optional<std::string> parse_error_;
  nlohmann::json value_;
};

[[nodiscard]] std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// One decoder per argument type; each returns the value or the fault's description, in
// the words of a JSON decoder ("invalid type: string \"5\", expected u8",
// "invalid value: integer `256`, expected u8"). A later record decoder joins this overload
// set with its own std::type_identity overload.
[[nodiscard]] std::expected<std::string, std::string> decode_value(std::type_identity<std::string>,
                                                                   const nlohmann::json& value);
// A secret typed on the page (a backup's passphrase): straight into a wiping string.
[[nodiscard]] std::expected<crypto::SecureString, std::string> decode_value(std::type_identity<crypto::SecureString>,
                                                                            const nlohmann::json& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> decode_value(std::type_identity<std::uint64_t>,
                                                                     const nlohmann::json& value);
[[nodiscard]] std::expected<std::uint16_t, std::string> decode_value(std::type_identity<std::uint16_t>,
                                                                     const nlohmann::json& value);
[[nodiscard]] std::expected<std::uint8_t, std::string> decode_value(std::type_identity<std::uint8_t>,
                                                                    const nlohmann::json& value);
[[nodiscard]] std::expected<bool, std::string> decode_value(std::type_identity<bool>, const nlohmann::json& value);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> decode_value(
    std::type_identity<std::vector<std::string>>, const nlohmann::json& value);
[[nodiscard]] std::expected<RecordJson, std::string> decode_value(std::type_identity<RecordJson>,
                                                                  const nlohmann::json& value);

// Parameter descriptions of a command's Args: a JSON argument under its camelCase key, or
// the device secret.
template <class Args, class T>
struct JsonParam {
  std::string_view key;
  T Args::*member;
};
template <class Args>
struct SecretParam {
  crypto::SecureString Args::*member;
};

template <class Args, class T>
constexpr JsonParam<Args, T> arg(std::string_view key, T Args::*member) {
  return {key, member};
}
template <class Args>
constexpr SecretParam<Args> device_secret(crypto::SecureString Args::*member) {
  return {member};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class Args>
void decode_param(const SecretParam<Args>& param, Args& args, const App& app, const ArgumentSource&,
                  std::optional<std::string>& error) {
  auto secret = app.device_secret();
  if (!secret) {
    error = std::move(secret.error());
    return;
  }
  args.*param.member = std::move(*secret);
}

template <class Args, class T>
void decode_param(const JsonParam<Args, T>& param, Args& args, const App&, const ArgumentSource& source,
                  std::optional<std::string>& error) {
  auto found = source.lookup(param.key);
  if (!found) {
    error = invalid_args(source.command(), param.key, found.error());
    return;
  }
  const nlohmann::json* value = *found;
  if constexpr (IsOptional<T>::value) {
    if (value == nullptr || value->is_null()) {
      args.*param.member = std::nullopt;
      return;
    }
    auto decoded = decode_value(std::type_identity<typename IsOptional<T>::Inner>{}, *value);
    if (!decoded) {
      error = invalid_args(source.command(), param.key, decoded.error());
      return;
    }
    args.*param.member = std::move(*decoded);
  } else {
    if (value == nullptr) {
      const std::string command(source.command());
      error = invalid_args(command, param.key,
                           "command " + command + " missing required key " + std::string(param.key));
      return;
    }
    auto decoded = decode_value(std::type_identity<T>{}, *value);
    if (!decoded) {
      error = invalid_args(source.command(), param.key, decoded.error());
      return;
    }
    args.*param.member = std::move(*decoded);
  }
}

}  // namespace detail

// Decodes every parameter of command Cmd in order; the first failure is the answer.
template <class Cmd>
[[nodiscard]] std::expected<typename Cmd::Args, std::string> decode_arguments(const App& app,
                                                                             const CommandPayload& payload) {
  typename Cmd::Args args{};
  std::optional<std::string> error;
  if constexpr (std::tuple_size_v<std::remove_cvref_t<decltype(Cmd::kParams)>> > 0) {
    const ArgumentSource source(Cmd::kName, payload);
    std::apply(
        [&](const auto&... param) {
          ((error ? void() : detail::decode_param(param, args, app, source, error)), ...);
        },
        Cmd::kParams);
  }
  if (error) return std::unexpected(std::move(*error));
  return args;
}

}  // namespace ruded::app::commands
