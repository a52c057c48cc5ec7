// Real HTTP servers on 127.0.0.1 for the HTTP client, the hosted store and their benchmarks.
//
// TestNginx: nginx over TLS from a CA made for it with openssl. Under /store/ it takes
// WebDAV PUTs (full paths created, bodies up to 65 MiB) only with "Authorization: Bearer
// <kTestBearerToken>" (a map answers 401 otherwise) and serves GET and HEAD anonymously;
// /moved answers 301. Unprivileged: everything lives in the directory it is given.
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

#include "support/process.hpp"

namespace ruded::testing {

inline constexpr std::string_view kTestBearerToken = "s3cret-token";

// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();
[[nodiscard]] bool accepts_connections(std::uint16_t port);

class TestNginx {
 public:
  explicit TestNginx(std::filesystem::path dir);
  ~TestNginx();
  TestNginx(const TestNginx&) = delete;
  TestNginx& operator=(const TestNginx&) = delete;

  // "https://127.0.0.1:<port><path>".
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // Where a file PUT under /store/<name> lands.
  [[nodiscard]] std::filesystem::path stored(std::string_view name) const;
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
