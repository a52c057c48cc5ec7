/*
 * Starts, refreshes and stops the one sharing session kept in service_session. A start builds in
 * dependency order: prepared router, slot, socket server, status, then the tasks that use them,
 * and stores the session last, so a failure on the way leaves the slot empty. The stream gate
 * joins the server to the onion task, and the status object joins the tasks to whoever reads the
 * session. Ending runs the other way, tasks before server, both for a failed start and for a stop.
 * Start and stop take operation_lock before service_session, and new code has to keep that order
 * to avoid a deadlock.
 */
#include "app/sharing/publisher_sharing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/context/app_identity.hpp"
#include "app/sharing/sharing_status_writers.hpp"
#include "app/shell/shell_services.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/author_vault.hpp"
#include "native/author_service/author_http_server.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/network/tor_process.hpp"
#include "native/text/unicode.hpp"

namespace ruded::app {

namespace {

namespace asio = boost::asio;
using contract::ComicOfferInput;
using contract::PublisherSharingSummary;
using contract::ServicePaymentInput;
using Failed = std::unexpected<std::string>;

// Makes offer lists comparable whatever order the comics come in. Offers for b, a and c, where c
// has no access products, become a, b. Two offers for the same comic keep their relative order, so
// swapping those still counts as a difference.
std::vector<ComicOfferInput> normalised_comic_offers(const std::vector<ComicOfferInput>& offers) {
  std::vector<ComicOfferInput> kept;
  std::copy_if(offers.begin(), offers.end(), std::back_inserter(kept),
               [](const ComicOfferInput& offer) { return !offer.access_products.empty(); });
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ComicOfferInput& a, const ComicOfferInput& b) { return a.comic_id < b.comic_id; });
  return kept;
}

// The onion service task: the identity seed comes from the vault the task holds, then the
// launch loop runs until cancelled. The derivation cannot fail for a vault that opened, but
// if it does the failure is reported and retried like a failed start.
async::awaitable<void> run_onion_service(author::AuthorVault vault, network::AuthorOnionServiceOptions options,
                                         std::shared_ptr<author_service::OnionStreamGate> gate,
                                         std::shared_ptr<network::OnionStatusSink> sink,
                                         network::OnionLaunchTimings timings) {
  // The delay lives outside the loop so that it grows over repeated failures.
  auto delay = timings.first_retry;
  for (;;) {
    auto seed = author::vault_onion_service_identity(vault);
    if (seed) {
      // The moves happen once at most, since co_return follows; the loop repeats only from the
      // failure branch, where options, gate and sink are still whole.
      co_await network::launch_onion_service(std::move(*seed), std::move(options), std::move(gate), std::move(sink),
                                             timings);
      co_return;
    }
    sink->record_launch_failure(seed.error().display());
    sink->mark_reconnecting();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    // The cap applies from the second wait on. With a first retry of 2 s and a cap of 15 s the
    // waits are 2, 4, 8, 15, 15.
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, timings.retry_cap);
  }
}

// A start in progress: what it has made so far is ended when it fails.
struct StartedPieces {
  std::shared_ptr<author_service::AuthorHttpServer> server;
  std::shared_ptr<async::TaskSet> tasks;

  // A destructor cannot co_await, so each failing return after the server exists has to call this
  // itself. Tasks are cancelled and awaited first because they use the server's socket; members
  // not yet set are skipped, which lets it run at any stage.
  async::awaitable<void> discard() {
    if (tasks) {
      tasks->cancel_all();
      co_await tasks->wait_all();
    }
    if (server) co_await server->stop();
  }
};

// Prepares with the running session's name and payment rather than the caller's, which the caller
// has already found equal after trimming and normalising; the stored spelling therefore stays.
// Only the discovery settings can change here.
async::awaitable<std::expected<PublisherSharingSummary, std::string>> refresh_running_sharing(
    AuthorServiceSession& running, const SharingEnvironment& environment, const crypto::SecureString& passphrase,
    const std::optional<contract::DiscoveryInput>& discovery) {
  // Waits for readers of the slot, such as a discovery pass building its announcements, and is
  // held to the end so that they see the router and the settings change together.
  auto replacing = co_await running.router_slot.replace();
  auto prepared = co_await prepare_author_service(environment.data_directory, crypto::SecureString(passphrase.view()),
                                                  running.display_name, running.payment);
  // Returns before the store and the status update, so the status keeps its old summary and
  // revision.
  if (!prepared) co_return Failed(std::move(prepared.error()));
  replacing.store(std::move(prepared->router));
  update_sharing_settings(*running.status, prepared->summary, running.display_name, running.payment, discovery);
  co_return std::move(prepared->summary);
}

}  // namespace

