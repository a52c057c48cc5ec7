/*
 * Turns the outcome of one of two vault openers, picked by role, into plain success or that role's
 * fixed sentence.
 */
#include "app/device_vault/vault_check.hpp"

#include "app/errors/error_texts.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/reader_vault_file.hpp"

namespace ruded::app {

std::expected<void, std::string> verify_vault_passphrase(bool reader_role, ByteView file, std::string_view secret) {
  // The opened record is dropped at once; its secrets wipe themselves.
  if (reader_role) {
    if (!vault::open_reader_library_vault(file, secret)) return std::unexpected(std::string(kReaderPassphraseIncorrect));
    return {};
  }
  // The author opener also needs a payment rail, which the reader opener does not; free_rail()
  // fills that argument here.
  if (!vault::unlock_author_vault(file, secret, payment::free_rail())) {
    return std::unexpected(std::string(kPublisherPassphraseIncorrect));
  }
  return {};
}

}  // namespace ruded::app
