// The key store on Linux: the freedesktop Secret Service (gnome-keyring, KWallet's bridge,
// KeePassXC) through libsecret. Entries are items of one fixed schema,
// "app.ruded.KeyStoreEntry", with the attributes service (the application identifier) and
// user (the entry name); they are written to the default collection, usually "login".
//
// Opening an entry connects to the Secret Service; reading asks the service to unlock a
// locked keyring (the desktop shows its unlock prompt) and fails when it stays locked.
// Every call blocks until the service answers: call from the blocking pool. Each entry has
// its own service proxy and session, so entries may be used from several threads at once,
// and an entry opened after the keyring daemon restarted works (open one per operation).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/key_store/key_store.hpp"

namespace ruded::platform {

inline constexpr std::string_view kKeyStoreSchemaName = "app.ruded.KeyStoreEntry";

inline constexpr std::string_view kUnreachablePrefix = "Couldn't reach the Secret Service: ";
// The line added to that text when no session bus can be reached, or no Secret Service is on it.
inline constexpr std::string_view kNoSessionBusHint =
    "This system has no D-Bus session bus, which the key store needs: install the package dbus-user-session, then "
    "log out and back in.";
inline constexpr std::string_view kNoSecretServiceHint =
    "This system has no Secret Service to keep secrets in: install the package gnome-keyring, then try again.";
// A write to a locked keyring whose unlock prompt was cancelled.
inline constexpr std::string_view kPromptCancelledText =
    "The system keyring stayed locked: its unlock prompt was cancelled, so nothing was stored. Unlock the keyring "
    "and try again.";

class SecretServiceKeyStore final : public app::KeyStore {
 public:
  // `service` is the application identifier (RUDED_APP_IDENTIFIER in the program).
  explicit SecretServiceKeyStore(std::string service) : service_(std::move(service)) {}

  // Fails with "Couldn't reach the Secret Service: " and the D-Bus error when no Secret
  // Service answers on the session bus; when there is no bus, or nothing on it provides the
  // Secret Service, a second line says what to install.
  [[nodiscard]] app::KeyStoreResult<std::unique_ptr<app::KeyStoreEntry>> open(std::string_view user) override;

 private:
  std::string service_;
};

}  // namespace ruded::platform
