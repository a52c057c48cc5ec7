/*
 * Starts programs with fork and exec and connects them to the caller by pipes. run_process() feeds
 * stdin, gathers both outputs until they close or time runs out, then reaps the child.
 * ChildProcess keeps the child running and its stdout open, so read_line() can take lines until
 * stop() ends it; its stderr is discarded. Both go through spawn() and ask for a child that dies
 * with its parent.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ruded::testing {

namespace {

// Has no destructor: the creator closes both ends, which lets ChildProcess keep the read end after
// the Pipe is gone.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
};

// Resetting to -1 makes a second call harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pointers refer into `strings`, which must stay alive and unchanged while they are used. exec
// needs the closing null.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and execs argv with stdin, stdout and stderr on the given descriptors (-1: /dev/null).
// Everything the child needs is prepared before fork(): between fork and exec only
// async-signal-safe calls are made.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides, int in, int out,
            int err, bool die_with_parent) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(env_overrides);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves this block only through exec or _exit(127), so it never returns into the
  // caller's code. A failed exec therefore shows as exit code 127.
  if (pid == 0) {
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died before prctl() took effect, no signal would follow; a changed parent
      // PID reveals that.
      if (::getppid() != parent) ::_exit(127);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null_fd, 0);
    ::dup2(out >= 0 ? out : null_fd, 1);
    ::dup2(err >= 0 ? err : null_fd, 2);
    // Nothing else reaches the child: Asio opens sockets without close-on-exec, and a child
    // holding a copy of a server's accepted socket keeps that connection open after the
    // server closes it.
    ::close_range(3, ~0U, 0);
    ::execvpe(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
  return pid;
}

// Loops because write() may accept only part of the data. SIGPIPE must be ignored beforehand, or a
// child that closed stdin would end this process.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child stopped reading; its exit status tells the rest
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Names are compared up to "=": an override "HOME=/tmp/x" drops the inherited "HOME=/root" and is
// appended at the end.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item = *entry;
    const std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) env.push_back(item);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Pipe in;
  Pipe out;
  Pipe err;
  const pid_t pid = spawn(argv, options.env, in.read, out.write, err.write, true);
  // While the parent held its own copy of a write end, reading that pipe would never reach end of
  // file.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  // Feed stdin from a thread so a child that writes much before reading cannot deadlock us.
  std::thread feeder([&] {
    ::signal(SIGPIPE, SIG_IGN);
    write_all(in.write, options.input);
    close_fd(in.write);
  });

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  // Ends when both outputs are closed, not when the child exits. The remaining time is recomputed
  // each round, so steady output cannot extend the deadline.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read too, because buffered data may remain and only a read of 0 marks the
      // end. poll() skips descriptors set to -1.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  // Must come before waitpid(), which would otherwise wait for a child that may not end.
  if (timed_out) ::kill(pid, SIGKILL);
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  feeder.join();
  // -1 stands for a timeout or death by signal; output gathered until then is still returned.
  result.exit_code = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Pipe in;
  Pipe out;
  pid_ = spawn(argv, options.env, in.read, out.write, -1, true);
  close_fd(in.read);
  close_fd(out.write);
  ::signal(SIGPIPE, SIG_IGN);
  write_all(in.write, options.input);
  // Closing stdin gives end of file to a child that reads its input to the end.
  close_fd(in.write);
  stdout_fd_ = out.read;
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring more than a line: from "80\n90" this returns "80" and keeps "90" for the
    // next call. Text without a newline is not returned.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("child process printed no line in time");
    }
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("child process closed its output");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Asks with SIGTERM first and uses SIGKILL only after the grace period. Setting pid_ to -1 once
// reaped makes repeated calls harmless and keeps a reused PID from being signalled.
void ChildProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {  // 5 s of grace
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  close_fd(stdout_fd_);
}

}  // namespace ruded::testing