bool same_payment_settings(const ServicePaymentInput& a, const ServicePaymentInput& b) {
  // The tuple holds references into a and b, which outlive the comparison. The comic offers are
  // left out because they need normalising first: an empty list equals a list whose single offer
  // has no access products.
  const auto texts = [](const ServicePaymentInput& p) {
    return std::tie(p.rail, p.rpc_url, p.chain_id, p.token_address, p.amount_minor, p.confirmations,
                    p.bundle_amount_minor, p.subscription_amount_minor, p.subscription_duration_secs,
                    p.access_products);
  };
  return texts(a) == texts(b) && normalised_comic_offers(a.comic_offers) == normalised_comic_offers(b.comic_offers);
}

// Answers from the running session when there is one and otherwise builds a new one. The
// passphrase is used up to three times: copied for the preparation, viewed to open the vault for
// the onion identity, and finally moved to the discovery task.
async::awaitable<std::expected<PublisherSharingSummary, std::string>> start_author_service(
    AuthorNetworkState& author_network, SharingEnvironment environment, crypto::SecureString passphrase,
    std::string display_name, ServicePaymentInput payment, std::optional<contract::DiscoveryInput> discovery) {
  auto publisher_lock = co_await author_network.operation_lock.lock();
  auto slot = co_await author_network.service_session.lock();

  // Copies the pointer out of the slot, so the session stays alive through the refresh's
  // suspensions.
  if (const std::shared_ptr<AuthorServiceSession> running = *slot) {
    const auto snapshot = sharing_status_snapshot(*running->status);
    // Surrounding white space does not count as a change: "Ann " matches a running "Ann", while
    // "ann" is refused.
    if (text::trim_white_space(display_name) != text::trim_white_space(running->display_name) ||
        !same_payment_settings(payment, running->payment)) {
      co_return Failed(std::string(kStopSharingBeforeChangingSettings));
    }
    // Nothing is prepared or signed on this path; the summary is the one last written to the
    // status.
    if (!discovery) co_return snapshot.service;
    co_return co_await refresh_running_sharing(*running, environment, passphrase, discovery);
  }

  // Before anything is prepared or signed: without tor the onion service would only retry.
  const std::filesystem::path tor_program =
      environment.tor_program.empty() ? std::filesystem::path(std::string(network::kTorProgram)) : environment.tor_program;
  // Looks for the program on the blocking pool, since it touches the file system.
  auto tor_present = co_await files::run_blocking_io([&tor_program]() -> std::expected<void, std::string> {
    if (!network::tor_program_present(tor_program)) return std::unexpected(std::string(kTorNotInstalled));
    return {};
  });
  if (!tor_present) co_return Failed(std::move(tor_present.error()));

  const std::filesystem::path& data_directory = environment.data_directory;
  // Hands over a copy, because the original is still needed below.
  auto prepared =
      co_await prepare_author_service(data_directory, crypto::SecureString(passphrase.view()), display_name, payment);
  if (!prepared) co_return Failed(std::move(prepared.error()));
  PublisherSharingSummary summary = std::move(prepared->summary);
  // The server is given the outer router for good, while the slot replaces what is behind it; that
  // is how a refresh changes the content without reopening the socket.
  auto [outer_router, router_slot] = author_service::new_author_router_slot(std::move(prepared->router));

  StartedPieces pieces;
  const std::optional<std::filesystem::path> runtime_dir =
      environment.runtime_dir ? environment.runtime_dir : author_service::runtime_dir_from_environment();
  // One gate shared by the server, which consults it, and the onion task, which receives it for
  // the launch.
  auto gate = std::make_shared<author_service::OnionStreamGate>();
  author_service::AuthorHttpServerOptions server_options;
  server_options.runtime_dir = runtime_dir;
  server_options.app_identifier = std::string(kAppIdentifier);
  server_options.onion_gate = gate;
  auto server = author_service::AuthorHttpServer::start(environment.executor,
                                                        author_service::router_handler(outer_router), server_options);
  // Nothing needs discarding yet: no server and no task exists.
  if (!server) co_return Failed(server.error().display());
  pieces.server = std::move(*server);
  // A publication whose refresh fails stops the service through the slot.
  router_slot.set_stop_hook([weak = std::weak_ptr(pieces.server)] {
    // The weak pointer keeps the hook from extending the server's life; once the server is gone
    // the hook does nothing.
    if (auto running = weak.lock()) running->stop_soon();
  });

  // A second unlocked vault, separate from the one the router owns, because the onion task takes
  // it over and may derive the seed repeatedly.
  auto vault = co_await open_author_vault(data_directory, passphrase.view());
  if (!vault) {
    co_await pieces.discard();
    co_return Failed(std::move(vault.error()));
  }
  auto now = clock::current_unix_seconds();
  if (!now) {
    co_await pieces.discard();
    co_return Failed(std::move(now.error()));
  }
  // Created before any task is spawned, as the onion, reachability, discovery and event tasks all
  // share this one object.
  auto status = std::make_shared<SharingStatus>(new_sharing_status(*now, summary, display_name, payment, discovery));

  pieces.tasks = std::make_shared<async::TaskSet>(environment.executor);
  network::AuthorOnionServiceOptions onion;
  onion.data_directory = data_directory;
  onion.service_socket = pieces.server->socket_path();
  onion.runtime_dir = runtime_dir;
  // Set only when given, so that the default program in the options survives an empty path.
  if (!environment.tor_program.empty()) onion.tor_program = environment.tor_program;
  onion.extra_torrc = environment.extra_torrc;
  onion.bootstrap_timeout = environment.bootstrap_timeout;
  pieces.tasks->spawn(run_onion_service(std::move(*vault), std::move(onion), gate,
                                        std::make_shared<OnionStatusWriter>(status), environment.launch_timings));

  auto publisher_id = encoding::parse_hex32(summary.publisher_id, kPublisherIdLabel);
  // The onion task is already running here, so returning without discard would skip the wait for
  // its end.
  if (!publisher_id) {
    co_await pieces.discard();
    co_return Failed(std::move(publisher_id.error()));
  }
  exchange::ReachabilityOptions reachability;
  reachability.data_directory = data_directory;
  reachability.onion_host = summary.onion_address;
  reachability.publisher_id = *publisher_id;
  reachability.runtime_dir = runtime_dir;
  reachability.tor_program = environment.tor_program;
  reachability.extra_torrc = environment.extra_torrc;
  reachability.bootstrap = environment.bootstrap_timeout;
  reachability.recheck = environment.reachability_recheck;
  pieces.tasks->spawn(
      exchange::verify_onion_reachability(std::move(reachability), std::make_shared<ReachabilityStatusWriter>(status)));

  if (environment.discovery) {
    // The passphrase is moved here as its last use, into shared const ownership that lasts as long
    // as the task needs it. The slot and the status are copied, since the session below takes the
    // originals.
    pieces.tasks->spawn(environment.discovery(DiscoveryTaskInputs{
        .data_directory = data_directory,
        .passphrase = std::make_shared<const crypto::SecureString>(std::move(passphrase)),
        .router_slot = router_slot,
        .status = status,
    }));
  }
  // Dereferences events, so the environment must carry a sink that outlives this task.
  pieces.tasks->spawn(emit_author_sharing_status(*environment.events, status, environment.status_interval));

  *slot = std::make_shared<AuthorServiceSession>(AuthorServiceSession{
      .onion_host = summary.onion_address,
      .payment = std::move(payment),
      .display_name = std::move(display_name),
      .router_slot = std::move(router_slot),
      .status = std::move(status),
      .tasks = std::move(pieces.tasks),
      .server = std::move(pieces.server),
  });
  co_return summary;
}

