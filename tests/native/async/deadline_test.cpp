/*
 * Checks how with_deadline ends: with the operation's value, with an empty result once time runs
 * out, with the operation's own exception, or with an abort when the caller is cancelled. The
 * small coroutines below play the operation, and run() drives them on a local io_context. One-hour
 * timers stand for work that must be cancelled, so a timer left pending would keep io.run() from
 * returning.
 */
#include "native/async/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace ruded::async {
namespace {

using namespace std::chrono_literals;

awaitable<std::string> answer_after(std::chrono::milliseconds delay, std::string value) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return value;
}

// A unique_ptr cannot be copied, so this compiles only if the result is moved all the way out.
awaitable<std::unique_ptr<int>> move_only_answer() { co_return std::make_unique<int>(7); }

awaitable<void> fail_at_once() {
  throw std::runtime_error("refused");
  // Never reached, but it makes the function a coroutine; without it the exception would leave the
  // call itself, before with_deadline had an awaitable.
  co_return;
}

awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <class T>
T run(boost::asio::io_context& io, awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  // A context that has run out of work stays stopped, so without the restart a second run() on it
  // would return at once.
  io.restart();
  return future.get();
}

TEST(DeadlineTest, ReturnsTheValueOfAnOperationThatFinishesInTime) {
  boost::asio::io_context io;
  EXPECT_EQ(run(io, with_deadline(answer_after(1ms, "done"), 10s)), std::optional<std::string>("done"));
  auto moved = run(io, with_deadline(move_only_answer(), 10s));
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, 7);
  EXPECT_TRUE(run(io, with_deadline(sleep_for(1ms), 10s)));
}

TEST(DeadlineTest, CancelsAnOperationThatRunsPastItsDeadline) {
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(io, with_deadline(answer_after(1h, "late"), 5ms)), std::nullopt);
  EXPECT_FALSE(run(io, with_deadline(sleep_for(1h), 5ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(DeadlineTest, AFailureBeforeTheDeadlineIsRethrownAtOnce) {
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  // The deadline's own one-hour timer must be dropped too, or the failure would surface only after
  // it expired.
  EXPECT_THROW(run(io, with_deadline(fail_at_once(), 1h)), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(DeadlineTest, CancellingTheCallerCancelsTheOperation) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  auto future = boost::asio::co_spawn(io, with_deadline(answer_after(1h, "never"), 1h),
                                      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Starts the operation and its deadline, so that the signal meets a wait in progress.
  io.poll();
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  try {
    (void)future.get();
    FAIL() << "expected cancellation";
  } catch (const boost::system::system_error& e) {
    // Cancellation by the caller surfaces as an error, unlike an expired deadline, which gives an
    // empty result.
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace ruded::async
