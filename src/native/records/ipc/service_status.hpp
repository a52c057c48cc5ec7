// The status of the author's publisher-sharing service (AuthorServiceStatus: the sharing
// value of app_status and the payload of "author-sharing-status") and the result of
// app_status (AppStatus), written as compact JSON with to_json_text: keys in the order
// below, every key written, absent values as null. The sharing service keeps one
// AuthorServiceStatus behind the author network state's lock and sets its fields; a
// stopped service with no status left emits the payload `null`
// (to_json_text(std::optional<AuthorServiceStatus>{})). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/publishing/publishing_contract.hpp"  // the payment and discovery inputs
#include "native/records/ipc/results.hpp"
#include "native/records/json_record.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records::ipc {

// `state`: "connecting" while no reachability check has succeeded, "reconnecting" after a
// failure once one had, "attention" after three failed checks in a row, "verified".
enum class SharingState : std::uint8_t { Connecting, Reconnecting, Attention, Verified };
constexpr auto describe(For<SharingState>) {
  return enumeration<SharingState>(
      "SharingState", variant(SharingState::Connecting, "connecting"),
      variant(SharingState::Reconnecting, "reconnecting"), variant(SharingState::Attention, "attention"),
      variant(SharingState::Verified, "verified"));
}

// `discovery`: the state of the discovery announcements.
enum class DiscoveryState : std::uint8_t { Disabled, Updating, Listed, Failed };
constexpr auto describe(For<DiscoveryState>) {
  return enumeration<DiscoveryState>("DiscoveryState", variant(DiscoveryState::Disabled, "disabled"),
                                     variant(DiscoveryState::Updating, "updating"),
                                     variant(DiscoveryState::Listed, "listed"),
                                     variant(DiscoveryState::Failed, "failed"));
}

struct AuthorServiceStatus {
  SharingState state = SharingState::Connecting;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> last_verified_at;
  std::optional<std::string> last_error;
  std::optional<std::string> request_error;
  std::string transport;  // "Connecting to Tor", "Tor connection failed; retrying in background", …
  std::uint64_t rendezvous_requests = 0;
  std::uint64_t stream_requests = 0;
  DiscoveryState discovery = DiscoveryState::Disabled;
  std::optional<std::string> discovery_error;
  PublisherSharingSummary service;
  std::string display_name;
  app::contract::ServicePaymentInput payment;
  std::uint64_t revision = 0;  // the sharing run the record belongs to
  std::optional<app::contract::DiscoveryInput> discovery_input;
  friend bool operator==(const AuthorServiceStatus&, const AuthorServiceStatus&) = default;
};
constexpr auto describe(For<AuthorServiceStatus>) {
  using R = AuthorServiceStatus;
  return record<R>("AuthorServiceStatus", UnknownKeys::Refuse, field("state", &R::state),
                   field("startedAt", &R::started_at), field("lastVerifiedAt", &R::last_verified_at, null_when_absent),
                   field("lastError", &R::last_error, null_when_absent),
                   field("requestError", &R::request_error, null_when_absent), field("transport", &R::transport),
                   field("rendezvousRequests", &R::rendezvous_requests),
                   field("streamRequests", &R::stream_requests), field("discovery", &R::discovery),
                   field("discoveryError", &R::discovery_error, null_when_absent), field("service", &R::service),
                   field("displayName", &R::display_name), field("payment", &R::payment),
                   field("revision", &R::revision), field("discoveryInput", &R::discovery_input, null_when_absent));
}

struct AppStatus {
  bool publisher_exists = false;
  std::string data_directory;
  bool tor_enabled = false;
  std::optional<std::string> author_onion;
  std::optional<std::string> author_last_error;
  std::uint64_t author_rendezvous_requests = 0;
  std::uint64_t author_stream_requests = 0;
  std::optional<AuthorServiceStatus> sharing;
  PaymentConfig payment_config;
  std::uint16_t protocol_version = 1;  // always 1
  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};
constexpr auto describe(For<AppStatus>) {
  using R = AppStatus;
  return record<R>("AppStatus", UnknownKeys::Refuse, field("publisherExists", &R::publisher_exists),
                   field("dataDirectory", &R::data_directory), field("torEnabled", &R::tor_enabled),
                   field("authorOnion", &R::author_onion, null_when_absent),
                   field("authorLastError", &R::author_last_error, null_when_absent),
                   field("authorRendezvousRequests", &R::author_rendezvous_requests),
                   field("authorStreamRequests", &R::author_stream_requests),
                   field("sharing", &R::sharing, null_when_absent), field("paymentConfig", &R::payment_config),
                   field("protocolVersion", &R::protocol_version));
}

}  // namespace ruded::records::ipc

// One copy of each JSON writer, in the records library.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::SharingState);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::DiscoveryState);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::AuthorServiceStatus);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::AppStatus);
