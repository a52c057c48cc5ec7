// The onion service task of a running sharing: start the service (a new tor child each
// time), open the author service's stream gate with the run's stats, watch it every 3
// seconds, and rebuild it with a doubling delay (5, 10, 20, 40, then 60 s) after a failed
// start or a service found broken or gone. It ends only when cancelled; cancelling it at
// any point (a wait, a bootstrap, a running service) leaves no tor child and a closed gate.
//
// What it learns goes through OnionStatusSink, the sharing status's writers, so this task
// knows nothing of the status's shape.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/author_service/onion_request_stats.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/network/author_onion_service.hpp"

namespace ruded::network {

inline constexpr std::string_view kTorRetryingText = "Tor connection failed; retrying in background";
inline constexpr std::string_view kBrokenStatePrefix = "Onion service entered a broken state: ";

class OnionStatusSink {
 public:
  virtual ~OnionStatusSink() = default;
  // Every watch period while the service runs.
  virtual void record_service_status(std::string description, std::uint64_t rendezvous_requests,
                                     std::uint64_t stream_requests, std::optional<std::string> request_error) = 0;
  virtual void record_service_broken(std::string description) = 0;
  virtual void record_launch_failure(std::string error_text) = 0;
  virtual void mark_reconnecting() = 0;
};

struct OnionLaunchTimings {
  std::chrono::steady_clock::duration first_retry = std::chrono::seconds(5);
  std::chrono::steady_clock::duration retry_cap = std::chrono::seconds(60);
  std::chrono::steady_clock::duration watch = std::chrono::seconds(3);
};

[[nodiscard]] async::awaitable<void> launch_onion_service(crypto::SecretKey32 seed, AuthorOnionServiceOptions options,
                                                          std::shared_ptr<author_service::OnionStreamGate> gate,
                                                          std::shared_ptr<OnionStatusSink> sink,
                                                          OnionLaunchTimings timings = {});

}  // namespace ruded::network
