// prepare_author_service: turns the publisher's stored state into what the author service
// serves. It checks the passphrase and the payment settings, unlocks "author.vault", gives
// every published chapter a current offer (and, on a paid rail, every configured comic its
// product offers; a chapter's offers that expired before now go, but for its offer of the
// highest version), writes the refreshed vault back, signs the next publisher manifest for
// the onion address the root secret fixes when the name, that address or the authorized
// objects (the delegate-signed objects served) differ from the last one's, builds and checks
// the catalogue and the inner router over it, stores a new publisher manifest and returns
// the summary with its links.
//
// Files written, in this order: the vault's delegations and revocations ("delegations",
// "revocations", one file each, rewritten with the same bytes), "author.vault", and a new
// file in "publisher-manifests" only when the manifest changed. A failure leaves what was
// written before it: after the vault was re-sealed and before the manifest was stored, the
// next preparation starts from the same publisher sequence. A preparation that changes
// nothing leaves the history as it was, so daily starts do not grow what readers are sent.
//
// The returned router owns the unlocked vault, the catalogue and the vault persister (its own
// copy of the passphrase, wiped with it). The onion identity seed is wiped before this
// returns on every path. Errors are one text: this module's sentences, or the called
// routines' texts unchanged. A coroutine on the Runtime; file work and key derivations run
// on its blocking pool; it takes no lock of its own (callers hold operation_lock).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/publishing/publishing_contract.hpp"
#include "app/sharing/sharing_contract.hpp"
#include "native/async/awaitable.hpp"
#include "native/author/author_vault.hpp"
#include "native/author_service/author_router.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/payment/payment_verifier.hpp"

namespace ruded::app {

inline constexpr std::string_view kCreatePublisherBeforeSharing =
    "Create a publisher identity before starting the service.";
inline constexpr std::string_view kComicWideOffersNeedAComic =
    "Comic-wide offers must be configured for a specific comic.";
inline constexpr std::string_view kComicOffersConfiguredTwice =
    "Comic-wide offers may only be configured once per comic.";
inline constexpr std::string_view kNoPublishedChapter = "Publish at least one chapter before starting the service.";
inline constexpr std::string_view kPublisherSequenceExhausted = "Publisher manifest sequence is exhausted.";
inline constexpr std::string_view kEnterDisplayName = "Enter a publisher display name.";

struct PreparedAuthorService {
  contract::PublisherSharingSummary summary;
  author_service::AuthorRouterPtr router;
};

// Unix seconds, or the clock's error text. Defaults to the system clock.
using PreparationClock = clock::UnixClock;

// Replaces the payment verifier held by the unlocked vault (the previous one is released).
void set_shared_handler(author::AuthorVault& vault, payment::PaymentVerifierHandle verifier);

[[nodiscard]] async::awaitable<std::expected<PreparedAuthorService, std::string>> prepare_author_service(
    std::filesystem::path data_directory, crypto::SecureString passphrase, std::string display_name,
    contract::ServicePaymentInput payment, PreparationClock clock = {});

}  // namespace ruded::app
