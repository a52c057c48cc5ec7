// Decoding of command arguments: the payload's JSON object is read key by key, in the
// order of the command's parameter list, each value into its parameter's type. The first
// failure ends the call with one of these texts:
//   "invalid args `<key>` for command `<name>`: command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: <the decoder's description of the fault>"
//   "invalid args `<key>` for command `<name>`: command <name> expected a value for key
//    <key> but the IPC call used a bytes payload"
// A call may carry raw bytes beside the JSON text of its other arguments: a chunk parameter
// then takes those bytes, and in a call without them the Base64 text under its key.
// The device secret is not read from the payload: it is copied from the device vault
// session and its two failure texts are sent as they are.
//
// Every value is read by the records' JSON decoders (json_record.hpp), so a record
// argument (`AuthorDraft`, `ServicePaymentInput`, `DiscoveryInput`) is decoded, and
// refused, exactly as its own reader does it, and every description of a fault comes from
// that one writer ("invalid type: string \"5\", expected u8", "duplicate field `tags`").
// The text is parsed into a JsonDocument, whose storage is wiped: a passphrase typed on the
// page goes from the payload's wiping string into a SecureString and nowhere else.
//
// Runs on whichever thread decodes the call: inside the task for task commands, on the
// main thread for the five inline ones. Keys no parameter names are ignored; a payload
// that is not a JSON object has no keys; an object's key given twice means its last value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "app/commands/command_call.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/records/json_document.hpp"
#include "native/records/json_record.hpp"

namespace ruded::records {

// A secret typed on the page (a passphrase, a recovery key): read straight into a wiping
// string. It has no JSON writer: a secret never goes back out as a JSON value.
template <>
struct JsonCodec<crypto::SecureString> {
  static JsonStatus read(JsonView v, crypto::SecureString& out) {
    if (!v.is(JsonView::Kind::String)) return json_invalid_type(v, "a string");
    out = crypto::SecureString(v.as_string());
    return {};
  }
};

}  // namespace ruded::records

namespace ruded::app::commands {

// The arguments of one call. Parses the JSON text once, when constructed.
class ArgumentSource {
 public:
  ArgumentSource(std::string_view command, const CommandPayload& payload);

  [[nodiscard]] std::string_view command() const { return command_; }
  // The value under `key`, or nothing when absent; an error reason for a bytes payload
  // without arguments or an unreadable JSON text.
  [[nodiscard]] std::expected<std::optional<records::JsonView>, std::string> lookup(std::string_view key) const;
  // The raw bytes of a bytes payload, or nothing for a JSON call.
  [[nodiscard]] const Bytes* attached_bytes() const { return bytes_; }

 private:
  std::string_view command_;
  const Bytes* bytes_ = nullptr;
  bool keyed_ = true;
  std::optional<std::string> parse_error_;
  std::optional<records::JsonDocument> document_;
};

[[nodiscard]] std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// One value of an argument's type, or the decoder's description of the fault.
template <class T>
[[nodiscard]] std::expected<T, std::string> decode_value(records::JsonView value) {
  T out{};
  if (auto read = records::JsonCodec<T>::read(value, out); !read) return std::unexpected(std::move(read.error().message));
  return out;
}

// How a command runs: inline in the dispatcher on the main thread, or as a task on the
// command runtime.
enum class Runs { Inline, Task };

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
// A chunk of bytes: the call's raw bytes, or in a JSON call the Base64 text under `key`.
using ChunkArgument = std::variant<std::string, Bytes>;
template <class Args>
struct ChunkParam {
  std::string_view key;
  ChunkArgument Args::*member;
};

template <class Args, class T>
constexpr JsonParam<Args, T> arg(std::string_view key, T Args::*member) {
  return {key, member};
}
template <class Args>
constexpr SecretParam<Args> device_secret(crypto::SecureString Args::*member) {
  return {member};
}
template <class Args>
constexpr ChunkParam<Args> chunk_arg(std::string_view key, ChunkArgument Args::*member) {
  return {key, member};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class Args, class SecretSource>
void decode_param(const SecretParam<Args>& param, Args& args, SecretSource& secret_source, const ArgumentSource&,
                  std::optional<std::string>& error) {
  auto secret = secret_source();
  if (!secret) {
    error = std::move(secret.error());
    return;
  }
  args.*param.member = std::move(*secret);
}

template <class Args, class T, class SecretSource>
void decode_param(const JsonParam<Args, T>& param, Args& args, SecretSource&, const ArgumentSource& source,
                  std::optional<std::string>& error) {
  auto found = source.lookup(param.key);
  if (!found) {
    error = invalid_args(source.command(), param.key, found.error());
    return;
  }
  const std::optional<records::JsonView>& value = *found;
  if constexpr (IsOptional<T>::value) {
    if (!value || value->is(records::JsonView::Kind::Null)) {
      args.*param.member = std::nullopt;
      return;
    }
    auto decoded = decode_value<typename IsOptional<T>::Inner>(*value);
    if (!decoded) {
      error = invalid_args(source.command(), param.key, decoded.error());
      return;
    }
    args.*param.member = std::move(*decoded);
  } else {
    if (!value) {
      const std::string command(source.command());
      error = invalid_args(command, param.key,
                           "command " + command + " missing required key " + std::string(param.key));
      return;
    }
    auto decoded = decode_value<T>(*value);
    if (!decoded) {
      error = invalid_args(source.command(), param.key, decoded.error());
      return;
    }
    args.*param.member = std::move(*decoded);
  }
}

template <class Args, class SecretSource>
void decode_param(const ChunkParam<Args>& param, Args& args, SecretSource&, const ArgumentSource& source,
                  std::optional<std::string>& error) {
  if (const Bytes* bytes = source.attached_bytes()) {
    args.*param.member = *bytes;
    return;
  }
  auto found = source.lookup(param.key);
  if (!found) {
    error = invalid_args(source.command(), param.key, found.error());
    return;
  }
  if (!*found) {
    const std::string command(source.command());
    error = invalid_args(command, param.key, "command " + command + " missing required key " + std::string(param.key));
    return;
  }
  auto decoded = decode_value<std::string>(**found);
  if (!decoded) {
    error = invalid_args(source.command(), param.key, decoded.error());
    return;
  }
  args.*param.member = std::move(*decoded);
}

}  // namespace detail

// Decodes every parameter of command Cmd in order; the first failure is the answer.
// `secret_source()` yields the device secret (std::expected<crypto::SecureString,
// std::string>); it is asked only by commands that take it.
template <class Cmd, class SecretSource>
[[nodiscard]] std::expected<typename Cmd::Args, std::string> decode_arguments(const CommandPayload& payload,
                                                                              SecretSource&& secret_source) {
  typename Cmd::Args args{};
  std::optional<std::string> error;
  if constexpr (std::tuple_size_v<std::remove_cvref_t<decltype(Cmd::kParams)>> > 0) {
    const ArgumentSource source(Cmd::kName, payload);
    std::apply(
        [&](const auto&... param) {
          ((error ? void() : detail::decode_param(param, args, secret_source, source, error)), ...);
        },
        Cmd::kParams);
  }
  if (error) return std::unexpected(std::move(*error));
  return args;
}

}  // namespace ruded::app::commands
