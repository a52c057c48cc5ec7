// Real HTTP servers on 127.0.0.1 for the HTTP client, the hosted store and their benchmarks.
//
// TestNginx: nginx on 127.0.0.1 over TLS from a CA made for it with openssl (certificate
// names from the options), or plain HTTP on a Unix socket. The caller gives the server
// block's configuration; store_nginx_options() is the hosted store's: under /store/ WebDAV
// PUTs (full paths created, bodies up to 65 MiB) only with "Authorization: Bearer
// <kTestBearerToken>" (a map answers 401 otherwise), GET and HEAD anonymously; /moved
// answers 301. The access log, when asked for, records "$request $status" per request.
// Unprivileged: everything lives in the directory it is given.
//
// MisbehavingServer: tests/support/misbehaving_server.py, a Python server for what nginx
// will not do (odd statuses, lying or absent lengths, stalls, resets).
//
// Both throw std::runtime_error when they cannot start; they stop when destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace ruded::testing {

inline constexpr std::string_view kTestBearerToken = "s3cret-token";

// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();
[[nodiscard]] bool accepts_connections(std::uint16_t port);
// Whether process `pid` itself holds a socket listening on 127.0.0.1:`port` (a connection
// that succeeds may reach another process that took the port).
[[nodiscard]] bool listens_on(pid_t pid, std::uint16_t port);

// A test CA ("ca.pem") and a server certificate it signed ("server.pem", key "server.key")
// for these subject alternative names, written into `dir` with openssl.
void write_test_certificates(const std::filesystem::path& dir, const std::string& subject_alt_names);

struct TestNginxOptions {
  std::string server_config;  // inside "server { … }", after listen, TLS and root
  std::string http_config;    // inside "http { … }", before the server
  std::string subject_alt_names = "IP:127.0.0.1";
  bool access_log = false;
  std::string main_config = {};  // at the top, before "events" (e.g. load_module)
};

// Plain HTTP on a Unix socket instead of TLS on a port, with `workers` processes.
struct NginxUnixSocket {
  std::filesystem::path path;
  int workers = 1;
};

[[nodiscard]] TestNginxOptions store_nginx_options();

class TestNginx {
 public:
  // The hosted store's configuration.
  explicit TestNginx(std::filesystem::path dir);
  TestNginx(std::filesystem::path dir, const TestNginxOptions& options, const NginxUnixSocket& unix_socket = {});
  ~TestNginx();
  TestNginx(const TestNginx&) = delete;
  TestNginx& operator=(const TestNginx&) = delete;

  // "https://127.0.0.1:<port><path>".
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // The document root.
  [[nodiscard]] std::filesystem::path root() const { return dir_ / "www"; }
  // Where a file PUT under /store/<name> lands.
  [[nodiscard]] std::filesystem::path stored(std::string_view name) const;
  // The access log's lines so far (with `access_log`).
  [[nodiscard]] std::vector<std::string> requests() const;
  // Stops the server (connections refused from then on). Idempotent.
  void stop();

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

class MisbehavingServer {
 public:
  MisbehavingServer();
  // "http://127.0.0.1:<port><path>".
  [[nodiscard]] std::string url(std::string_view path) const;

 private:
  ChildProcess process_;
  std::string port_;
};

}  // namespace ruded::testing
