// The updater's contract with the pages: its four commands (name, how each runs, its
// decoded arguments and their order) and the records they answer with, written as compact
// JSON by to_json_text (json_record.hpp): keys in the order below, every key always
// written, an absent optional value as null:
//
//   check_for_update                    UpdateStatusView
//   download_update                     UpdateDownloadResult
//   skip_update                         null
//   apply_update                        UpdateInstallResult
//
// A download's progress goes to the pages as UpdateDownloadProgress, the payload of the
// event "ruded://update-progress". The bodies are registered by update_commands.cpp.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/commands/argument_decoding.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record.hpp"

namespace ruded::app::contract {

using records::enumeration;
using records::field;
using records::For;
using records::null_when_absent;
using records::record;
using records::UnknownKeys;
using records::variant;

struct AvailableUpdateView {
  std::string version;
  std::uint64_t published_at = 0;
  std::string release_notes;
  bool skipped = false;
  bool downloaded = false;
  friend bool operator==(const AvailableUpdateView&, const AvailableUpdateView&) = default;
};
constexpr auto describe(For<AvailableUpdateView>) {
  using R = AvailableUpdateView;
  return record<R>("AvailableUpdateView", UnknownKeys::Refuse, field("version", &R::version),
                   field("publishedAt", &R::published_at), field("releaseNotes", &R::release_notes),
                   field("skipped", &R::skipped), field("downloaded", &R::downloaded));
}

struct UpdateStatusView {
  std::string current_version;
  std::optional<std::uint64_t> last_checked_at;
  std::optional<std::uint64_t> next_check_at;
  std::optional<AvailableUpdateView> available;
  std::optional<std::string> managed_by;  // always none in this build
  // Why this build checks for no updates (it has no release key); none where it checks.
  std::optional<std::string> unavailable;
  // How the last install of the offered, downloaded package ended when it did not succeed.
  std::optional<std::string> install_failure;
  friend bool operator==(const UpdateStatusView&, const UpdateStatusView&) = default;
};
constexpr auto describe(For<UpdateStatusView>) {
  using R = UpdateStatusView;
  return record<R>(
      "UpdateStatusView", UnknownKeys::Refuse, field("currentVersion", &R::current_version),
      field("lastCheckedAt", &R::last_checked_at, null_when_absent),
      field("nextCheckAt", &R::next_check_at, null_when_absent), field("available", &R::available, null_when_absent),
      field("managedBy", &R::managed_by, null_when_absent), field("unavailable", &R::unavailable, null_when_absent),
      field("installFailure", &R::install_failure, null_when_absent));
}

struct UpdateDownloadResult {
  std::string version;
  std::uint64_t size = 0;
  friend bool operator==(const UpdateDownloadResult&, const UpdateDownloadResult&) = default;
};
constexpr auto describe(For<UpdateDownloadResult>) {
  using R = UpdateDownloadResult;
  return record<R>("UpdateDownloadResult", UnknownKeys::Refuse, field("version", &R::version), field("size", &R::size));
}

struct UpdateInstallResult {
  std::string message;
  bool installer_opened = false;
  friend bool operator==(const UpdateInstallResult&, const UpdateInstallResult&) = default;
};
constexpr auto describe(For<UpdateInstallResult>) {
  using R = UpdateInstallResult;
  return record<R>("UpdateInstallResult", UnknownKeys::Refuse, field("message", &R::message),
                   field("installerOpened", &R::installer_opened));
}

enum class UpdateStage : std::uint8_t { Downloading, Verified };
constexpr auto describe(For<UpdateStage>) {
  return enumeration<UpdateStage>("UpdateStage", variant(UpdateStage::Downloading, "downloading"),
                                  variant(UpdateStage::Verified, "verified"));
}

struct UpdateDownloadProgress {
  UpdateStage stage = UpdateStage::Downloading;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  friend bool operator==(const UpdateDownloadProgress&, const UpdateDownloadProgress&) = default;
};
constexpr auto describe(For<UpdateDownloadProgress>) {
  using R = UpdateDownloadProgress;
  return record<R>("UpdateDownloadProgress", UnknownKeys::Refuse, field("stage", &R::stage),
                   field("downloaded", &R::downloaded), field("total", &R::total));
}

}  // namespace ruded::app::contract

namespace ruded::app::commands {

struct CheckForUpdate {
  static constexpr std::string_view kName = "check_for_update";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    bool manual = false;
  };
  static constexpr auto kParams = std::make_tuple(arg("manual", &Args::manual));
};

struct DownloadUpdate {
  static constexpr std::string_view kName = "download_update";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct SkipUpdate {
  static constexpr std::string_view kName = "skip_update";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string version;
  };
  static constexpr auto kParams = std::make_tuple(arg("version", &Args::version));
};

struct ApplyUpdate {
  static constexpr std::string_view kName = "apply_update";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

}  // namespace ruded::app::commands

// One copy of each JSON writer, in update_commands.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::AvailableUpdateView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::UpdateStatusView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::UpdateDownloadResult);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::UpdateInstallResult);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::UpdateStage);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::UpdateDownloadProgress);
