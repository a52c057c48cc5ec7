/*
 * Folds tor's circuit and descriptor events into the state of two components, the introduction
 * points and the descriptor publisher. on_event() updates the stored sets and flags, and on_tick()
 * applies the rendezvous deadlines. Both only return actions (circuits to close, errors, new
 * rendezvous), which the caller must carry out. status() derives the states afresh from what is
 * stored, and mark_gone() overrides everything else. The caller supplies the time, and no method
 * takes a lock, so use from several threads must be serialised outside.
 */
#include "native/network/onion_service_status.hpp"

namespace ruded::network {

namespace {

constexpr std::size_t kFullIntroPoints = 3;

bool either(const OnionServiceStatus& status, OnionComponentState state) {
  return status.intro_points.state == state || status.publisher.state == state;
}

std::string describe_component(std::string_view name, const OnionComponentStatus& component) {
  std::string out(name);
  out += ": ";
  out += onion_component_state_name(component.state);
  if (component.problem) out += " (" + *component.problem + ")";
  return out;
}

// Lets addresses compare equal whether or not they were written with the suffix.
std::string_view strip_onion(std::string_view address) {
  if (address.ends_with(".onion")) address.remove_suffix(6);
  return address;
}

}  // namespace

std::string_view onion_component_state_name(OnionComponentState state) {
  switch (state) {
    case OnionComponentState::Shutdown:
      return "Shutdown";
    case OnionComponentState::Bootstrapping:
      return "Bootstrapping";
    case OnionComponentState::DegradedReachable:
      return "DegradedReachable";
    case OnionComponentState::DegradedUnreachable:
      return "DegradedUnreachable";
    case OnionComponentState::Running:
      return "Running";
    case OnionComponentState::Recovering:
      return "Recovering";
    case OnionComponentState::Broken:
      return "Broken";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a new state left out.
  return "Unknown";
}

// The order decides: a component that is shut down, starting or recovering outweighs a broken one.
// Broken with Recovering gives false, Broken with Running gives true. mark_gone() makes both
// components Broken, so a vanished service always counts.
bool onion_service_broken(const OnionServiceStatus& status) {
  if (either(status, OnionComponentState::Shutdown) || either(status, OnionComponentState::Bootstrapping)) return false;
  if (either(status, OnionComponentState::Recovering)) return false;
  return either(status, OnionComponentState::Broken);
}

std::string describe_onion_status(const OnionServiceStatus& status) {
  return describe_component("introduction points", status.intro_points) + "; " +
         describe_component("descriptor publisher", status.publisher);
}

OnionServiceTracker::OnionServiceTracker(std::string_view address, OnionServiceTimings timings)
    : service_id_(strip_onion(address)), timings_(timings) {}

// A line without REND_QUERY is taken as ours, so events that omit the address are not lost; only
// one naming another service is dropped.
bool OnionServiceTracker::ours(std::string_view line) const {
  const auto query = tor_keyword(line, "REND_QUERY");
  return !query || strip_onion(*query) == service_id_;
}

OnionServiceActions OnionServiceTracker::on_event(const TorReply& event, Clock::time_point now) {
  OnionServiceActions actions;
  if (event.lines.empty()) return actions;
  const std::string_view line = event.lines.front().text;
  // The trailing space keeps "CIRC " from matching CIRC_MINOR lines, which are listed separately.
  if (line.starts_with("CIRC ") || line.starts_with("CIRC_MINOR ")) {
    on_circ(line, now, actions);
  } else if (line.starts_with("HS_DESC ")) {
    on_hs_desc(line);
  }
  return actions;
}

void OnionServiceTracker::on_circ(std::string_view line, Clock::time_point now, OnionServiceActions& actions) {
  const auto words = tor_positional_words(line);
  // For "CIRC 12 BUILT ..." the words are the event, the circuit id and its status; shorter lines
  // are ignored.
  if (words.size() < 3 || !ours(line)) return;
  const bool minor = words[0] == "CIRC_MINOR";
  const std::string_view id = words[1];
  const std::string_view what = words[2];
  const std::string purpose = tor_keyword(line, "PURPOSE").value_or("");
  const std::string hs_state = tor_keyword(line, "HS_STATE").value_or("");
  const auto reason = tor_keyword(line, "REASON");
  // In CIRC_MINOR the third word names a change of purpose, not a circuit status, so only CIRC can
  // end a circuit.
  const bool ended = !minor && (what == "FAILED" || what == "CLOSED");

  if (purpose == "HS_SERVICE_INTRO") {
    if (ended) {
      established_.erase(std::string(id));
      // FINISHED and REQUESTED are ordinary closes. Any other reason is kept as the latest problem
      // and is shown beside the state even after new points are established.
      if (reason && *reason != "FINISHED" && *reason != "REQUESTED") intro_problem_ = *reason;
    } else if (hs_state == "HSSI_ESTABLISHED") {
      established_.emplace(id);
      ever_established_ = true;
    }
  }

  auto open = rendezvous_.find(id);
  if (!minor && what == "LAUNCHED" && purpose == "HS_SERVICE_REND") {
    // A repeated LAUNCHED for a known id neither restarts its deadline nor counts as another
    // request.
    if (open == rendezvous_.end()) {
      rendezvous_.emplace(std::string(id), Rendezvous{.launched = now, .joined = false});
      ++actions.new_rendezvous;
    }
    return;
  }
  // Ignores circuits not tracked as rendezvous, including those on_tick() has already dropped, so
  // the CLOSED event that follows our own close does not record a second error.
  if (open == rendezvous_.end()) return;
  if (ended) {
    // A reader that closes a joined circuit is done; nothing to record.
    if (!open->second.joined) {
      // The error ends in tor's reason if given, else in the status word: REASON=TIMEOUT appends
      // "TIMEOUT", a bare failure appends "FAILED".
      actions.errors.push_back(std::string(kRendezvousAcceptanceFailed) + reason.value_or(std::string(what)));
    }
    rendezvous_.erase(open);
  } else if (hs_state == "HSSR_JOINED") {
    open->second.joined = true;
  }
}

void OnionServiceTracker::on_hs_desc(std::string_view line) {
  const auto words = tor_positional_words(line);
  if (words.size() < 5 || strip_onion(words[2]) != service_id_) return;
  const std::string_view action = words[1];
  const std::string_view hsdir = words[4];
  if (action == "UPLOAD") {
    // An upload that starts while none is pending opens a new round and forgets the results of the
    // last one.
    if (uploads_pending_.empty()) {
      round_uploaded_ = false;
      round_failed_ = false;
    }
    uploads_pending_.emplace(hsdir);
    return;
  }
  if (action != "UPLOADED" && action != "FAILED") return;
  if (auto found = uploads_pending_.find(hsdir); found != uploads_pending_.end()) uploads_pending_.erase(found);
  if (action == "UPLOADED") {
    round_uploaded_ = true;
    ever_uploaded_ = true;
  } else {
    round_failed_ = true;
    if (auto reason = tor_keyword(line, "REASON")) publisher_problem_ = *reason;
  }
  // A round is judged once no upload is pending, and one success is enough. Uploads to A and B
  // with A failed and B uploaded leave this false; both failed make it true.
  if (uploads_pending_.empty()) last_round_failed_ = round_failed_ && !round_uploaded_;
}

// Both ages count from the launch. Joining lifts the acceptance limit but not the request limit,
// so a joined circuit is also closed in the end. The id is copied into the actions before erase()
// destroys it, and erase() returns the next entry so the walk can go on.
OnionServiceActions OnionServiceTracker::on_tick(Clock::time_point now) {
  OnionServiceActions actions;
  for (auto it = rendezvous_.begin(); it != rendezvous_.end();) {
    const auto age = now - it->second.launched;
    if (!it->second.joined && age >= timings_.acceptance) {
      actions.close_circuits.push_back(it->first);
      actions.errors.emplace_back(kRendezvousAcceptanceTimedOut);
      it = rendezvous_.erase(it);
    } else if (age >= timings_.request) {
      actions.close_circuits.push_back(it->first);
      actions.errors.emplace_back(kRendezvousTimedOut);
      it = rendezvous_.erase(it);
    } else {
      ++it;
    }
  }
  return actions;
}

void OnionServiceTracker::mark_gone(std::string problem) { gone_ = std::move(problem); }

OnionServiceStatus OnionServiceTracker::status() const {
  OnionServiceStatus status;
  if (gone_) {
    status.intro_points = {.state = OnionComponentState::Broken, .problem = gone_};
    status.publisher = {.state = OnionComponentState::Broken, .problem = gone_};
    return status;
  }
  // The problem is reported in every state, so a Running component may still show an earlier one.
  status.intro_points.problem = intro_problem_;
  // Bootstrapping holds only until the first point is established. After that 3 or more are
  // Running, 1 or 2 DegradedReachable, and none is Recovering.
  if (!ever_established_) {
    status.intro_points.state = OnionComponentState::Bootstrapping;
  } else if (established_.size() >= kFullIntroPoints) {
    status.intro_points.state = OnionComponentState::Running;
  } else if (!established_.empty()) {
    status.intro_points.state = OnionComponentState::DegradedReachable;
  } else {
    status.intro_points.state = OnionComponentState::Recovering;
  }
  status.publisher.problem = publisher_problem_;
  // Tested before ever_uploaded_, so a wholly failed round shows as Recovering even when an
  // earlier round succeeded; the next round with a success brings back Running.
  if (last_round_failed_) {
    status.publisher.state = OnionComponentState::Recovering;
  } else if (ever_uploaded_) {
    status.publisher.state = OnionComponentState::Running;
  } else {
    status.publisher.state = OnionComponentState::Bootstrapping;
  }
  return status;
}

}  // namespace ruded::network
