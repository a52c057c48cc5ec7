#include "support/http_servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"

namespace ruded::testing {

namespace fs = std::filesystem;

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_process(argv);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

std::string nginx_conf(const std::string& d, std::uint16_t port) {
  return "daemon off;\nmaster_process off;\nerror_log " + d + "/error.log;\npid " + d +
         "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
         "  client_body_temp_path " +
         d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " +
         d + "/uwsgi;\n  scgi_temp_path " + d +
         "/scgi;\n"
         "  map \"$request_method:$http_authorization\" $refused_put {\n"
         "    default 0;\n    \"~^PUT:\" 1;\n    \"PUT:Bearer " +
         std::string(kTestBearerToken) +
         "\" 0;\n  }\n"
         "  server {\n    listen 127.0.0.1:" +
         std::to_string(port) + " ssl;\n    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d +
         "/server.key;\n    root " + d +
         "/www;\n    client_max_body_size 65m;\n"
         "    location /store/ {\n      if ($refused_put) { return 401; }\n"
         "      dav_methods PUT;\n      create_full_put_path on;\n    }\n"
         "    location = /moved { return 301 /store/; }\n    location /moved/ { return 301 /store/; }\n  }\n}\n";
}

}  // namespace

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TestNginx::TestNginx(fs::path dir) : dir_(std::move(dir)), port_(free_port()) {
  fs::create_directories(dir_);
  const std::string d = dir_.string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key",
           "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Ruded test CA"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/server.key",
           "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
  write_file(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
           "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
  fs::create_directories(dir_ / "www" / "store");
  write_file(dir_ / "nginx.conf", nginx_conf(d, port_));
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
  for (int i = 0; i < 200 && !accepts_connections(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!accepts_connections(port_)) throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
}

TestNginx::~TestNginx() = default;

std::string TestNginx::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

fs::path TestNginx::stored(std::string_view name) const { return dir_ / "www" / "store" / name; }

void TestNginx::stop() { process_->stop(); }

MisbehavingServer::MisbehavingServer()
    : process_({"/usr/bin/python3", std::string(RUDED_TEST_DIR) + "/support/misbehaving_server.py"}),
      port_(process_.read_line()) {}

std::string MisbehavingServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + port_ + std::string(path);
}

}  // namespace ruded::testing
