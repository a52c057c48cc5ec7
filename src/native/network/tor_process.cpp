/*
 * Starts a child tor in a private directory, waits until its control socket answers, takes
 * ownership of it and later ends it. start() writes the configuration, spawns the child and hands
 * a filled Impl to the TorProcess it returns; where it gives up earlier, the Impl's destructor
 * undoes what was done so far. A detached coroutine copies the child's output into a LogTail
 * shared with the Impl, and error texts come from there. The child is watched through a pidfd and
 * stays unreaped until reap(), so its pid cannot pass to another process while signals may still
 * be sent.
 */
#include "native/network/tor_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "native/async/deadline.hpp"

// POSIX declares it so: the environment that tor inherits.
extern char** environ;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

namespace ruded::network {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kLogTailLines = 40;
constexpr std::size_t kLogLineBytes = 2048;
constexpr std::size_t kSunPathBytes = 107;
constexpr auto kConnectPoll = std::chrono::milliseconds(50);

// Holds the newest output lines, at most 40 of at most 2048 bytes each. The reader coroutine and
// the Impl share it through a shared_ptr, because the coroutine may outlive the Impl; the mutex
// guards lines, and ended is atomic so that it can be polled without the lock.
struct LogTail {
  mutable std::mutex mutex;
  std::deque<std::string> lines;
  std::atomic<bool> ended{false};  // the pipe reached its end: every line is in

  void add(std::string line) {
    if (line.size() > kLogLineBytes) line.resize(kLogLineBytes);
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    if (lines.size() > kLogTailLines) lines.pop_front();
  }
};

// Splits the output into lines wherever the chunks happen to end: after "ab\ncd" the line "ab" is
// stored and "cd" waits in partial for the rest. The end of the pipe arrives as an error code and
// ends the loop like any other.
async::awaitable<void> read_log(std::shared_ptr<LogTail> tail, asio::posix::stream_descriptor pipe) {
  std::array<char, 4096> chunk{};
  std::string partial;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kUse);
    if (ec) break;
    partial.append(chunk.data(), n);
    for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
      tail->add(partial.substr(0, end));
      partial.erase(0, end + 1);
    }
    // Without this, output that never brings a line end would grow partial without bound. What
    // add() cuts off is lost.
    if (partial.size() > kLogLineBytes) {
      tail->add(std::exchange(partial, std::string()));
    }
  }
  if (!partial.empty()) tail->add(std::move(partial));
  // Set after the last add(), so whoever sees true also finds the last lines in place.
  tail->ended.store(true);
}

Result<fs::path> make_private_directory(const std::optional<fs::path>& runtime_dir) {
  const fs::path base = runtime_dir && !runtime_dir->empty() ? *runtime_dir : fs::path("/tmp");
  std::string pattern = (base / "ruded-tor-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(NativeError::network("tor directory: " + NativeError::from_errno(errno).display()));
  }
  return fs::path(pattern);
}

// Creates the file for its owner only and fails if the name is already taken, even by a symbolic
// link. write() may take less than asked: of 100 bytes it may take 60, then done is 60 and the
// next round sends the other 40. Empty text skips the loop and leaves an empty file, as the
// defaults file needs.
bool write_text_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == text.size();
}

