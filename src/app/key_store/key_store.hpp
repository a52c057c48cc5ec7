// The operating system's key store as the application layer sees it: entries named by the
// application identifier (the service) and a fixed user name, each holding one secret text.
// The device vault keeps its unlock secret under "vault-unlock-v1", the data plane its
// endpoint key under "data-plane-endpoint-v1". Nothing here deletes an entry.
//
// Calls block (a desktop key store may ask the user to unlock it and wait for the answer):
// make them from the blocking pool, never from the main thread or a runtime thread. A store
// and its entries may be used from several threads at once; a store outlives its entries.
//
// Failures carry the key store's own text, which callers pass on (prefixed where their
// messages say so). A missing entry is told apart from every other failure.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

inline constexpr std::string_view kVaultUnlockEntry = "vault-unlock-v1";
inline constexpr std::string_view kDataPlaneEndpointEntry = "data-plane-endpoint-v1";

// The text of a missing entry, the same on every platform.
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

class KeyStoreError {
 public:
  [[nodiscard]] static KeyStoreError no_entry() { return KeyStoreError(true, std::string(kNoEntryText)); }
  [[nodiscard]] static KeyStoreError failure(std::string text) { return KeyStoreError(false, std::move(text)); }

  [[nodiscard]] bool is_no_entry() const { return no_entry_; }
  // The key store's text; never holds a secret.
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const KeyStoreError&, const KeyStoreError&) = default;

 private:
  KeyStoreError(bool no_entry, std::string text) : no_entry_(no_entry), text_(std::move(text)) {}
  bool no_entry_;
  std::string text_;
};

template <class T>
using KeyStoreResult = std::expected<T, KeyStoreError>;

// One entry of the store. Reading a missing entry fails with KeyStoreError::no_entry().
class KeyStoreEntry {
 public:
  virtual ~KeyStoreEntry() = default;
  // The stored secret text.
  [[nodiscard]] virtual KeyStoreResult<crypto::SecureString> read() = 0;
  // Stores the secret, replacing any earlier one (the entry is created when missing).
  [[nodiscard]] virtual KeyStoreResult<void> write(std::string_view secret) = 0;

 protected:
  KeyStoreEntry() = default;
  KeyStoreEntry(const KeyStoreEntry&) = default;
  KeyStoreEntry& operator=(const KeyStoreEntry&) = default;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Opens the entry of `user` under the store's service; it need not exist yet.
  [[nodiscard]] virtual KeyStoreResult<std::unique_ptr<KeyStoreEntry>> open(std::string_view user) = 0;

 protected:
  KeyStore() = default;
  KeyStore(const KeyStore&) = default;
  KeyStore& operator=(const KeyStore&) = default;
};

}  // namespace ruded::app
