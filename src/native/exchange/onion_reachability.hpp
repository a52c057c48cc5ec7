// The reachability self-check of a running sharing: a tor child of its own (state and
// cache "tor-verify-state" / "tor-verify-cache" under the data directory, a SOCKS socket)
// fetches the publisher catalogue through the author's own onion service as a reader
// would, and checks that it is this publisher's and names this onion host.
//
// Checks follow each other 30 s apart; three failures in a row replace the tor child (10 s
// later), and a failed bring-up is retried after 10 s. After a failed check the child is
// told SIGNAL NEWNYM, so tor forgets the HSDirs that just missed the descriptor instead of
// skipping them for 15 minutes. Outcomes go through ReachabilitySink (the sharing
// status's writers). Ends only when cancelled; nothing is written on the way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/exchange/author_exchange.hpp"

namespace ruded::exchange {

inline constexpr std::string_view kVerifyBootstrapTimedOut = "Tor bootstrap timed out";
inline constexpr std::uint32_t kAttentionFailures = 3;

class ReachabilitySink {
 public:
  virtual ~ReachabilitySink() = default;
  // After a check: failure is nullopt after a success; failures is the count of
  // consecutive failed checks including this one (0 after a success).
  virtual void record_verification_result(std::optional<std::string> failure, std::uint32_t failures) = 0;
  // A bring-up failure: lastError only.
  virtual void record_verification_error(std::string text) = 0;
};

// The `state` a check leaves: "verified" after a success; below kAttentionFailures
// "reconnecting" once a check has ever succeeded, else "connecting"; then "attention".
[[nodiscard]] std::string_view verification_state(bool success, std::uint32_t failures, bool ever_verified);

struct ReachabilityOptions {
  std::filesystem::path data_directory;
  std::string onion_host;
  Bytes32 publisher_id{};
  std::optional<std::filesystem::path> runtime_dir;
  std::filesystem::path tor_program;  // empty: Debian's tor
  std::string extra_torrc;            // test builds only
  std::chrono::steady_clock::duration bootstrap = std::chrono::seconds(180);
  std::chrono::steady_clock::duration recheck = std::chrono::seconds(30);
  std::chrono::steady_clock::duration retry = std::chrono::seconds(10);
  TorExchangeTimings exchange;
};

[[nodiscard]] async::awaitable<void> verify_onion_reachability(ReachabilityOptions options,
                                                               std::shared_ptr<ReachabilitySink> sink);

}  // namespace ruded::exchange
