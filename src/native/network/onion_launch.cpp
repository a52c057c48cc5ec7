/*
 * Keeps an onion service up by looping over start, watch, tear down and wait. The outer loop has
 * no exit of its own, so only an exception such as cancellation leaves it. Each pass owns one
 * service in `started`, shares its stats with the gate and reports to the sink; the inner loop
 * ends once the monitor is finished or broken.
 */
#include "native/network/onion_launch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace ruded::network {

namespace {

namespace asio = boost::asio;

// Closes the stream gate however the task ends, cancellation included.
class GateCloser {
 public:
  explicit GateCloser(std::shared_ptr<author_service::OnionStreamGate> gate) : gate_(std::move(gate)) {}
  ~GateCloser() {
    if (gate_) gate_->close();
  }
  GateCloser(const GateCloser&) = delete;
  GateCloser& operator=(const GateCloser&) = delete;

 private:
  std::shared_ptr<author_service::OnionStreamGate> gate_;
};

}  // namespace

// `seed` and `options` are held by value in the coroutine frame because every restart needs them
// again.
async::awaitable<void> launch_onion_service(crypto::SecretKey32 seed, AuthorOnionServiceOptions options,
                                            std::shared_ptr<author_service::OnionStreamGate> gate,
                                            std::shared_ptr<OnionStatusSink> sink, OnionLaunchTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const GateCloser closer(gate);
  auto delay = timings.first_retry;
  const auto wait_then_grow = [&]() -> async::awaitable<void> {
    sink->mark_reconnecting();
    // The current delay is waited out before it is doubled, so the first wait is first_retry
    // itself.
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, timings.retry_cap);
  };
  for (;;) {
    auto started = co_await RunningAuthorOnionService::start(executor, seed, options);
    if (!started) {
      sink->record_launch_failure(started.error().display());
      co_await wait_then_grow();
      continue;
    }
    RunningAuthorOnionService& service = **started;
    if (gate) gate->open(service.stats());
    // A successful start resets the backoff: a service that came up after 60 s waits and later
    // breaks is retried after 5 s again.
    delay = timings.first_retry;
    OnionServiceMonitor& monitor = service.monitor();
    for (;;) {
      // Asking tor first lets a service it no longer lists end the loop in this pass, before a
      // stale status is recorded.
      co_await monitor.check_presence();
      if (monitor.finished() || monitor.broken()) break;
      const auto& stats = *service.stats();
      sink->record_service_status(monitor.describe(), stats.rendezvous_requests.load(), stats.stream_requests.load(),
                                  stats.errors.read());
      timer.expires_after(timings.watch);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A monitor that finished without being broken skips this record; the sink then only hears of
    // the reconnect.
    if (monitor.broken()) sink->record_service_broken(monitor.describe());
    // Teardown order matters: the gate closes before the service behind it stops, and reset()
    // comes last because `service` and `monitor` refer into `started`. Resetting before the wait
    // keeps the old service from lingering through the delay.
    if (gate) gate->close();
    co_await service.stop();
    started->reset();
    co_await wait_then_grow();
  }
}

}  // namespace ruded::network
