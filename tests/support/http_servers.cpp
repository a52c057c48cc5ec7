/*
 * Generates nginx configurations and test certificates, starts nginx and a Python server as child
 * processes, and probes sockets to learn when nginx is ready. Starting nginx follows a fixed
 * order: directories and certificates first, then for each attempt a port, a rewritten nginx.conf,
 * a new process and a wait until it listens. An empty Unix socket path selects TLS on a TCP port
 * throughout; a non-empty one selects plain HTTP on that socket. The ownership check for TCP ports
 * reads /proc, so it works on Linux only.
 */
#include "support/http_servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

namespace fs = std::filesystem;

namespace {

// Address and port are stored in network byte order. Port 0 asks the kernel to pick one when the
// socket is bound.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Waits for the command to finish and throws with its stderr on a non-zero exit, so later steps
// can rely on the files of earlier ones.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_process(argv);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

std::string nginx_conf(const std::string& d, std::uint16_t port, const TestNginxOptions& options,
                       const NginxUnixSocket& unix_socket) {
  const bool tls = unix_socket.path.empty();
  // In the foreground nginx stays the direct child, so the PID held by ChildProcess remains the
  // right one to inspect and to stop.
  std::string conf = options.main_config + "daemon off;\n";
  if (unix_socket.workers > 1) {
    conf += "worker_processes " + std::to_string(unix_socket.workers) + ";\n";
    // Workers of a master started as root would run as nobody, who cannot read the test's
    // private directory.
    if (::geteuid() == 0) conf += "user root;\n";
  } else {
    // A single process then does all the serving, with no separate worker to wait for or stop.
    conf += "master_process off;\n";
  }
  conf += "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections " +
          (tls ? std::string("64") : std::string("4096")) + "; }\nhttp {\n";
  // A logged line looks like "GET /store/a HTTP/1.1 200"; TestNginx::requests() returns such lines
  // unparsed.
  conf += options.access_log ? "  log_format plain '$request $status';\n  access_log " + d + "/access.log plain;\n"
                             : "  access_log off;\n";
  // nginx's built-in temporary directories may not be writable for an ordinary user, so each one
  // is moved below the test directory.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(temp) + "_temp_path " + d + "/" + temp + ";\n";
  }
  conf += options.http_config;
  conf += "  server {\n";
  if (tls) {
    conf += "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " + d +
            "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n";
  } else {
    conf += "    listen unix:" + unix_socket.path.string() + ";\n";
  }
  conf += "    root " + d + "/www;\n" + options.server_config + "  }\n}\n";
  return conf;
}

// Connects rather than looking for the file, because the socket file appears at bind time, before
// the server listens. The zeroed address and the copy limit keep sun_path terminated.
bool socket_accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

// Binding to port 0 makes the kernel choose, and getsockname() reads the choice back. Closing the
// socket gives the port up again, so nothing reserves it for the caller.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Collects the inodes of the sockets the process holds, then looks for a listening entry in the
// kernel's TCP table with one of them. A process that is already gone has no entries, which gives
// false.
bool listens_on(pid_t pid, std::uint16_t port) {
  std::set<std::string> sockets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[") && target.ends_with("]")) {
      // Keeps the digits only: "socket:[12345]" has 14 characters, so 5 are taken from offset 8,
      // giving "12345".
      sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address == local && state == "0A" && sockets.contains(inode)) return true;  // 0A: listening
  }
  return false;
}

// A completed connection is enough: it is closed without sending anything.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

void write_test_certificates(const fs::path& dir, const std::string& subject_alt_names) {
  const std::string d = dir.string();
  // The CA comes first because it signs the server certificate below. -nodes leaves the keys
  // without a passphrase, so a server can load them unattended.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key",
           "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Ruded test CA"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/server.key",
           "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
  // The names are supplied at signing time through an extension file, since the request itself
  // carries none.
  write_file(dir / "ext.cnf", "subjectAltName=" + subject_alt_names + "\n");
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
           "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
}

TestNginxOptions store_nginx_options() {
  TestNginxOptions options;
  // nginx prefers an exact map string to a regular expression. "PUT:Bearer " with the right token
  // gives 0, any other PUT matches "^PUT:" and gives 1, and "GET:" falls to the default 0.
  options.http_config =
      "  map \"$request_method:$http_authorization\" $refused_put {\n"
      "    default 0;\n    \"~^PUT:\" 1;\n    \"PUT:Bearer " +
      std::string(kTestBearerToken) + "\" 0;\n  }\n";
  // Both /moved locations redirect to the fixed target /store/, so /moved/x loses its "x". The 401
  // applies only under /store/.
  options.server_config =
      "    client_max_body_size 65m;\n"
      "    location /store/ {\n      if ($refused_put) { return 401; }\n"
      "      dav_methods PUT;\n      create_full_put_path on;\n    }\n"
      "    location = /moved { return 301 /store/; }\n    location /moved/ { return 301 /store/; }\n";
  return options;
}

TestNginx::TestNginx(fs::path dir) : TestNginx(std::move(dir), store_nginx_options()) {}

TestNginx::TestNginx(fs::path dir, const TestNginxOptions& options, const NginxUnixSocket& unix_socket)
    : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  const std::string d = dir_.string();
  const bool tcp = unix_socket.path.empty();
  // Must precede the start, because the TLS configuration names server.pem and server.key.
  if (tcp) write_test_certificates(dir_, options.subject_alt_names);
  fs::create_directories(dir_ / "www" / "store");
  // The port free_port() saw free may be taken by another test before nginx binds it; nginx
  // then gives up, and a connection to the port would reach the other test's server. Ready
  // means nginx itself listens there; otherwise it starts again on another port.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The port is chosen anew and written into the configuration on each attempt; a Unix socket
    // has none, so it stays 0.
    port_ = tcp ? free_port() : 0;
    write_file(dir_ / "nginx.conf", nginx_conf(d, port_, options, unix_socket));
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    const auto ready = [&] { return tcp ? listens_on(process_->pid(), port_) : socket_accepts(unix_socket.path); };
    // Up to 200 waits of 25 ms give each attempt about 5 seconds, and the check after the loop
    // catches a server that became ready during the last wait.
    for (int i = 0; i < 200 && !ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (ready()) return;
    process_->stop();
    // Another attempt would use the same socket path, so only the TCP case has something to
    // change.
    if (!tcp) break;
  }
  throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
}

// Destroying process_ runs ChildProcess's destructor, which stops nginx.
TestNginx::~TestNginx() = default;

std::string TestNginx::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

fs::path TestNginx::stored(std::string_view name) const { return dir_ / "www" / "store" / name; }

std::vector<std::string> TestNginx::requests() const {
  std::vector<std::string> lines;
  const std::string text = fs::exists(dir_ / "access.log") ? read_file(dir_ / "access.log") : "";
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    // Without a final newline `end` is npos and substr() takes the rest, so "a\nb" yields "a" and
    // "b".
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

void TestNginx::stop() { process_->stop(); }

// process_ is declared before port_, so the server is already running when its first output line
// is read as the port.
MisbehavingServer::MisbehavingServer()
    : process_({"/usr/bin/python3", ruded::testing::test_dir() + "/support/misbehaving_server.py"}),
      port_(process_.read_line()) {}

std::string MisbehavingServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + port_ + std::string(path);
}

}  // namespace ruded::testing
