// The protocol router of a data-plane endpoint: every connection that negotiated
// "ruded/data/1" (the only protocol the endpoint offers) is served by serve_data_connection,
// each as a task of its own. shutdown() stops accepting, cancels the connections still
// served, waits for them and reports whether the accept task had failed.
#pragma once

#include <atomic>
#include <memory>

#include "native/async/awaitable.hpp"
#include "native/async/task_set.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/quic_endpoint.hpp"

namespace ruded::data_plane {

class DataProtocolRouter {
 public:
  DataProtocolRouter(boost::asio::any_io_executor executor, std::shared_ptr<QuicEndpoint> endpoint,
                     DataServerContext context, ServeTimeouts timeouts);
  DataProtocolRouter(const DataProtocolRouter&) = delete;
  DataProtocolRouter& operator=(const DataProtocolRouter&) = delete;

  void start();
  // A network error when the accept task ended in failure.
  [[nodiscard]] async::awaitable<Result<void>> shutdown();

 private:
  async::awaitable<void> accept_loop();

  std::shared_ptr<QuicEndpoint> endpoint_;
  DataServerContext context_;
  ServeTimeouts timeouts_;
  async::TaskSet accepting_;
  async::TaskSet connections_;
  std::atomic<bool> accept_failed_{false};
};

// Starts the router of `endpoint` with one handler, a copy of `context`.
[[nodiscard]] std::shared_ptr<DataProtocolRouter> register_data_protocol(boost::asio::any_io_executor executor,
                                                                         std::shared_ptr<QuicEndpoint> endpoint,
                                                                         DataServerContext context,
                                                                         ServeTimeouts timeouts = {});

}  // namespace ruded::data_plane
