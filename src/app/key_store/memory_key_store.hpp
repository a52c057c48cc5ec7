// A key store held in memory, for unit tests of the code above the key store (the device
// vault, the data plane's endpoint key). Secrets are kept in wiping buffers. Failures can be
// injected per operation to stand for a locked or unreachable store. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/key_store/key_store.hpp"

namespace ruded::app {

class MemoryKeyStore final : public KeyStore {
 public:
  [[nodiscard]] KeyStoreResult<std::unique_ptr<KeyStoreEntry>> open(std::string_view user) override;

  // From now on, open / read / write fail with this text (nullopt: succeed again).
  void fail_open(std::optional<std::string> text);
  void fail_read(std::optional<std::string> text);
  void fail_write(std::optional<std::string> text);

  // Direct access for test set-up and checks, bypassing injected failures.
  void put(std::string_view user, std::string_view secret);
  [[nodiscard]] std::optional<crypto::SecureString> get(std::string_view user) const;
  // How many writes succeeded, across all entries.
  [[nodiscard]] std::size_t write_count() const;

 private:
  class Entry;
  mutable std::mutex mutex_;
  std::map<std::string, crypto::SecureString, std::less<>> secrets_;
  std::optional<std::string> open_failure_;
  std::optional<std::string> read_failure_;
  std::optional<std::string> write_failure_;
  std::size_t writes_ = 0;
};

}  // namespace ruded::app
