// User-facing sentences shared by several commands, and the one rule that replaces every
// failure to open the author vault with a passphrase by a single sentence.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ruded::app {

inline constexpr std::string_view kPublisherPassphraseIncorrect = "The publisher passphrase is incorrect.";
inline constexpr std::string_view kStopAuthorServiceFirst =
    "Stop the Author Onion Service before changing publisher state.";
inline constexpr std::string_view kReaderPassphraseIncorrect = "The reader passphrase is incorrect.";
inline constexpr std::string_view kUnlockDeviceVaultFirst = "Unlock your device vault first.";
// Refusal of a vault passphrase under 12 bytes (the rule counts bytes, the sentence characters).
inline constexpr std::string_view kPassphraseTooShort = "Use a passphrase of at least 12 characters.";

// Passes a successful unlock of the author vault through and turns any failure (wrong
// passphrase, damaged file, read error) into "The publisher passphrase is incorrect.", the
// cause dropped: an attacker probing passphrases learns nothing from the wording.
template <class T, class E>
[[nodiscard]] std::expected<T, std::string> err_publisher_passphrase_incorrect(std::expected<T, E> unlocked) {
  if (!unlocked) return std::unexpected(std::string(kPublisherPassphraseIncorrect));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*unlocked);
  }
}

}  // namespace ruded::app
