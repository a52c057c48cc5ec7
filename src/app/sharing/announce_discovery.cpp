/*
 * Works in two halves under one lock guard: the local part opens the vault and builds the
 * announcements, then the network part checks the address and delivers them. Each step needs the
 * result of an earlier one, and the first failure ends the coroutine with that step's text.
 */
#include "app/sharing/announce_discovery.hpp"

#include <utility>

#include "app/errors/error_texts.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/discovery_announcements.hpp"
#include "native/files/blocking_io.hpp"
#include "native/network/url.hpp"
#include "native/text/unicode.hpp"
#include "native/vault/vault.hpp"

namespace ruded::app {

async::awaitable<std::expected<std::uint64_t, std::string>> announce_discovery(
    AuthorNetworkState& author_network, std::filesystem::path data_directory, crypto::SecureString passphrase,
    std::string index_url, std::vector<std::string> tags, DiscoveryOptions options) {
  using Outcome = std::expected<std::uint64_t, std::string>;
  auto operation = co_await author_network.operation_lock.lock();
  auto now = author::pacing_now(options.pacing);
  if (!now) co_return std::unexpected(std::move(now.error()));
  if (!vault::check_passphrase(passphrase.view())) co_return std::unexpected(std::string(kPassphraseTooShort));
  auto vault = co_await open_author_vault(data_directory, passphrase.view());
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  // The lambda refers to locals in the coroutine frame, so it has to finish before the co_await on
  // it returns.
  auto build = [&] { return author::build_discovery_announcements(data_directory, *vault, tags, *now); };
  auto announcements = co_await files::run_blocking_io(std::move(build));
  if (!announcements) co_return std::unexpected(std::move(announcements.error()));

  auto url = network::parse_url(text::trim_white_space(index_url));
  if (!url) co_return std::unexpected(std::string(kInvalidDiscoveryIndexText));
  // Delivery takes the client this check returns, not the parsed URL, so an address the rule
  // refuses is not contacted.
  auto client = author::validate_discovery_index_url(std::move(*url), options.client);
  if (!client) co_return std::unexpected(client.error().display());
  if (auto sent = co_await author::send_discovery_announcements(*client, *announcements, options.pacing); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return Outcome(announcements->size());
}

}  // namespace ruded::app
