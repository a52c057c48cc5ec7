// nginx on 127.0.0.1 over TLS from a CA made for the test: the caller gives the server
// block's inner configuration and the names of the certificate (subjectAltName). The access
// log, when asked for, records one line per request ("$request $status") in access.log.
// Stopped with the object.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

// Runs a real nginx for a test, with a certificate signed by a CA created on the spot. The
// TlsNginx constructor picks a port, creates the keys and certificates, writes the configuration,
// starts the child process and polls the port, in that order because later steps read what earlier
// ones wrote. All files go into the caller's directory, which must exist beforehand and stay in
// place while the object is used. Tests put content under root(), form addresses with url() and
// give ca_file() to the client as its trust anchor.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // sin_port stays zero from the initialiser, which asks the kernel to choose an unused port at
  // bind; getsockname then writes the chosen number back into the same structure.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Shows only that something is listening on the port: the connection is closed at once, with no
// TLS handshake or request.
inline bool accepts_loopback_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Both configuration strings are pasted in verbatim, so their directives need their own semicolons
// and braces.
struct TlsNginxOptions {
  std::string server_config;  // inside "server { … }", after listen, TLS and root
  std::string http_config;    // inside "http { … }", before the server
  std::string subject_alt_names = "IP:127.0.0.1";
  bool access_log = false;
};

class TlsNginx {
 public:
  TlsNginx(const std::filesystem::path& dir, const TlsNginxOptions& options) : dir_(dir), port_(free_loopback_port()) {
    const std::string d = dir.string();
    // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key",
             "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Ruded test CA"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/server.key",
             "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
    // The names are supplied at signing time through this file, because the signing request
    // carries none.
    write_file(dir / "ext.cnf", "subjectAltName=" + options.subject_alt_names + "\n");
    openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
             "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
    std::filesystem::create_directories(dir / "www");
    // With both settings off, nginx stays in the foreground as a single process, so the child
    // started below is the server itself.
    std::string conf = "daemon off;\nmaster_process off;\nerror_log " + d + "/error.log;\npid " + d +
                       "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n";
    conf += options.access_log ? "  log_format plain '$request $status';\n  access_log " + d + "/access.log plain;\n"
                               : "  access_log off;\n";
    // Moves nginx's scratch directories under the test's own, as the built-in locations may not be
    // writable for the user running the tests. "proxy" becomes a proxy_temp_path line ending in
    // /proxy.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += "  " + std::string(temp) + "_temp_path " + d + "/" + temp + ";\n";
    }
    conf += options.http_config;
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n    ssl_certificate " + d +
            "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n    root " + d + "/www;\n" +
            options.server_config + "  }\n}\n";
    write_file(dir / "nginx.conf", conf);
    // -e sends messages from before the configuration is read to the same error log.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    // Waits up to 200 times 25 ms, about 5 seconds, and leaves as soon as a connection succeeds.
    for (int i = 0; i < 200 && !accepts_loopback_connections(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The path is appended as it is, so it must begin with a slash.
  [[nodiscard]] std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  [[nodiscard]] std::filesystem::path root() const { return dir_ / "www"; }
  // The access log's lines so far.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    // Without a log file the text is empty and the result has no lines.
    std::string text = std::filesystem::exists(dir_ / "access.log") ? read_file(dir_ / "access.log") : "";
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      // For "a\nb\n" this takes "a", then "b", and stops at the end without adding an empty line.
      // If the last line has no newline yet, end is npos and substr cuts the length to what
      // remains.
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

 private:
  // Throws with openssl's error output on a non-zero exit, which ends construction before nginx is
  // started.
  static void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_process(argv);
    if (result.exit_code != 0) throw std::runtime_error("openssl: " + result.err);
  }

  std::filesystem::path dir_;
  std::uint16_t port_;
  // Held by pointer because the process can start only once its configuration is written; being
  // declared last, it is destroyed first.
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace ruded::testing
