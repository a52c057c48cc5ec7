#include "app/data_plane/endpoint_key.hpp"

#include <array>

#include "app/device_vault/device_key_store.hpp"
#include "native/crypto/random.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/encoding/base64.hpp"
#include "native/files/blocking_io.hpp"

namespace ruded::app {

namespace {

constexpr std::size_t kSecretTextSize = encoding::base64_encoded_size(32);

// A new secret's text; its bytes and the scratch text are wiped before returning.
std::expected<crypto::SecureString, std::string> new_secret_text() {
  crypto::SecretKey32 secret;
  if (auto drawn = crypto::random_bytes(secret.span()); !drawn) return std::unexpected(drawn.error().display());
  std::array<char, kSecretTextSize> text{};
  encoding::base64_encode_into(secret.view(), text);
  secret.wipe_now();
  crypto::SecureString result(std::string_view(text.data(), text.size()));
  crypto::wipe(text.data(), text.size());
  return result;
}

}  // namespace

std::expected<crypto::SecureString, std::string> load_data_plane_endpoint_secret_now(KeyStore& key_store) {
  auto entry = key_store.open(kDataPlaneEndpointEntry);
  if (!entry) return std::unexpected(entry.error().text());
  auto stored = (*entry)->read();
  if (stored) {
    // The check decodes into a wiping key, dropped at once: only the text is kept.
    if (data_plane::decode_endpoint_key(stored->view())) return std::move(*stored);
  } else if (!stored.error().is_no_entry()) {
    return std::unexpected(std::string(kUnlockKeyringPrefix) + stored.error().text());
  }
  // Missing, or not the base64 of 32 bytes: the device gets a new endpoint identity.
  auto created = new_secret_text();
  if (!created) return created;
  if (auto written = (*entry)->write(created->view()); !written) return std::unexpected(written.error().text());
  return created;
}

async::awaitable<std::expected<crypto::SecureString, std::string>> load_data_plane_endpoint_secret(
    KeyStore& key_store) {
  co_return co_await files::run_blocking_io([&key_store] { return load_data_plane_endpoint_secret_now(key_store); });
}

}  // namespace ruded::app
