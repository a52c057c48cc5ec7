// The registration seam of the command layer: each of the sixty commands maps to at most
// one body, which receives the App handle and the command's decoded Args.
//
//   bodies.set<commands::CreateDelegation>(
//       [](App& app, CreateDelegation::Args args) -> boost::asio::awaitable<CommandResult> { ... });
//   bodies.set<commands::V1ContractInfo>([](App& app, V1ContractInfo::Args) -> CommandResult { ... });
//
// A command whose result holds a secret (export_publisher_vault) answers a
// SecretCommandResult instead: its JSON text in a wiping string.
//
// Task commands take a coroutine run on the command runtime; the five inline commands a
// plain function run on the main thread, which must stay short. A command whose body is
// not set answers not_built_error(). Bodies are set at start-up, before the event loop;
// afterwards the table is only read.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_types.hpp"

namespace ruded::app {
class App;
}

namespace ruded::app::commands {

namespace detail {
template <class Cmd>
struct ResultOf {
  using type = CommandResult;
};
template <class Cmd>
  requires requires { typename Cmd::Result; }
struct ResultOf<Cmd> {
  using type = typename Cmd::Result;
};
}  // namespace detail

// What a body of Cmd answers: CommandResult, or the Result the command names.
template <class Cmd>
using BodyResult = typename detail::ResultOf<Cmd>::type;

template <class Cmd>
using TaskBody = std::function<boost::asio::awaitable<BodyResult<Cmd>>(App&, typename Cmd::Args)>;
template <class Cmd>
using InlineBody = std::function<BodyResult<Cmd>(App&, typename Cmd::Args)>;
template <class Cmd>
using Body = std::conditional_t<Cmd::kRuns == Runs::Inline, InlineBody<Cmd>, TaskBody<Cmd>>;

// "The command <name> is not available in this build yet."
[[nodiscard]] std::string not_built_error(std::string_view command);

template <class List>
class BodyTable;

template <class... Commands>
class BodyTable<CommandList<Commands...>> {
 public:
  template <class Cmd>
  void set(Body<Cmd> body) {
    std::get<Body<Cmd>>(bodies_) = std::move(body);
  }
  template <class Cmd>
  [[nodiscard]] const Body<Cmd>& get() const {
    return std::get<Body<Cmd>>(bodies_);
  }
  template <class Cmd>
  [[nodiscard]] bool has() const {
    return static_cast<bool>(get<Cmd>());
  }

 private:
  // Each Args type is distinct, so each Body type is distinct and std::get by type works.
  std::tuple<Body<Commands>...> bodies_;
};

using CommandBodies = BodyTable<AllCommands>;

}  // namespace ruded::app::commands
