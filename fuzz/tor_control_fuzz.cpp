// Any bytes as what tor's control connection sends, cut into lines as the connection's reader
// cuts them: every reply and event assembled within the reader's bounds, its keywords and
// values read, and every event fed to the onion service's tracker with a clock that moves on.
// No crash, no undefined behaviour, and nothing held past the bounds.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/network/onion_service_status.hpp"
#include "native/network/tor_control.hpp"

using namespace ruded;
using namespace ruded::network;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void read_reply(const TorReply& reply) {
  check(!reply.lines.empty() && reply.lines.size() <= kMaxTorReplyLines);
  std::size_t bytes = 0;
  for (const TorReplyLine& line : reply.lines) {
    bytes += line.text.size() + (line.data ? line.data->size() : 0);
    (void)tor_positional_words(line.text);
    (void)tor_keyword(line.text, "PROGRESS");
    (void)tor_keyword(line.text, "REASON");
  }
  check(bytes <= kMaxTorReplyBytes);
  (void)reply.text();
  (void)reply.ok();
  // The values the client asks for.
  for (const std::string_view key :
       {"ServiceID", "onions/current", "status/bootstrap-phase", "METHODS", "SERVERHASH", "SERVERNONCE", "version"}) {
    (void)reply.value(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TorReplyReader reader;
  OnionServiceTracker tracker("abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuv.onion",
                              OnionServiceTimings{std::chrono::seconds(10), std::chrono::seconds(300)});
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  while (!input.empty()) {
    // As the reader reads: up to a line feed, the line end cut off.
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const TorReplyReader::Step step = reader.feed(line);
    if (step == TorReplyReader::Step::Broken) break;
    if (step != TorReplyReader::Step::Reply) continue;
    const TorReply reply = reader.take();
    read_reply(reply);
    if (reply.status != 650) continue;
    const OnionServiceActions actions = tracker.on_event(reply, now);
    check(actions.new_rendezvous <= 1);
    now += std::chrono::seconds(7);
    (void)tracker.on_tick(now);
    const OnionServiceStatus status = tracker.status();
    (void)describe_onion_status(status);
    (void)onion_service_broken(status);
  }
  // Every open rendezvous ends at its deadline.
  (void)tracker.on_tick(now + std::chrono::seconds(301));
  check(tracker.open_rendezvous() == 0);
  tracker.mark_gone("tor is no longer running");
  check(onion_service_broken(tracker.status()));
  return 0;
}
