#include "app/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "app/commands/argument_decoding.hpp"
#include "app/shell/app.hpp"

namespace ruded::app::commands {
namespace {

template <class... Commands>
constexpr std::array<std::string_view, sizeof...(Commands)> names_of(CommandList<Commands...>) {
  return {Commands::kName...};
}
constexpr auto kNames = names_of(AllCommands{});

// Calls f.template operator()<Cmd>() for the command at `index`.
template <class... Commands, class F>
void visit_command(CommandList<Commands...>, std::size_t index, F&& f) {
  std::size_t i = 0;
  (void)((i++ == index ? (f.template operator()<Commands>(), true) : false) || ...);
}

std::string unexpected_failure(std::string_view command, const char* what) {
  return "Command " + std::string(command) + " failed unexpectedly: " + what;
}

template <class Cmd>
auto decode_call(const App& app, const CommandPayload& payload) {
  return decode_arguments<Cmd>(payload, [&app] { return app.device_secret(); });
}

template <class Cmd>
BodyResult<Cmd> run_inline(App& app, const Body<Cmd>& body, const CommandPayload& payload) {
  try {
    auto args = decode_call<Cmd>(app, payload);
    if (!args) return std::unexpected(std::move(args.error()));
    if (!body) return std::unexpected(not_built_error(Cmd::kName));
    return body(app, std::move(*args));
  } catch (const std::exception& error) {
    return std::unexpected(unexpected_failure(Cmd::kName, error.what()));
  }
}

template <class Cmd>
boost::asio::awaitable<void> run_task(App& app, const Body<Cmd>& body, CommandCall call) {
  BodyResult<Cmd> result;
  try {
    auto args = decode_call<Cmd>(app, call.payload);
    // The payload may be a large Base64 chunk: release it (wiped) before the body runs.
    call.payload = crypto::SecureString();
    if (!args) {
      result = std::unexpected(std::move(args.error()));
    } else if (!body) {
      result = std::unexpected(not_built_error(Cmd::kName));
    } else {
      result = co_await body(app, std::move(*args));
    }
  } catch (const std::exception& error) {
    result = std::unexpected(unexpected_failure(Cmd::kName, error.what()));
  }
  call.reply.send(std::move(result));
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

std::optional<std::size_t> command_index(std::string_view name) {
  const auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kNames.begin());
}

std::string not_built_error(std::string_view command) {
  return "The command " + std::string(command) + " is not available in this build yet.";
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool Dispatcher::dispatch(CommandCall& call) {
  const auto index = command_index(call.name);
  if (!index) return false;
  visit_command(AllCommands{}, *index, [&]<class Cmd>() {
    if constexpr (Cmd::kRuns == Runs::Inline) {
      call.reply.send(run_inline<Cmd>(app_, bodies_.template get<Cmd>(), call.payload));
    } else {
      // A strand of its own: a body that awaits a parallel group (a deadline, an RPC group)
      // must not be resumed on the runtime's other thread while the group's launch is still
      // writing into the body's cancellation slot and reading its frame (Boost 1.81's group
      // stores its cancellation handler only after launching its operations).
      boost::asio::co_spawn(boost::asio::make_strand(app_.executor()),
                            run_task<Cmd>(app_, bodies_.template get<Cmd>(), std::move(call)), boost::asio::detached);
    }
  });
  return true;
}

}  // namespace ruded::app::commands
