/*
 * Builds error values from operating-system codes and renders them as text. Each is made once,
 * with its kind and message, and later read through display() or extended with context by
 * prefixed(). Both switch on the kind, so a new kind has to be placed in both.
 */
#include "native/error/native_error.hpp"

#include <cerrno>
#include <cstring>

namespace ruded {

NativeError NativeError::from_errno(int error_number) {
  // strerror_r (GNU form) may return a static string instead of filling the buffer.
  char buffer[256] = {};
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  const IoKind io_kind = error_number == ENOENT   ? IoKind::NotFound
                         : error_number == EINVAL ? IoKind::InvalidInput
                                                  : IoKind::Other;
  // On Linux, from_errno(2) gives "No such file or directory (os error 2)" with kind NotFound.
  NativeError error = io(std::string(text) + " (os error " + std::to_string(error_number) + ")", io_kind);
  error.os_error_ = error_number;
  return error;
}

NativeError NativeError::from_error_code(const std::error_code& code) {
  // On POSIX systems both categories number their errors by errno. Other categories have their own
  // numbering, so only their text is kept, with io_kind() Other and os_error() 0.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return from_errno(code.value());
  }
  return io(code.message());
}

std::string NativeError::display() const {
  switch (kind_) {
    case Kind::InvalidProtocolObject:
      return "invalid protocol object: " + message_;
    case Kind::HistoryBudgetExceeded:
      return "history_budget_exceeded";
    case Kind::SignatureVerificationFailed:
      return "signature verification failed";
    case Kind::CryptographicOperationFailed:
      return "cryptographic operation failed";
    case Kind::CiphertextHashMismatch:
      return "ciphertext hash does not match its blob id";
    case Kind::PaymentNotFinal:
      return "payment is not final: " + message_;
    case Kind::AccessRequestUsed:
      return "access request has already been used";
    case Kind::Storage:
      return "storage error: " + message_;
    case Kind::Network:
      return "network error: " + message_;
    case Kind::NetworkRateLimited:
      return "network rate limited; retry after " + std::to_string(seconds_) + "s";
    case Kind::Io:
    case Kind::Json:
      return message_;
  }
  return message_;
}

NativeError NativeError::prefixed(std::string_view prefix) const {
  switch (kind_) {
    case Kind::InvalidProtocolObject:
    case Kind::PaymentNotFinal:
    case Kind::Storage:
    case Kind::Network:
    case Kind::Io:
    case Kind::Json: {
      NativeError copy = *this;
      // Only the text changes: io_kind_ and os_error_ come along in the copy, so is_not_found()
      // still answers the same after context is added.
      copy.message_.insert(0, prefix);
      return copy;
    }
    // display() shows no message for these variants, so a prefix would be lost.
    default:
      return *this;
  }
}

}  // namespace ruded
