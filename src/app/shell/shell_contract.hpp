// The application shell's contract with the pages: the native file reads, the contract
// record and the backup size limit (name, how each runs, its decoded arguments and their
// order), with what they answer:
//
//   stat_native_file                    the file's size, a number
//   begin_native_file_read              the read token, a string
//   read_native_file_chunk              FileChunk (app/files/file_chunk.hpp)
//   discard_native_file_read            null
//   v1_contract_info                    the contract record (app/events/contract_info.hpp)
//   publisher_backup_limit              the limit in bytes, a number
//
// The bodies are registered by shell_commands.cpp. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "app/commands/argument_decoding.hpp"

namespace ruded::app::commands {

struct StatNativeFile {
  static constexpr std::string_view kName = "stat_native_file";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string path;
  };
  static constexpr auto kParams = std::make_tuple(arg("path", &Args::path));
};

struct BeginNativeFileRead {
  static constexpr std::string_view kName = "begin_native_file_read";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string path;
    std::uint64_t expected_size = 0;
  };
  static constexpr auto kParams = std::make_tuple(arg("path", &Args::path), arg("expectedSize", &Args::expected_size));
};

struct ReadNativeFileChunk {
  static constexpr std::string_view kName = "read_native_file_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string read_token;
    std::uint64_t offset = 0;
  };
  static constexpr auto kParams = std::make_tuple(arg("readToken", &Args::read_token), arg("offset", &Args::offset));
};

struct DiscardNativeFileRead {
  static constexpr std::string_view kName = "discard_native_file_read";
  static constexpr Runs kRuns = Runs::Inline;
  struct Args {
    std::string read_token;
  };
  static constexpr auto kParams = std::make_tuple(arg("readToken", &Args::read_token));
};

struct V1ContractInfo {
  static constexpr std::string_view kName = "v1_contract_info";
  static constexpr Runs kRuns = Runs::Inline;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct PublisherBackupLimit {
  static constexpr std::string_view kName = "publisher_backup_limit";
  static constexpr Runs kRuns = Runs::Inline;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

}  // namespace ruded::app::commands