// A pidfd becomes readable when its process ends, even before it is reaped; the zero timeout makes
// this a check that does not wait.
bool pid_exited(int pidfd) {
  pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

// Backslash and double quote get a backslash in front, so /a"b becomes "/a\"b" with its outer
// quotes. Bytes are compared unsigned, because a UTF-8 byte of 0x80 or more can be negative as
// char and would then count as below 0x20.
std::optional<std::string> torrc_quoted(const fs::path& path) {
  std::string out = "\"";
  for (const char c : path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

struct TorProcess::Impl {
  asio::any_io_executor executor;
  TorProcessOptions options;
  fs::path directory;
  pid_t pid = -1;
  int pidfd = -1;
  std::shared_ptr<LogTail> log = std::make_shared<LogTail>();
  std::shared_ptr<TorControl> control;
  bool stopped = false;

  Impl() = default;
  // A copy would stop the same process twice.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Also runs when start() fails after creating the Impl, so the early returns there need no
  // cleanup of their own.
  ~Impl() { abort_blocking(); }

  // The abort sequence for a destructor: the same steps, waiting on the thread.
  void abort_blocking() {
    if (stopped) return;
    stopped = true;
    if (control) control->close();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(options.kill_grace).count();
      pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
      // Without a pidfd there is nothing to wait on, so SIGKILL follows at once, as it does when
      // the wait times out.
      if (pidfd < 0 || ::poll(&entry, 1, static_cast<int>(grace)) <= 0) ::kill(pid, SIGKILL);
      reap();
    }
    remove_directory();
  }

  // Blocks until the child has ended, so callers signal it first. Once waitpid() has collected it,
  // the pid may be given to another process, hence the reset to -1.
  void reap() {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
  }

  void remove_directory() {
    std::error_code ignored;
    if (!directory.empty()) fs::remove_all(directory, ignored);
  }

  // Searches from the newest line back and returns the text after the level mark of the first line
  // that has one. With "[warn] A" followed by "[err] B, see warnings above", the second is passed
  // over and the result is "A". If no line qualifies, the newest is returned whole, even one of
  // the kind skipped here.
  [[nodiscard]] std::string problem() const {
    std::lock_guard lock(log->mutex);
    for (auto it = log->lines.rbegin(); it != log->lines.rend(); ++it) {
      // tor ends a refused configuration with a line that only points back at the cause.
      if (it->find("see warnings above") != std::string::npos) continue;
      for (std::string_view level : {"[err] ", "[warn] "}) {
        if (const auto at = it->find(level); at != std::string::npos) return it->substr(at + level.size());
      }
    }
    return log->lines.empty() ? std::string("tor exited") : log->lines.back();
  }

  Result<void> spawn(const fs::path& defaults, const fs::path& torrc) {
    std::array<int, 2> fds{-1, -1};
    // Both ends are close-on-exec; the dup2 copies at 1 and 2 are not, so the child keeps its
    // output after the exec.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
      return fail(NativeError::network(NativeError::from_errno(errno).display()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // error keeps the code of the first step that fails, and the later steps are then skipped.
    // These functions return their code instead of reporting it through errno.
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = options.program.string();
    std::string defaults_flag = "--defaults-torrc";
    std::string defaults_path = defaults.string();
    std::string torrc_flag = "-f";
    std::string torrc_path = torrc.string();
    std::array<char*, 6> argv{program.data(),    defaults_flag.data(), defaults_path.data(),
                              torrc_flag.data(), torrc_path.data(),    nullptr};
    if (error == 0) error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent must also let go of its write end, or the pipe would never reach its end and the
    // log reader would wait on after tor has exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
      ::close(fds[0]);
      // posix_spawn() leaves pid unspecified on failure, and a value above 0 would make
      // abort_blocking() signal it.
      pid = -1;
      if (error == ENOENT) return fail(NativeError::network("tor is not installed (no program at " + program + ")"));
      return fail(NativeError::network("tor could not be started: " + NativeError::from_errno(error).display()));
    }
    // glibc 2.36 declares pidfd_open() without C linkage in C++, so call it directly.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The descriptor owns the read end from here and moves into the coroutine, which closes it on
    // finishing.
    asio::posix::stream_descriptor pipe(executor, fds[0]);
    asio::co_spawn(executor, read_log(log, std::move(pipe)), asio::detached);
    return {};
  }
};

bool tor_program_present(const fs::path& program) {
  std::error_code error;
  return fs::is_regular_file(program, error) && ::access(program.c_str(), X_OK) == 0;
}

TorProcess::TorProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TorProcess::~TorProcess() = default;

namespace {

// The paths come in already quoted by torrc_quoted(), so they are joined as they are.
std::string torrc_text(const TorProcessOptions& options, const std::string& control, const std::string& cookie,
                       const std::string& socks, const std::string& state, const std::string& cache) {
  std::string text;
  text += "DataDirectory " + state + "\n";
  text += "CacheDirectory " + cache + "\n";
  text += "ControlPort unix:" + control + "\n";
  text += "CookieAuthentication 1\n";
  text += "CookieAuthFile " + cookie + "\n";
  text += options.socks ? "SocksPort unix:" + socks + " ExtendedErrors\n" : std::string("SocksPort 0\n");
  text += "__OwningControllerProcess " + std::to_string(::getpid()) + "\n";
  text += "Log notice stdout\n";
  if (!options.extra_torrc.empty()) {
    text += options.extra_torrc;
    if (!options.extra_torrc.ends_with('\n')) text += '\n';
  }
  return text;
}

// Polls without a limit of its own; start() puts the deadline around it. The references stay valid
// because their targets live in start()'s frame while it waits.
async::awaitable<Result<std::shared_ptr<TorControl>>> connect_when_ready(TorProcess::Impl& impl,
                                                                         const fs::path& control_path,
                                                                         const fs::path& cookie_path) {
  asio::steady_timer timer(impl.executor);
  for (;;) {
    std::error_code ignored;
    if (fs::exists(control_path, ignored) && fs::exists(cookie_path, ignored)) {
      // The socket file can exist before tor accepts on it, so a failed connect only means another
      // round.
      auto control = co_await TorControl::connect(impl.executor, control_path);
      if (control) co_return control;
    }
    if (pid_exited(impl.pidfd)) {
      // Its last lines may still be in the pipe, and they say why it stopped.
      for (int i = 0; i < 100 && !impl.log->ended.load(); ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return fail(NativeError::network(impl.problem()));
    }
    timer.expires_after(kConnectPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

async::awaitable<Result<std::unique_ptr<TorProcess>>> TorProcess::start(asio::any_io_executor executor,
                                                                        TorProcessOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->executor = executor;
  impl->options = std::move(options);
  auto directory = make_private_directory(impl->options.runtime_dir);
  if (!directory) co_return fail(directory.error());
  impl->directory = *directory;
  const fs::path control_path = impl->directory / "control.sock";
  const fs::path cookie_path = impl->directory / "control.cookie";
  const fs::path socks_path = impl->directory / "socks.sock";
  // A Unix socket address on Linux has 108 bytes for the path, one of them for the closing zero.
  // Under /tmp the control path takes 4 + 17 + 13 = 34 bytes, so the limit matters only for a
  // runtime_dir longer than 77 bytes.
  if (control_path.string().size() > kSunPathBytes || socks_path.string().size() > kSunPathBytes) {
    co_return fail(NativeError::network("tor socket path is longer than 107 bytes"));
  }
  const auto control = torrc_quoted(control_path);
  const auto cookie = torrc_quoted(cookie_path);
  const auto socks = torrc_quoted(socks_path);
  const auto state = torrc_quoted(impl->options.state_dir);
  const auto cache = torrc_quoted(impl->options.cache_dir);
  if (!control || !cookie || !socks || !state || !cache || impl->options.state_dir.empty() ||
      impl->options.cache_dir.empty()) {
    co_return fail(NativeError::network("tor directory path holds a control character"));
  }
  const fs::path defaults = impl->directory / "torrc-defaults";
  const fs::path torrc = impl->directory / "torrc";
  const std::string text = torrc_text(impl->options, *control, *cookie, *socks, *state, *cache);
  if (!write_text_file(defaults, "") || !write_text_file(torrc, text)) {
    co_return fail(NativeError::network("tor configuration: " + NativeError::from_errno(errno).display()));
  }
  std::error_code made;
  for (const fs::path& dir : {impl->options.state_dir, impl->options.cache_dir}) {
    // Success is read from the error code, since create_directories() returns false for a
    // directory that already exists.
    fs::create_directories(dir, made);
    if (!made) fs::permissions(dir, fs::perms::owner_all, made);
    if (made) co_return fail(NativeError::network("tor directory: " + made.message()));
  }
  if (auto spawned = impl->spawn(defaults, torrc); !spawned) co_return fail(spawned.error());

  auto connected =
      co_await async::with_deadline(connect_when_ready(*impl, control_path, cookie_path), impl->options.start_timeout);
  // There are two layers: an empty outer value means the deadline passed, while an inner error
  // carries what tor logged before it exited.
  if (!connected) co_return fail(NativeError::network("tor did not open its control socket"));
  if (!*connected) co_return fail(connected->error());
  impl->control = std::move(**connected);
  TorControl& ctl = *impl->control;
  if (auto authenticated = co_await authenticate_safecookie(ctl, cookie_path); !authenticated) {
    co_return fail(authenticated.error());
  }
  // From here tor ends when this connection closes, whoever closes it.
  auto owned = co_await ctl.command("TAKEOWNERSHIP");
  if (!owned) co_return fail(owned.error());
  // The watch on our pid is dropped only once the connection owns tor; the other order would leave
  // a gap in which neither ends it.
  auto reset = co_await ctl.command("RESETCONF __OwningControllerProcess");
  if (!reset) co_return fail(reset.error());
  co_return std::unique_ptr<TorProcess>(new TorProcess(std::move(impl)));
}

TorControl& TorProcess::control() { return *impl_->control; }
std::shared_ptr<TorControl> TorProcess::shared_control() { return impl_->control; }
const fs::path& TorProcess::directory() const { return impl_->directory; }
fs::path TorProcess::socks_socket() const { return impl_->directory / "socks.sock"; }
int TorProcess::pid() const { return impl_->pid; }

std::string TorProcess::log_tail() const {
  std::lock_guard lock(impl_->log->mutex);
  std::string out;
  for (const std::string& line : impl_->log->lines) out += line + "\n";
  return out;
}

std::string TorProcess::problem_text() const { return impl_->problem(); }

// poll() ignores a negative descriptor and would report no exit, so the state after reap() is
// tested first.
bool TorProcess::exited() const { return impl_->pidfd < 0 || pid_exited(impl_->pidfd); }

namespace {

// Completes when the process behind pidfd has exited or the timeout passed; true on exit.
async::awaitable<bool> wait_exit(const asio::any_io_executor& executor, int pidfd,
                                 std::chrono::steady_clock::duration timeout) {
  // stream_descriptor closes what it holds, so it gets a copy; the original is needed for a second
  // wait and is closed by reap().
  const int watched = ::dup(pidfd);
  if (watched < 0) co_return pid_exited(pidfd);
  asio::posix::stream_descriptor descriptor(executor, watched);
  auto wait = [&descriptor]() -> async::awaitable<void> {
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  };
  co_return co_await async::with_deadline(wait(), timeout);
}

}  // namespace

async::awaitable<void> TorProcess::stop() {
  Impl& impl = *impl_;
  if (impl.stopped) co_return;
  if (impl.control) impl.control->close();
  if (impl.pid > 0) {
    ::kill(impl.pid, SIGTERM);
    if (!co_await wait_exit(impl.executor, impl.pidfd, impl.options.kill_grace)) {
      ::kill(impl.pid, SIGKILL);
      (void)co_await wait_exit(impl.executor, impl.pidfd, impl.options.kill_grace);
    }
    impl.reap();
  }
  impl.remove_directory();
  // Set last: a stop() cancelled at one of its waits leaves this false, and the destructor then
  // goes through the steps again. After reap() no signal is repeated, as pid is then -1.
  impl.stopped = true;
}

}  // namespace ruded::network
