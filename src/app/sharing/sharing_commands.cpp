/*
 * Binds the sharing commands of the page to the routines that carry them out. Each body takes its
 * typed arguments, calls one routine with the app's shared state where it needs it, and answers
 * with a JSON value or an error text. Starting a sharing is the one with assembly work: it gathers
 * the environment from the app and the test settings and supplies the factory that links publisher
 * sharing to the discovery task.
 */
#include "app/sharing/sharing_commands.hpp"

#include <utility>

#include "app/qr/publisher_qr.hpp"
#include "app/sharing/announce_discovery.hpp"
#include "app/sharing/app_status.hpp"
#include "app/sharing/discovery_task.hpp"
#include "app/sharing/publisher_sharing.hpp"
#include "app/shell/app.hpp"
#include "native/files/blocking_io.hpp"
#include "native/records/json_record.hpp"

// These definitions stand at global scope with full names, ahead of the bodies that turn the
// status and summary records into JSON text.
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::ChapterLinkSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::PublisherSharingSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::WalletNetworkPreset);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::PaymentConfig);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::SharingState);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::DiscoveryState);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::AuthorServiceStatus);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::AppStatus);

namespace ruded::app {

void register_sharing_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  // commands::AppStatus names the command, while contract::AppStatus above is the record it
  // answers with.
  bodies.set<commands::AppStatus>([](App& app, commands::AppStatus::Args) -> awaitable<CommandResult> {
    auto status = co_await app_status(*app.states().author_network, app.data_directory());
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The record codecs produce text and a command answers with a JsonValue, hence the parse.
    co_return JsonValue::parse(records::to_json_text(*status));
  });
  bodies.set<StartAuthorService>([](App& app, StartAuthorService::Args args) -> awaitable<CommandResult> {
    // Runs on the blocking pool because it may read a file. A failure here or in the timeout below
    // ends the command before any sharing state is touched.
    auto torrc = co_await files::run_blocking_io(test_torrc_lines);
    if (!torrc) co_return std::unexpected(std::move(torrc.error()));
    const auto bootstrap = test_tor_bootstrap_timeout();
    if (!bootstrap) co_return std::unexpected(bootstrap.error());
    SharingEnvironment environment;
    environment.executor = app.executor();
    environment.data_directory = app.data_directory();
    environment.events = &app.events();
    environment.extra_torrc = std::move(*torrc);
    // Two layers: the outer result was checked above, the inner optional may be none, which keeps
    // the environment's 180 s. A value of 20 gives the tor children 20 s.
    if (*bootstrap) environment.bootstrap_timeout = **bootstrap;
    // Set even when the command brings no discovery settings, because the task polls the status
    // and a later start can add them. The task takes its parameters by value, so they live in its
    // own frame after inputs is gone.
    environment.discovery = [](DiscoveryTaskInputs inputs) {
      return run_discovery_announcement(std::move(inputs.data_directory), std::move(inputs.passphrase),
                                        std::move(inputs.router_slot), std::move(inputs.status));
    };
    // Moves the arguments, passphrase included, so this body keeps no second copy while the
    // sharing starts.
    auto summary =
        co_await start_author_service(*app.states().author_network, std::move(environment), std::move(args.passphrase),
                                      std::move(args.display_name), std::move(args.payment), std::move(args.discovery));
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    co_return JsonValue::parse(records::to_json_text(*summary));
  });
  bodies.set<StopAuthorService>([](App& app, StopAuthorService::Args) -> awaitable<CommandResult> {
    const bool stopped = co_await stop_author_service(*app.states().author_network, app.events());
    // False means that nothing was running, which is not an error.
    co_return JsonValue(stopped);
  });
  bodies.set<AnnounceDiscovery>([](App& app, AnnounceDiscovery::Args args) -> awaitable<CommandResult> {
    auto count =
        co_await announce_discovery(*app.states().author_network, app.data_directory(), std::move(args.passphrase),
                                    std::move(args.index_url), std::move(args.tags));
    if (!count) co_return std::unexpected(std::move(count.error()));
    co_return JsonValue(*count);
  });
  // An ordinary function rather than a coroutine: it needs neither the app nor a wait, only the
  // link.
  bodies.set<GeneratePublisherQr>([](App&, GeneratePublisherQr::Args args) -> CommandResult {
    return qr::generate_publisher_qr(args.publisher_link);
  });
}

}  // namespace ruded::app
