/*
 * Keeps secrets in a map by user name, behind one mutex that the store shares with the entries it
 * opens. An entry holds its user name and a reference to the store but no secret, so a read sees
 * the latest write or put under that name. An injected failure is checked before the map is
 * touched and lasts until it is set to nullopt.
 */
#include "app/key_store/memory_key_store.hpp"

namespace ruded::app {

class MemoryKeyStore::Entry final : public KeyStoreEntry {
 public:
  Entry(MemoryKeyStore& store, std::string user) : store_(store), user_(std::move(user)) {}

  KeyStoreResult<crypto::SecureString> read() override {
    const std::lock_guard lock(store_.mutex_);
    if (store_.read_failure_) return std::unexpected(KeyStoreError::failure(*store_.read_failure_));
    const auto found = store_.secrets_.find(user_);
    if (found == store_.secrets_.end()) return std::unexpected(KeyStoreError::no_entry());
    return found->second;
  }

  KeyStoreResult<void> write(std::string_view secret) override {
    const std::lock_guard lock(store_.mutex_);
    if (store_.write_failure_) return std::unexpected(KeyStoreError::failure(*store_.write_failure_));
    store_.secrets_.insert_or_assign(user_, crypto::SecureString(secret));
    // Counted after the failure check, so a refused write leaves the number as it was.
    ++store_.writes_;
    return {};
  }

 private:
  MemoryKeyStore& store_;
  std::string user_;
};

KeyStoreResult<std::unique_ptr<KeyStoreEntry>> MemoryKeyStore::open(std::string_view user) {
  const std::lock_guard lock(mutex_);
  // The user is not looked up here; a missing entry shows when it is read.
  if (open_failure_) return std::unexpected(KeyStoreError::failure(*open_failure_));
  return std::make_unique<Entry>(*this, std::string(user));
}

void MemoryKeyStore::fail_open(std::optional<std::string> text) {
  const std::lock_guard lock(mutex_);
  open_failure_ = std::move(text);
}

void MemoryKeyStore::fail_read(std::optional<std::string> text) {
  const std::lock_guard lock(mutex_);
  read_failure_ = std::move(text);
}

void MemoryKeyStore::fail_write(std::optional<std::string> text) {
  const std::lock_guard lock(mutex_);
  write_failure_ = std::move(text);
}

void MemoryKeyStore::put(std::string_view user, std::string_view secret) {
  const std::lock_guard lock(mutex_);
  secrets_.insert_or_assign(std::string(user), crypto::SecureString(secret));
}

std::optional<crypto::SecureString> MemoryKeyStore::get(std::string_view user) const {
  const std::lock_guard lock(mutex_);
  // The map's std::less<> compares the view with the keys directly, without building a
  // std::string.
  const auto found = secrets_.find(user);
  if (found == secrets_.end()) return std::nullopt;
  // Returns a copy, which stays usable once the lock is released.
  return found->second;
}

std::size_t MemoryKeyStore::write_count() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace ruded::app
