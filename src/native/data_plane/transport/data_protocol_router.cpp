/*
 * Accepts connections from the endpoint and serves each in its own task, all on copies of one
 * context and so on the same shared limits. The accept loop and the connection tasks live in
 * separate task sets, which lets shutdown end them one after the other. A failure of the accept
 * loop is kept in an atomic flag and surfaces only as the result of shutdown.
 */
#include "native/data_plane/transport/data_protocol_router.hpp"

#include <boost/system/system_error.hpp>

namespace ruded::data_plane {

namespace {

// The bound the endpoint's header states rests on these limits of the data server.
static_assert(kMaxConnectionStreams == 64 && kMaxServedStreams == 256 && kMaxServedConnections == 256);
// These equalities tie the endpoint's byte bounds to the stream and connection limits, so changing
// one side alone stops the build.
static_assert(kQuicPeerAnswerBytesPerConnection == kMaxConnectionStreams * kQuicAnswerBytesPerStream);
static_assert(kQuicPeerAnswerBytesInAll == kResponseAdmissionPermits + kMaxServedStreams * kQuicErrorAnswerBytes);
static_assert(kMaxConnectionStreams * kQuicRequestFrameBytes + kMaxPeerOpenStreams * kQuicPeerBufferedBytesPerStream ==
              kQuicPeerHeldBytesPerConnection);

async::awaitable<void> serve(DataServerContext context, std::shared_ptr<DataConnection> connection,
                             ServeTimeouts timeouts) {
  // What the router does with a handler's failure is its own choice: the connection ends.
  (void)co_await serve_data_connection(std::move(context), std::move(connection), timeouts);
}

}  // namespace

DataProtocolRouter::DataProtocolRouter(boost::asio::any_io_executor executor, std::shared_ptr<QuicEndpoint> endpoint,
                                       DataServerContext context, ServeTimeouts timeouts)
    : endpoint_(std::move(endpoint)),
      context_(std::move(context)),
      timeouts_(timeouts),
      accepting_(executor),
      connections_(executor) {}

void DataProtocolRouter::start() { accepting_.spawn(accept_loop()); }

async::awaitable<void> DataProtocolRouter::accept_loop() {
  try {
    for (;;) {
      auto next = co_await endpoint_->accept();
      // An empty result ends the loop without setting the failure flag, so shutdown still reports
      // success.
      if (!next) break;
      connections_.spawn(serve(context_, std::move(*next), timeouts_));
    }
  } catch (const boost::system::system_error& error) {
    // Cancellation by shutdown arrives here as operation_aborted and does not count as a failure.
    if (error.code() != boost::asio::error::operation_aborted) accept_failed_.store(true);
  } catch (...) {
    accept_failed_.store(true);
  }
}

async::awaitable<Result<void>> DataProtocolRouter::shutdown() {
  // The accept loop must be finished before the connections are cancelled; otherwise it could
  // spawn one more after cancel_all.
  accepting_.cancel_all();
  co_await accepting_.wait_all();
  connections_.cancel_all();
  co_await connections_.wait_all();
  if (accept_failed_.load()) co_return std::unexpected(NativeError::network("the data-plane accept task failed"));
  co_return Result<void>{};
}

std::shared_ptr<DataProtocolRouter> register_data_protocol(boost::asio::any_io_executor executor,
                                                           std::shared_ptr<QuicEndpoint> endpoint,
                                                           DataServerContext context, ServeTimeouts timeouts) {
  auto router =
      std::make_shared<DataProtocolRouter>(std::move(executor), std::move(endpoint), std::move(context), timeouts);
  // The loop runs on the router's raw this pointer, so the router has to stay alive until the loop
  // has ended.
  router->start();
  return router;
}

}  // namespace ruded::data_plane
