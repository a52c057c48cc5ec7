// The native core's error value. Every fallible operation of src/native/ returns
// Result<T> (std::expected<T, NativeError>); no exception leaves the core.
//
// The twelve variants, their order and their display texts are part of the system's
// external behaviour: a command reports display() unchanged. Messages carried by a
// variant are short and lower-case ("invalid vault header"); full sentences for people
// are made in src/app/.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace ruded {

class NativeError {
 public:
  enum class Kind : std::uint8_t {
    InvalidProtocolObject,         // "invalid protocol object: <text>"
    HistoryBudgetExceeded,         // "history_budget_exceeded"
    SignatureVerificationFailed,   // "signature verification failed"
    CryptographicOperationFailed,  // "cryptographic operation failed"
    CiphertextHashMismatch,        // "ciphertext hash does not match its blob id"
    PaymentNotFinal,               // "payment is not final: <text>"
    AccessRequestUsed,             // "access request has already been used"
    Storage,                       // "storage error: <text>"
    Network,                       // "network error: <text>"
    NetworkRateLimited,            // "network rate limited; retry after <seconds>s"
    Io,                            // the I/O error's own text
    Json,                          // the JSON error's own text
  };

  [[nodiscard]] static NativeError invalid_protocol_object(std::string message) {
    return {Kind::InvalidProtocolObject, std::move(message)};
  }
  [[nodiscard]] static NativeError history_budget_exceeded() { return {Kind::HistoryBudgetExceeded, {}}; }
  [[nodiscard]] static NativeError signature_verification_failed() {
    return {Kind::SignatureVerificationFailed, {}};
  }
  [[nodiscard]] static NativeError cryptographic_operation_failed() {
    return {Kind::CryptographicOperationFailed, {}};
  }
  [[nodiscard]] static NativeError ciphertext_hash_mismatch() { return {Kind::CiphertextHashMismatch, {}}; }
  [[nodiscard]] static NativeError payment_not_final(std::string message) {
    return {Kind::PaymentNotFinal, std::move(message)};
  }
  [[nodiscard]] static NativeError access_request_used() { return {Kind::AccessRequestUsed, {}}; }
  [[nodiscard]] static NativeError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
  [[nodiscard]] static NativeError network(std::string message) { return {Kind::Network, std::move(message)}; }
  [[nodiscard]] static NativeError network_rate_limited(std::uint64_t retry_after_seconds) {
    NativeError error{Kind::NetworkRateLimited, {}};
    error.seconds_ = retry_after_seconds;
    return error;
  }
  // An operating-system I/O failure; the text is shown as it stands, with no prefix.
  // The kind says what callers may branch on (a missing file is often an answer, not a
  // failure); the text stays the whole message.
  enum class IoKind : std::uint8_t { Other, NotFound, InvalidInput };
  [[nodiscard]] static NativeError io(std::string text, IoKind io_kind = IoKind::Other) {
    NativeError error{Kind::Io, std::move(text)};
    error.io_kind_ = io_kind;
    return error;
  }
  // From an errno value: "<strerror> (os error <n>)"; ENOENT is NotFound, EINVAL InvalidInput.
  [[nodiscard]] static NativeError from_errno(int error_number);
  [[nodiscard]] static NativeError from_error_code(const std::error_code& code);
  // A JSON decoding or encoding failure; the text is shown as it stands.
  [[nodiscard]] static NativeError json(std::string text) { return {Kind::Json, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text (InvalidProtocolObject, PaymentNotFinal, Storage, Network, Io, Json); empty otherwise.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::uint64_t retry_after_seconds() const { return seconds_; }

  [[nodiscard]] bool is_invalid_protocol_object() const { return kind_ == Kind::InvalidProtocolObject; }
  [[nodiscard]] bool is_signature_verification_failed() const {
    return kind_ == Kind::SignatureVerificationFailed;
  }
  [[nodiscard]] bool is_io() const { return kind_ == Kind::Io; }
  [[nodiscard]] IoKind io_kind() const { return io_kind_; }
  // The errno behind an Io error made by from_errno(); 0 otherwise.
  [[nodiscard]] int os_error() const { return os_error_; }
  [[nodiscard]] bool is_not_found() const { return kind_ == Kind::Io && io_kind_ == IoKind::NotFound; }

  // The display text of the variant.
  [[nodiscard]] std::string display() const;

  // Adds context in front of the carried message of a message-carrying variant
  // ("vault payload: " + message); other variants are returned unchanged.
  [[nodiscard]] NativeError prefixed(std::string_view prefix) const;

  friend bool operator==(const NativeError&, const NativeError&) = default;

 private:
  NativeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint64_t seconds_ = 0;
  IoKind io_kind_ = IoKind::Other;
  int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, NativeError>;

// Shorthand for returning a failure: `return fail(NativeError::storage("..."));`
[[nodiscard]] inline std::unexpected<NativeError> fail(NativeError error) {
  return std::unexpected<NativeError>(std::move(error));
}
[[nodiscard]] inline std::unexpected<NativeError> fail_protocol(std::string message) {
  return fail(NativeError::invalid_protocol_object(std::move(message)));
}

}  // namespace ruded
