// The health of the author's onion service and its rendezvous circuits, read from the
// control events of the tor that runs it (one service per tor). Pure state: the caller
// feeds every 650 event and a clock tick, and carries out the circuit closes it is given,
// so the rules are tested on a clock of the test's own.
//
// Introduction points (CIRC events of purpose HS_SERVICE_INTRO): Bootstrapping until the
// first circuit reaches HSSI_ESTABLISHED; then Running with three established,
// DegradedReachable with one or two, Recovering with none. Descriptor publisher (HS_DESC):
// Bootstrapping until an upload is accepted; Recovering when every upload of the last
// finished round failed; Running otherwise. mark_gone() (our address missing from tor's
// onions/current, or tor gone) makes both Broken. Each component's problem is the last
// REASON tor gave for it.
//
// Rendezvous requests (CIRC LAUNCHED of purpose HS_SERVICE_REND) are counted as tor starts
// them; one not joined (HSSR_JOINED) within the acceptance deadline, or still open at the
// request deadline, is closed with the texts the request error slot records; one that fails
// first records its REASON. tor cannot queue rendezvous requests, so none is ever refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native/network/tor_control.hpp"

namespace ruded::network {

enum class OnionComponentState : std::uint8_t {
  Shutdown,
  Bootstrapping,
  DegradedReachable,
  DegradedUnreachable,
  Running,
  Recovering,
  Broken,
};

[[nodiscard]] std::string_view onion_component_state_name(OnionComponentState state);

struct OnionComponentStatus {
  OnionComponentState state = OnionComponentState::Bootstrapping;
  std::optional<std::string> problem;
  friend bool operator==(const OnionComponentStatus&, const OnionComponentStatus&) = default;
};

struct OnionServiceStatus {
  OnionComponentStatus intro_points;
  OnionComponentStatus publisher;
};

// Broken only when neither component is starting or recovering and one is Broken.
[[nodiscard]] bool onion_service_broken(const OnionServiceStatus& status);
// "introduction points: Running; descriptor publisher: Recovering (UPLOAD_REJECTED)".
[[nodiscard]] std::string describe_onion_status(const OnionServiceStatus& status);

inline constexpr std::string_view kRendezvousAcceptanceTimedOut = "rendezvous request acceptance timed out";
inline constexpr std::string_view kRendezvousAcceptanceFailed = "rendezvous request acceptance failed: ";
inline constexpr std::string_view kRendezvousTimedOut = "rendezvous request timed out";

struct OnionServiceTimings {
  std::chrono::steady_clock::duration acceptance = std::chrono::seconds(10);
  std::chrono::steady_clock::duration request = std::chrono::seconds(300);
};

// What the caller must do after an event or a tick.
struct OnionServiceActions {
  std::vector<std::string> close_circuits;  // circuit ids for CLOSECIRCUIT
  std::vector<std::string> errors;          // texts for the request error slot, in order
  std::uint64_t new_rendezvous = 0;         // rendezvous requests to count
};

class OnionServiceTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // address: the service's host name with or without ".onion".
  explicit OnionServiceTracker(std::string_view address, OnionServiceTimings timings = {});

  [[nodiscard]] OnionServiceActions on_event(const TorReply& event, Clock::time_point now);
  [[nodiscard]] OnionServiceActions on_tick(Clock::time_point now);
  void mark_gone(std::string problem);

  [[nodiscard]] OnionServiceStatus status() const;
  [[nodiscard]] std::size_t open_rendezvous() const { return rendezvous_.size(); }

 private:
  struct Rendezvous {
    Clock::time_point launched;
    bool joined = false;
  };
  void on_circ(std::string_view line, Clock::time_point now, OnionServiceActions& actions);
  void on_hs_desc(std::string_view line);
  [[nodiscard]] bool ours(std::string_view line) const;

  std::string service_id_;
  OnionServiceTimings timings_;
  // introduction points
  std::set<std::string, std::less<>> established_;
  bool ever_established_ = false;
  std::optional<std::string> intro_problem_;
  // descriptor publisher
  std::set<std::string, std::less<>> uploads_pending_;
  bool round_uploaded_ = false;
  bool round_failed_ = false;
  bool ever_uploaded_ = false;
  bool last_round_failed_ = false;
  std::optional<std::string> publisher_problem_;
  // rendezvous circuits still open, by circuit id
  std::map<std::string, Rendezvous, std::less<>> rendezvous_;
  std::optional<std::string> gone_;
};

}  // namespace ruded::network
