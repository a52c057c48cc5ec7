// The author's onion service on a tor child of its own.
//
// add_author_onion(): "ADD_ONION ED25519-V3:<key blob> Flags=DiscardPK
// Port=80,unix:<author service socket>": the identity is handed over from the derived seed
// on every start and tor keeps no copy (DiscardPK), so no onion key is ever on disk; the
// command is a secret_command (wiped, never logged). tor must answer with the ServiceID
// of the address we derive. Readers reach only the author service's Unix socket, never a
// TCP port another local process could reach.
//
// OnionServiceMonitor: reads the events of that tor into an OnionServiceTracker (the
// status, rendezvous deadlines and CLOSECIRCUIT), counts rendezvous requests into the run's
// OnionRequestStats and records their failures there; status() reads memory only.
// check_presence() asks tor whether our address is still among onions/current.
//
// RunningAuthorOnionService: one successful start (tor started, bootstrapped, service
// added, monitor running); stop() or the destructor ends the monitor and the tor child.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/async/task_set.hpp"
#include "native/author_service/onion_request_stats.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/error/native_error.hpp"
#include "native/network/onion_service_status.hpp"
#include "native/network/tor_control.hpp"
#include "native/network/tor_process.hpp"

namespace ruded::network {

inline constexpr std::string_view kBootstrapTimedOut = "Onion Service bootstrap timed out";
inline constexpr std::string_view kOnionIdentityMismatch =
    "stored Onion Service identity does not match the Publisher Namespace";
inline constexpr std::string_view kOnionNoIdentity = "onion service has no identity";

// Streams open at once on one reader's circuit beyond which tor closes that circuit.
inline constexpr int kMaxStreamsPerCircuit = 64;

// The events the monitor reads.
inline constexpr std::string_view kOnionServiceEvents = "SETEVENTS CIRC CIRC_MINOR HS_DESC";

// The address tor runs, checked against the one the seed gives.
[[nodiscard]] async::awaitable<Result<std::string>> add_author_onion(TorControl& control,
                                                                     const crypto::SecretKey32& seed,
                                                                     const std::filesystem::path& service_socket);

class OnionServiceMonitor {
 public:
  OnionServiceMonitor(boost::asio::any_io_executor executor, std::shared_ptr<TorControl> control,
                      std::string_view address, std::shared_ptr<author_service::OnionRequestStats> stats,
                      OnionServiceTimings timings = {},
                      std::chrono::steady_clock::duration tick = std::chrono::seconds(1));
  ~OnionServiceMonitor();
  OnionServiceMonitor(const OnionServiceMonitor&) = delete;
  OnionServiceMonitor& operator=(const OnionServiceMonitor&) = delete;

  [[nodiscard]] OnionServiceStatus status() const;
  [[nodiscard]] bool broken() const { return onion_service_broken(status()); }
  [[nodiscard]] std::string describe() const { return describe_onion_status(status()); }
  // True once the event stream has ended (tor closed its control connection or died).
  [[nodiscard]] bool finished() const { return finished_->load(); }
  // Marks the service gone when tor no longer lists it, or cannot be asked.
  [[nodiscard]] async::awaitable<void> check_presence();
  // Ends the monitor's tasks and waits for them.
  [[nodiscard]] async::awaitable<void> stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> finished_;
  async::TaskSet tasks_;
};

struct AuthorOnionServiceOptions {
  std::filesystem::path data_directory;  // tor-state and tor-cache live under it
  std::filesystem::path service_socket;  // the author service's Unix socket
  std::optional<std::filesystem::path> runtime_dir;
  std::filesystem::path tor_program{std::string(kTorProgram)};
  std::string extra_torrc;  // test builds only
  std::chrono::steady_clock::duration bootstrap_timeout = std::chrono::seconds(180);
  OnionServiceTimings timings;
};

class RunningAuthorOnionService {
 public:
  [[nodiscard]] static async::awaitable<Result<std::unique_ptr<RunningAuthorOnionService>>> start(
      boost::asio::any_io_executor executor, const crypto::SecretKey32& seed, AuthorOnionServiceOptions options);
  ~RunningAuthorOnionService();
  RunningAuthorOnionService(const RunningAuthorOnionService&) = delete;
  RunningAuthorOnionService& operator=(const RunningAuthorOnionService&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const std::shared_ptr<author_service::OnionRequestStats>& stats() const { return stats_; }
  [[nodiscard]] OnionServiceMonitor& monitor() { return *monitor_; }
  [[nodiscard]] TorProcess& process() { return *process_; }
  [[nodiscard]] async::awaitable<void> stop();

 private:
  RunningAuthorOnionService() = default;
  std::unique_ptr<TorProcess> process_;
  std::string address_;
  std::shared_ptr<author_service::OnionRequestStats> stats_;
  std::unique_ptr<OnionServiceMonitor> monitor_;
};

}  // namespace ruded::network
