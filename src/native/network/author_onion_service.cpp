/*
 * Starts tor, publishes the author's service in it and watches that service until it is stopped.
 * start() brings up the process, asks for events, waits for bootstrap, adds the service and then
 * creates the monitor. Two monitor coroutines feed one tracker, one from control events and one
 * from a periodic timer, and carry out the actions it returns through apply(). The tracker is
 * shared with status() and check_presence(), so a mutex guards it; the lock is dropped before
 * apply() suspends on control commands.
 */
#include "native/network/author_onion_service.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "native/network/onion_identity.hpp"

namespace ruded::network {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A path ADD_ONION can carry as one word: no spaces, quotes, commas or control characters.
bool plain_socket_path(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty()) return false;
  for (const char c : text) {
    // char may be signed, so a byte such as 0xC3 of a UTF-8 name would be negative and be refused
    // as a control character; as unsigned it is 195 and is accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == ',') return false;
  }
  return true;
}

}  // namespace

async::awaitable<Result<std::string>> add_author_onion(TorControl& control, const crypto::SecretKey32& seed,
                                                       const fs::path& service_socket) {
  if (!plain_socket_path(service_socket)) {
    co_return fail(NativeError::network("author service socket path cannot be handed to tor"));
  }
  // Derived from the seed alone, so tor's answer can be compared with an address it did not
  // supply.
  const std::string expected = onion_service_address(seed.view());
  crypto::SecureBuffer line;
  line.append(as_bytes(std::string_view("ADD_ONION ED25519-V3:")));
  {
    const crypto::SecureString blob = onion_service_key_blob(seed.view());
    line.append(as_bytes(blob.view()));
  }
  // A reader keeps a few streams open on its circuit; a circuit that opens more than
  // kMaxStreamsPerCircuit at once is an attacker's, and tor closes it with all its streams.
  const std::string tail = " Flags=DiscardPK,MaxStreamsCloseCircuit MaxStreams=" +
                           std::to_string(kMaxStreamsPerCircuit) + " Port=80,unix:" + service_socket.string();
  // The words contain no Detach flag, so tor ties the service to this control connection and drops
  // it when the connection closes.
  line.append(as_bytes(std::string_view(tail)));
  crypto::SecureString command(line.text_view());
  // Cleared before the await, because line lives in the coroutine frame and would otherwise keep
  // the key there while tor answers.
  line.clear();
  auto reply = co_await control.secret_command(std::move(command));
  if (!reply) co_return fail(reply.error());
  const auto service_id = reply->value("ServiceID");
  if (!service_id || service_id->empty()) co_return fail(NativeError::network(std::string(kOnionNoIdentity)));
  if (*service_id + ".onion" != expected) {
    // Not ours: take it down again rather than leave it running.
    (void)co_await control.command("DEL_ONION " + *service_id);
    co_return fail(NativeError::network(std::string(kOnionIdentityMismatch)));
  }
  co_return expected;
}

// Both coroutines hold it by shared_ptr, so it stays alive for them after the monitor itself is
// destroyed. The mutex covers tracker only.
struct OnionServiceMonitor::Shared {
  Shared(std::shared_ptr<TorControl> c, std::string_view address, std::shared_ptr<author_service::OnionRequestStats> s,
         OnionServiceTimings timings)
      : control(std::move(c)), service_id(address), stats(std::move(s)), tracker(address, timings) {
    // Drops the 6 characters of .onion, so that service_id can be compared with the bare names
    // from GETINFO onions/current.
    if (service_id.ends_with(".onion")) service_id.resize(service_id.size() - 6);
  }

  std::shared_ptr<TorControl> control;
  std::string service_id;
  std::shared_ptr<author_service::OnionRequestStats> stats;
  mutable std::mutex mutex;
  OnionServiceTracker tracker;

  // Consumes actions: the error texts are moved out. The caller's object must live until the last
  // CLOSECIRCUIT has been answered, as it is held by reference.
  async::awaitable<void> apply(OnionServiceActions& actions) {
    stats->rendezvous_requests.fetch_add(actions.new_rendezvous);
    for (std::string& text : actions.errors) stats->errors.record(std::move(text));
    for (const std::string& id : actions.close_circuits) {
      // Already closed by tor is as good as closed by us.
      (void)co_await control->command("CLOSECIRCUIT " + id);
    }
  }
};

