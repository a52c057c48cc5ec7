// The data plane's contract with the pages: start_data_plane, stop_data_plane and
// data_plane_status (name, how each runs, its decoded arguments and their order), and the
// records they answer with, written as compact JSON by to_json_text (json_record.hpp): keys
// in the order below, every key always written, an absent optional value as null.
//
//   start_data_plane, data_plane_status  DataPlaneStatus
//   stop_data_plane                      DataPlaneStopResult
//
// The bodies are registered by data_plane_commands.cpp, which also holds the records' one
// copy of each JSON writer. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/argument_decoding.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record.hpp"

namespace ruded::app::contract {

using records::field;
using records::For;
using records::null_when_absent;
using records::record;
using records::UnknownKeys;

struct DataPlaneStopResult {
  bool stopped = false;
  std::optional<std::string> warning;
  friend bool operator==(const DataPlaneStopResult&, const DataPlaneStopResult&) = default;
};
constexpr auto describe(For<DataPlaneStopResult>) {
  using R = DataPlaneStopResult;
  return record<R>("DataPlaneStopResult", UnknownKeys::Refuse, field("stopped", &R::stopped),
                   field("warning", &R::warning, null_when_absent));
}

// How well one shared content root is seeded: its fresh verified holders (at least 1 here)
// against the fixed threshold of 5.
struct SeedingStatus {
  std::string content_root;  // 64 lower-case hex digits
  std::uint64_t verified_holder_count = 0;
  std::uint64_t well_seeded_threshold = 5;
  bool well_seeded = false;
  friend bool operator==(const SeedingStatus&, const SeedingStatus&) = default;
};
constexpr auto describe(For<SeedingStatus>) {
  using R = SeedingStatus;
  return record<R>("SeedingStatus", UnknownKeys::Refuse, field("contentRoot", &R::content_root),
                   field("verifiedHolderCount", &R::verified_holder_count),
                   field("wellSeededThreshold", &R::well_seeded_threshold), field("wellSeeded", &R::well_seeded));
}

// The data plane as the pages see it; every member null or empty while it is not running.
struct DataPlaneStatus {
  bool enabled = true;
  bool running = false;
  std::optional<std::string> endpoint_id;  // 64 lower-case hex digits
  std::optional<std::string> last_announcement_error;
  std::optional<std::string> last_registration_error;
  std::vector<SeedingStatus> seeding;  // at most 64
  friend bool operator==(const DataPlaneStatus&, const DataPlaneStatus&) = default;
};
constexpr auto describe(For<DataPlaneStatus>) {
  using R = DataPlaneStatus;
  return record<R>("DataPlaneStatus", UnknownKeys::Refuse, field("enabled", &R::enabled),
                   field("running", &R::running), field("endpointId", &R::endpoint_id, null_when_absent),
                   field("lastAnnouncementError", &R::last_announcement_error, null_when_absent),
                   field("lastRegistrationError", &R::last_registration_error, null_when_absent),
                   field("seeding", &R::seeding));
}

}  // namespace ruded::app::contract

namespace ruded::app::commands {

struct StartDataPlane {
  static constexpr std::string_view kName = "start_data_plane";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
  };
  static constexpr auto kParams = std::make_tuple(device_secret(&Args::passphrase));
};

struct StopDataPlane {
  static constexpr std::string_view kName = "stop_data_plane";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct DataPlaneStatus {
  static constexpr std::string_view kName = "data_plane_status";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

}  // namespace ruded::app::commands

// One copy of each JSON writer, in data_plane_commands.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::DataPlaneStopResult);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::SeedingStatus);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::DataPlaneStatus);
