#include "app/device_vault/vault_check.hpp"

#include "app/errors/error_texts.hpp"
#include "native/vault/vault.hpp"

namespace ruded::app {

std::expected<void, std::string> verify_vault_passphrase(bool reader_role, ByteView file, std::string_view secret) {
  const std::string_view refusal = reader_role ? kReaderPassphraseIncorrect : kPublisherPassphraseIncorrect;
  auto opened = vault::open_vault_container(file, secret);
  if (!opened) return std::unexpected(std::string(refusal));
  return {};
}

}  // namespace ruded::app
