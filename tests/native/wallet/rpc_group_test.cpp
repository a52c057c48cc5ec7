#include "native/wallet/rpc_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace ruded::wallet {
namespace {

using namespace std::chrono_literals;

async::awaitable<Result<RpcValue>> answered_at_once() { co_return RpcValue{}; }

// Awaits `rounds` groups of members that end at once; after each, gives the thread that
// launched it a moment and counts the groups that then still wrote into this coroutine's
// cancellation slot, from which the coroutine had already gone on.
async::awaitable<void> groups_at_once(int rounds, std::atomic<int>& touched) {
  for (int i = 0; i < rounds; ++i) {
    std::vector<async::awaitable<Result<RpcValue>>> members;
    members.push_back(answered_at_once());
    members.push_back(answered_at_once());
    const auto joined = co_await rpc_join_group(std::move(members));
    EXPECT_TRUE(joined.has_value());
    std::this_thread::sleep_for(50us);
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.slot().has_handler()) ++touched;
  }
}

// On an io_context run by two threads, as command bodies await it, from a coroutine whose
// cancellation slot is connected. Launched from the caller's executor, the members could all
// end on the other thread and let the caller go on, and free its frame, while the launching
// thread still read the members' list there and wrote into the caller's slot.
TEST(RpcJoinGroup, MembersEndingAtOnceOnAThreadPoolLeaveTheCallerAlone) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread first([&io] { io.run(); });
  std::thread second([&io] { io.run(); });
  boost::asio::cancellation_signal cancel;
  std::atomic<int> touched{0};
  auto done = boost::asio::co_spawn(io, groups_at_once(3000, touched),
                                    boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  done.get();
  work.reset();
  first.join();
  second.join();
  EXPECT_EQ(touched.load(), 0);
}

}  // namespace
}  // namespace ruded::wallet