namespace {

// Takes the session out under the locks and ends it; true when there was one. `events`,
// when given, gets the null status while the publisher lock is still held, so a start
// waiting for the lock cannot have its own first status followed by this one.
async::awaitable<bool> end_running_sharing(AuthorNetworkState& author_network, EventSink* events) {
  auto publisher_lock = co_await author_network.operation_lock.lock();
  std::shared_ptr<AuthorServiceSession> session;
  {
    auto slot = co_await author_network.service_session.lock();
    // Empties the slot and releases service_session at the end of this block, so the slow wait
    // below does not hold up others who want that lock. operation_lock stays held and keeps a new
    // start out.
    session = std::exchange(*slot, nullptr);
  }
  // Noted before the session is reset, as the answer is needed afterwards.
  const bool ran = session != nullptr;
  if (session) {
    // The tasks first: the onion service task closes the stream gate and ends its tor child,
    // so no new stream arrives while the socket's responses in flight finish.
    if (session->tasks) {
      session->tasks->cancel_all();
      // Cancelling only asks; the wait is what guarantees that no task still uses the server or
      // the status.
      co_await session->tasks->wait_all();
    }
    if (session->server) co_await session->server->stop();
    session.reset();
  }
  // A page that cannot take the event reads the stopped state from app_status.
  if (events) (void)events->emit(kAuthorSharingStatusEvent, stopped_sharing_status_json());
  co_return ran;
}

}  // namespace

async::awaitable<bool> stop_author_service(AuthorNetworkState& author_network, EventSink& events) {
  co_return co_await end_running_sharing(author_network, &events);
}

async::awaitable<void> end_sharing_at_exit(AuthorNetworkState& author_network) {
  (void)co_await end_running_sharing(author_network, nullptr);
}

}  // namespace ruded::app
