/*
 * Keeps a verification tor child running and reports every outcome to the sink. Each round of
 * verify_onion_reachability gets a client from bring_up, then runs check_once on it until
 * kAttentionFailures checks in a row have failed; the child is then stopped, dropped and replaced
 * after a pause. The failure count belongs to one child and starts at 0 with the next. Errors
 * inside a round become text for the sink and do not end the loop.
 */
#include "native/exchange/onion_reachability.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "native/author/publication.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/network/tor_process.hpp"
#include "native/network/tor_socks_client.hpp"

namespace ruded::exchange {

namespace {

namespace asio = boost::asio;

struct VerifyClient {
  std::shared_ptr<network::TorProcess> process;
  std::shared_ptr<network::TorSocksClient> tor;
};

async::awaitable<Result<VerifyClient>> bring_up(const ReachabilityOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  network::TorProcessOptions tor;
  if (!options.tor_program.empty()) tor.program = options.tor_program;
  tor.state_dir = options.data_directory / "tor-verify-state";
  tor.cache_dir = options.data_directory / "tor-verify-cache";
  tor.runtime_dir = options.runtime_dir;
  tor.socks = true;
  tor.extra_torrc = options.extra_torrc;
  auto started = co_await network::TorProcess::start(executor, std::move(tor));
  if (!started) co_return fail(started.error());
  std::shared_ptr<network::TorProcess> process = std::move(*started);
  auto booted = co_await network::wait_for_bootstrap(process->control(), kVerifyBootstrapTimedOut, options.bootstrap);
  if (!booted) co_return fail(booted.error());
  // The host is checked once here, as the client address is built.
  auto tor_client = std::make_shared<network::TorSocksClient>(executor, process->socks_socket(), process);
  // The address is built only for its verdict and then dropped: a bad host fails the bring-up
  // here, before any check runs. check_once builds its own.
  auto address = new_author_onion_client(*tor_client, options.onion_host, 80, options.exchange);
  if (!address) co_return fail(address.error());
  VerifyClient made;
  made.process = std::move(process);
  made.tor = std::move(tor_client);
  co_return made;
}

// Returns nullopt for success, otherwise the text of the first step that failed.
async::awaitable<std::optional<std::string>> check_once(const ReachabilityOptions& options, network::TorClient& tor) {
  const auto now = clock::current_unix_seconds();
  if (!now) co_return now.error();
  // A new transport for each check means a new tor.isolated() client each time, rather than one
  // shared by successive checks.
  auto address = new_author_onion_client(tor, options.onion_host, 80, options.exchange);
  if (!address) co_return address.error().display();
  std::unique_ptr<AuthorTransport> transport = std::move(*address);
  auto catalog = co_await fetch_author_catalog(std::move(transport), *now);
  if (!catalog) co_return catalog.error().display();
  // A catalogue that was fetched without error can still belong to another publisher or name
  // another host, so this comparison decides the check.
  auto matches = author::check_onion_publisher_key(catalog->publisher, options.publisher_id, options.onion_host);
  if (!matches) co_return matches.error();
  co_return std::nullopt;
}

}  // namespace

std::string_view verification_state(bool success, std::uint32_t failures, bool ever_verified) {
  if (success) return "verified";
  if (failures >= kAttentionFailures) return "attention";
  return ever_verified ? "reconnecting" : "connecting";
}

async::awaitable<void> verify_onion_reachability(ReachabilityOptions options, std::shared_ptr<ReachabilitySink> sink) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The coroutine reaches timer through the closure, so the lambda must stay a named local that
  // outlives each wait. A cancelled wait throws out of the endless loop.
  const auto pause = [&timer](std::chrono::steady_clock::duration wait) -> async::awaitable<void> {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  };
  for (;;) {
    auto client = co_await bring_up(options);
    if (!client) {
      sink->record_verification_error(client.error().display());
      co_await pause(options.retry);
      continue;
    }
    std::uint32_t failures = 0;
    while (failures < kAttentionFailures) {
      auto failure = co_await check_once(options, *client->tor);
      // A success resets the count: fail, fail, success, fail leaves 1, not 3.
      failures = failure ? failures + 1 : 0;
      const bool failed = failure.has_value();
      sink->record_verification_result(std::move(failure), failures);
      // Leaves before the signal and the recheck pause, since this child is about to be replaced.
      if (failures >= kAttentionFailures) break;
      if (failed) (void)co_await client->process->control().command("SIGNAL NEWNYM");
      co_await pause(options.recheck);
    }
    // The stop is awaited before the next bring_up because the new child uses the same state and
    // cache directories.
    co_await client->process->stop();
    client->tor.reset();
    client->process.reset();
    co_await pause(options.retry);
  }
}

}  // namespace ruded::exchange
