// The writers with which the onion service task and the reachability self-check put their
// outcomes into the sharing status. Each takes the sharing status lock once, writes its
// fields together and never fails; everything that allocates is made before the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/state/author_service_session.hpp"
#include "native/exchange/onion_reachability.hpp"
#include "native/network/onion_launch.hpp"

namespace ruded::app {

// transport = the description; the two counts; requestError = the run's slot (null when empty).
void record_service_status(SharingStatus& status, std::string description, std::uint64_t rendezvous_requests,
                           std::uint64_t stream_requests, std::optional<std::string> request_error);
// lastError = "Onion service entered a broken state: " + description; transport = description.
void record_service_broken(SharingStatus& status, std::string description);
// lastError = the error text; transport = "Tor connection failed; retrying in background".
void record_launch_failure(SharingStatus& status, std::string error_text);
// state = "reconnecting".
void mark_reconnecting(SharingStatus& status);
// After a check: "verified" with lastVerifiedAt = now (null when the clock cannot be read)
// and no lastError; after a failure its text, and the state verification_state gives.
void record_verification_result(SharingStatus& status, std::optional<std::string> failure, std::uint32_t failures);
// lastError only.
void record_verification_error(SharingStatus& status, std::string text);

// The sinks the background tasks write through.
class OnionStatusWriter final : public network::OnionStatusSink {
 public:
  explicit OnionStatusWriter(SharingStatusPtr status) : status_(std::move(status)) {}
  void record_service_status(std::string description, std::uint64_t rendezvous_requests, std::uint64_t stream_requests,
                             std::optional<std::string> request_error) override;
  void record_service_broken(std::string description) override;
  void record_launch_failure(std::string error_text) override;
  void mark_reconnecting() override;

 private:
  SharingStatusPtr status_;
};

class ReachabilityStatusWriter final : public exchange::ReachabilitySink {
 public:
  explicit ReachabilityStatusWriter(SharingStatusPtr status) : status_(std::move(status)) {}
  void record_verification_result(std::optional<std::string> failure, std::uint32_t failures) override;
  void record_verification_error(std::string text) override;

 private:
  SharingStatusPtr status_;
};

}  // namespace ruded::app
