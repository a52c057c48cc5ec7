/*
 * Turns the outcomes of the onion service task and the reachability check into changes of one
 * shared sharing status. The free functions do the work, each through a single update call that
 * sets only its own fields, and the two sink classes forward to them. Both sinks can write state
 * and last_error, so a later outcome replaces an earlier one, whichever task it came from.
 */
#include "app/sharing/sharing_status_writers.hpp"

#include "native/clock/unix_clock.hpp"

namespace ruded::app {

using contract::AuthorServiceStatus;
using contract::SharingState;

// Leaves state and last_error as they were. An empty request_error clears one recorded by an
// earlier call.
void record_service_status(SharingStatus& status, std::string description, std::uint64_t rendezvous_requests,
                           std::uint64_t stream_requests, std::optional<std::string> request_error) {
  status.update([&](AuthorServiceStatus& current) {
    current.transport = std::move(description);
    current.rendezvous_requests = rendezvous_requests;
    current.stream_requests = stream_requests;
    current.request_error = std::move(request_error);
  });
}

void record_service_broken(SharingStatus& status, std::string description) {
  // Built before the update, because the lambda moves description away.
  std::string error = std::string(network::kBrokenStatePrefix) + description;
  status.update([&](AuthorServiceStatus& current) {
    current.last_error = std::move(error);
    current.transport = std::move(description);
  });
}

void record_launch_failure(SharingStatus& status, std::string error_text) {
  std::string transport(network::kTorRetryingText);
  status.update([&](AuthorServiceStatus& current) {
    current.last_error = std::move(error_text);
    current.transport = std::move(transport);
  });
}

void mark_reconnecting(SharingStatus& status) {
  status.update([](AuthorServiceStatus& current) { current.state = SharingState::Reconnecting; });
}

namespace {

// A name other than the three tested, an unknown one included, becomes Connecting.
SharingState state_named(std::string_view name) {
  if (name == "verified") return SharingState::Verified;
  if (name == "attention") return SharingState::Attention;
  if (name == "reconnecting") return SharingState::Reconnecting;
  return SharingState::Connecting;
}

}  // namespace

// The failures count matters only when failure holds a text; a success ignores it.
void record_verification_result(SharingStatus& status, std::optional<std::string> failure, std::uint32_t failures) {
  if (!failure) {
    const auto now = clock::current_unix_seconds();
    const std::optional<std::uint64_t> verified_at = now ? std::optional<std::uint64_t>(*now) : std::nullopt;
    status.update([&](AuthorServiceStatus& current) {
      current.state = SharingState::Verified;
      current.last_verified_at = verified_at;
      current.last_error.reset();
    });
    return;
  }
  status.update([&](AuthorServiceStatus& current) {
    // A failure leaves last_verified_at in place, so its presence tells whether an earlier check
    // succeeded. After a success with an unreadable clock it is null, and the next failure is
    // judged as if no check had succeeded yet.
    current.state = state_named(exchange::verification_state(false, failures, current.last_verified_at.has_value()));
    current.last_error = std::move(failure);
  });
}

void record_verification_error(SharingStatus& status, std::string text) {
  status.update([&](AuthorServiceStatus& current) { current.last_error = std::move(text); });
}

// The app:: qualifier is needed in these forwarders: inside the class the member of the same name
// hides the free function, so an unqualified call would not find it. status_ is dereferenced
// without a test and must not be null.
void OnionStatusWriter::record_service_status(std::string description, std::uint64_t rendezvous_requests,
                                              std::uint64_t stream_requests, std::optional<std::string> request_error) {
  app::record_service_status(*status_, std::move(description), rendezvous_requests, stream_requests,
                             std::move(request_error));
}
void OnionStatusWriter::record_service_broken(std::string description) {
  app::record_service_broken(*status_, std::move(description));
}
void OnionStatusWriter::record_launch_failure(std::string error_text) {
  app::record_launch_failure(*status_, std::move(error_text));
}
void OnionStatusWriter::mark_reconnecting() { app::mark_reconnecting(*status_); }

void ReachabilityStatusWriter::record_verification_result(std::optional<std::string> failure, std::uint32_t failures) {
  app::record_verification_result(*status_, std::move(failure), failures);
}
void ReachabilityStatusWriter::record_verification_error(std::string text) {
  app::record_verification_error(*status_, std::move(text));
}

}  // namespace ruded::app