namespace {

async::awaitable<void> read_events(std::shared_ptr<OnionServiceMonitor::Shared> shared,
                                   std::shared_ptr<std::atomic<bool>> finished) {
  for (;;) {
    auto event = co_await shared->control->next_event();
    if (!event) break;
    OnionServiceActions actions;
    {
      std::lock_guard lock(shared->mutex);
      actions = shared->tracker.on_event(*event, std::chrono::steady_clock::now());
    }
    co_await shared->apply(actions);
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->tracker.mark_gone("tor is no longer running");
  }
  finished->store(true);
}

async::awaitable<void> tick(std::shared_ptr<OnionServiceMonitor::Shared> shared,
                            std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Counted from the end of the last round, so the time spent in apply() is added to the period.
    // The loop has no exit of its own and relies on cancel_all().
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    OnionServiceActions actions;
    {
      std::lock_guard lock(shared->mutex);
      actions = shared->tracker.on_tick(std::chrono::steady_clock::now());
    }
    co_await shared->apply(actions);
  }
}

}  // namespace

OnionServiceMonitor::OnionServiceMonitor(asio::any_io_executor executor, std::shared_ptr<TorControl> control,
                                         std::string_view address,
                                         std::shared_ptr<author_service::OnionRequestStats> stats,
                                         OnionServiceTimings timings, std::chrono::steady_clock::duration period)
    : shared_(std::make_shared<Shared>(std::move(control), address, std::move(stats), timings)),
      finished_(std::make_shared<std::atomic<bool>>(false)),
      tasks_(executor) {
  tasks_.spawn(read_events(shared_, finished_));
  tasks_.spawn(tick(shared_, period));
}

// A destructor cannot await, so it only requests cancellation; stop() also waits for both tasks to
// end.
OnionServiceMonitor::~OnionServiceMonitor() { tasks_.cancel_all(); }

OnionServiceStatus OnionServiceMonitor::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tracker.status();
}

async::awaitable<void> OnionServiceMonitor::check_presence() {
  auto reply = co_await shared_->control->command("GETINFO onions/current");
  bool present = false;
  std::string problem = "onion service is no longer running in tor";
  if (reply) {
    const std::string listed = reply->value("onions/current").value_or("");
    std::size_t start = 0;
    // Compares whole lines, so a longer name containing service_id does not match. With 7
    // characters and a break at index 3, start goes 0, 4, 8 and the loop ends. An empty listing
    // gets one pass over an empty piece.
    while (start <= listed.size() && !present) {
      std::size_t end = listed.find('\n', start);
      if (end == std::string::npos) end = listed.size();
      present = listed.substr(start, end - start) == shared_->service_id;
      start = end + 1;
    }
  } else {
    problem = reply.error().message();
  }
  if (!present) {
    std::lock_guard lock(shared_->mutex);
    shared_->tracker.mark_gone(std::move(problem));
  }
}

async::awaitable<void> OnionServiceMonitor::stop() {
  tasks_.cancel_all();
  co_await tasks_.wait_all();
}

async::awaitable<Result<std::unique_ptr<RunningAuthorOnionService>>> RunningAuthorOnionService::start(
    asio::any_io_executor executor, const crypto::SecretKey32& seed, AuthorOnionServiceOptions options) {
  TorProcessOptions tor;
  tor.program = options.tor_program;
  tor.state_dir = options.data_directory / "tor-state";
  tor.cache_dir = options.data_directory / "tor-cache";
  tor.runtime_dir = options.runtime_dir;
  tor.socks = false;
  tor.extra_torrc = options.extra_torrc;
  auto process = co_await TorProcess::start(executor, std::move(tor));
  if (!process) co_return fail(process.error());
  std::unique_ptr<RunningAuthorOnionService> service(new RunningAuthorOnionService());
  service->process_ = std::move(*process);
  TorControl& control = service->process_->control();
  // Sent before add_author_onion, so event reporting is already requested when the service
  // appears.
  auto subscribed = co_await control.command(std::string(kOnionServiceEvents));
  if (!subscribed) co_return fail(subscribed.error());
  auto booted = co_await wait_for_bootstrap(control, kBootstrapTimedOut, options.bootstrap_timeout);
  if (!booted) {
    // A tor that has exited explains the failure better than the wait's own error, so its text
    // takes precedence.
    if (service->process_->exited()) co_return fail(NativeError::network(service->process_->problem_text()));
    co_return fail(booted.error());
  }
  auto address = co_await add_author_onion(control, seed, options.service_socket);
  if (!address) co_return fail(address.error());
  service->address_ = std::move(*address);
  service->stats_ = std::make_shared<author_service::OnionRequestStats>();
  service->monitor_ = std::make_unique<OnionServiceMonitor>(executor, service->process_->shared_control(),
                                                            service->address_, service->stats_, options.timings);
  co_return service;
}

RunningAuthorOnionService::~RunningAuthorOnionService() = default;

async::awaitable<void> RunningAuthorOnionService::stop() {
  // The monitor stops first, because its tasks still send commands over the process's control
  // connection. Either member may be empty, so both are tested.
  if (monitor_) co_await monitor_->stop();
  if (process_) co_await process_->stop();
}

}  // namespace ruded::network
