// A scripted stand-in for tor's control socket: a Unix listener that takes one connection,
// records every command line and answers each with what the test's handler returns (raw
// bytes, CRLF included). Tests push events between replies, write replies a byte at a
// time (split replies), and drop the connection (tor vanishing). Runs on the caller's
// runtime; any thread may call it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/async/awaitable.hpp"

namespace ruded::testing {

// serve() reads command lines, records them and puts the handler's answers in the outbox;
// write_out() drains the outbox to the socket. Pushed events join the same queue, so replies and
// events leave in the order they were queued. Both coroutines run on one strand.
class FakeTorControl {
 public:
  using Handler = std::function<std::string(const std::string& line)>;

  // State binds and listens before this constructor returns, so a client may connect at once, even
  // if serve() has not yet reached its accept.
  FakeTorControl(boost::asio::any_io_executor executor, std::filesystem::path path, Handler handler)
      : state_(std::make_shared<State>(boost::asio::make_strand(executor), std::move(path), std::move(handler))) {
    boost::asio::co_spawn(state_->strand, serve(state_), boost::asio::detached);
  }
  // Only posts the close and does not wait for it. The posted work and the coroutines hold their
  // own shared_ptr to State, so it outlives this object.
  ~FakeTorControl() { drop(); }

  [[nodiscard]] const std::filesystem::path& path() const { return state_->path; }
  // Writes one byte per write from now on.
  void split_writes() { state_->split = true; }
  // Writes raw bytes (an event, say) on the connection now.
  void push(std::string raw) {
    // Goes through the strand because the outbox has no lock. Bytes pushed before a client is
    // accepted stay queued, and write_out() sends them first when it starts.
    boost::asio::post(state_->strand, [state = state_, raw = std::move(raw)]() mutable {
      state->outbox.push_back(std::move(raw));
      state->kick();
    });
  }
  // Closing the acceptor ends a pending accept, and closing the socket fails a pending read, which
  // makes serve() leave its loop and wake the writer. Repeated calls are harmless, as close errors
  // are ignored.
  void drop() {
    boost::asio::post(state_->strand, [state = state_] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
      state->socket.close(ignored);
    });
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // Blocks the test until count lines arrived (or 10 s passed).
  bool wait_for_lines(std::size_t count) const {
    // Returns the predicate's final value, so a timeout gives false unless the lines have arrived
    // by then.
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return state_->lines.size() >= count; });
  }

 private:
  struct State {
    State(boost::asio::strand<boost::asio::any_io_executor> s, std::filesystem::path p, Handler h)
        : strand(s), path(std::move(p)), handler(std::move(h)), acceptor(s), socket(s), wake(s) {
      // A socket file left by an earlier fake on this path would make bind fail with "address in
      // use".
      std::filesystem::remove(path);
      acceptor.open();
      acceptor.bind(boost::asio::local::stream_protocol::endpoint(path.string()));
      acceptor.listen();
      // The timer serves as a wake-up signal: it never expires by itself, and kick() ends the wait
      // by cancelling it.
      wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
    // Does nothing if no wait is pending. No wake-up is lost, because write_out() checks the
    // outbox again after each write, and on the strand nothing runs between that check and the
    // wait.
    void kick() { wake.cancel(); }

    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::filesystem::path path;
    Handler handler;
    boost::asio::local::stream_protocol::acceptor acceptor;
    boost::asio::local::stream_protocol::socket socket;
    boost::asio::steady_timer wake;
    // Touched only on the strand, unlike lines, which test threads read under the mutex.
    std::deque<std::string> outbox;
    bool split = false;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> lines;
  };

  static async::awaitable<void> write_out(std::shared_ptr<State> state) {
    constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      while (!state->outbox.empty()) {
        // Moved into the coroutine frame, which keeps the bytes valid while the write is
        // suspended.
        std::string raw = std::move(state->outbox.front());
        state->outbox.pop_front();
        // Checked once per queued string, so with split on, "250 OK\r\n" leaves in eight writes.
        if (state->split) {
          for (char c : raw) {
            auto [ec, n] = co_await boost::asio::async_write(state->socket, boost::asio::buffer(&c, 1), use);
            if (ec) co_return;
          }
        } else {
          auto [ec, n] = co_await boost::asio::async_write(state->socket, boost::asio::buffer(raw), use);
          if (ec) co_return;
        }
      }
      state->wake.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await state->wake.async_wait(use);
      // Cancelling is the normal way to wake, so the wait's result is ignored. A closed socket is
      // what ends the writer.
      if (!state->socket.is_open()) co_return;
    }
  }

  static async::awaitable<void> serve(std::shared_ptr<State> state) {
    constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [accept_ec, socket] = co_await state->acceptor.async_accept(use);
    if (accept_ec) co_return;
    state->socket = std::move(socket);
    // Started only after the accepted socket is stored, because the writer uses state->socket.
    boost::asio::co_spawn(state->strand, write_out(state), boost::asio::detached);
    std::string buffer;
    for (;;) {
      // n counts up to and including the newline, but the buffer may hold more. With "A\r\nB\r\n"
      // read at once, n is 3 and "B\r\n" stays for the next round.
      auto [ec, n] =
          co_await boost::asio::async_read_until(state->socket, boost::asio::dynamic_buffer(buffer), '\n', use);
      if (ec) break;
      std::string line = buffer.substr(0, n);
      buffer.erase(0, n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      {
        // Recorded before the handler runs, so a client that has its reply can count on finding
        // the command in lines(). The lock is released first, so the handler does not run under
        // it.
        std::lock_guard lock(state->mutex);
        state->lines.push_back(line);
      }
      state->arrived.notify_all();
      // Runs on the strand, so a handler that blocks holds up all reads and writes. An empty
      // string sends no reply.
      std::string answer = state->handler(line);
      if (!answer.empty()) {
        state->outbox.push_back(std::move(answer));
        state->kick();
      }
    }
    boost::system::error_code ignored;
    state->socket.close(ignored);
    // Wakes the writer so that it sees the closed socket and ends, releasing its share of State.
    state->kick();
  }

  std::shared_ptr<State> state_;
};

}  // namespace ruded::testing
