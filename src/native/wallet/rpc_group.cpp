/*
 * Runs the calls as one Asio parallel group and gathers what they return. run_member wraps a call
 * and stores its outcome in the slot of its own index, turning a failure into an exception because
 * that is what the group reacts to. Once all members have finished, rpc_join_group looks for a
 * recorded failure, then for other exceptions, and then collects the results.
 */
#include "native/wallet/rpc_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace ruded::wallet {

namespace {

// Thrown by a member that failed: the parallel group's signal to cancel the others.
struct MemberFailed {};

struct Slots {
  std::vector<std::optional<RpcValue>> results;
  std::vector<std::optional<NativeError>> failures;
};

async::awaitable<void> run_member(std::shared_ptr<Slots> slots, std::size_t index,
                                  async::awaitable<Result<RpcValue>> member) {
  auto result = co_await std::move(member);
  if (!result) {
    // Stored before the throw, since the exception itself carries no detail.
    slots->failures[index] = std::move(result.error());
    throw MemberFailed{};
  }
  slots->results[index] = std::move(*result);
}

}  // namespace

async::awaitable<Result<std::vector<RpcValue>>> rpc_join_group(
    std::vector<async::awaitable<Result<RpcValue>>> members) {
  namespace asio = boost::asio;
  if (members.empty()) co_return std::vector<RpcValue>{};
  auto executor = co_await asio::this_coro::executor;
  auto slots = std::make_shared<Slots>();
  slots->results.resize(members.size());
  slots->failures.resize(members.size());
  using Operation = decltype(asio::co_spawn(executor, run_member(slots, 0, std::move(members[0])), asio::deferred));
  std::vector<Operation> operations;
  operations.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto task = run_member(slots, i, std::move(members[i]));
    operations.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
  }
  // The wait ends after every member has completed; the first exception cancels the rest. `order`
  // lists member indexes by completion, while `exceptions` is indexed by member.
  auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                 .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The first member to finish with a failure, in the order the members finished.
  for (const std::size_t index : order) {
    if (slots->failures[index]) co_return fail(std::move(*slots->failures[index]));
  }
  // An exception without a recorded failure, such as a failed allocation, goes on to the caller
  // and is not reported as an RPC error.
  for (std::size_t i = 0; i < exceptions.size(); ++i) {
    if (exceptions[i]) std::rethrow_exception(exceptions[i]);
  }
  std::vector<RpcValue> results;
  results.reserve(members.size());
  // With no failure and no exception left, each member has filled its slot, so the dereference is
  // valid.
  for (auto& result : slots->results) results.push_back(std::move(*result));
  co_return results;
}

}  // namespace ruded::wallet
