/*
 * Runs a Python index server as a child process and talks to it through files in one directory.
 * Replies go in as script.json, and recorded requests come back from requests.log, one JSON object
 * per line. The constructor starts the server on a placeholder script, puts the real one in place,
 * and only then waits for the port. Later changes rewrite the whole script, and requests() reads
 * the log again from its start on each call.
 */
#include "support/discovery_index.hpp"

#include <fstream>
#include <stdexcept>

#include "support/http_servers.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

namespace fs = std::filesystem;

namespace {

nlohmann::json reply_json(const IndexReply& reply) {
  // Headers go out as an array of two-element arrays rather than an object, so order and repeated
  // names survive.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : reply.headers) headers.push_back({name, value});
  return {{"status", reply.status}, {"headers", std::move(headers)}, {"stall", reply.stall_seconds}};
}

std::vector<std::string> server_argv(const fs::path& dir, bool tls) {
  std::vector<std::string> argv{"/usr/bin/python3", ruded::testing::test_dir() + "/support/discovery_index.py",
                                (dir / "script.json").string(), (dir / "requests.log").string()};
  // The certificate files are made here, as a side effect, because the server is given their paths
  // when it starts; `dir` must already exist.
  if (tls) {
    write_test_certificates(dir, "IP:127.0.0.1,DNS:localhost");
    argv.push_back((dir / "server.pem").string());
    argv.push_back((dir / "server.key").string());
  }
  return argv;
}

// The script exists before the server starts.
fs::path prepared(const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / "script.json", "{}");
  return dir;
}

}  // namespace

// The initialisers depend on member order: prepared() creates the directory through dir_ before
// server_argv() may write certificates into it and process_ starts.
DiscoveryIndex::DiscoveryIndex(fs::path dir, std::vector<IndexReply> replies, IndexReply fallback, bool tls)
    : dir_(prepared(dir)),
      replies_(std::move(replies)),
      fallback_(std::move(fallback)),
      tls_(tls),
      process_(server_argv(dir_, tls)) {
  write_script();
  // The server's first output line is its port. read_line() throws if the child exits or stays
  // silent, so a failed start surfaces here.
  port_ = static_cast<std::uint16_t>(std::stoi(process_.read_line()));
}

std::string DiscoveryIndex::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void DiscoveryIndex::set_default(IndexReply fallback) {
  fallback_ = std::move(fallback);
  write_script();
}

void DiscoveryIndex::write_script() {
  nlohmann::json replies = nlohmann::json::array();
  for (const auto& reply : replies_) replies.push_back(reply_json(reply));
  const nlohmann::json script{{"replies", std::move(replies)}, {"default", reply_json(fallback_)}};
  // Replaced whole, so the server never reads half a script.
  write_file(dir_ / "script.json.new", script.dump());
  fs::rename(dir_ / "script.json.new", dir_ / "script.json");
}

std::vector<IndexRequest> DiscoveryIndex::requests() const {
  std::vector<IndexRequest> requests;
  // With no log file yet the stream fails to open, the loop does not run and the result is empty.
  std::ifstream log(dir_ / "requests.log");
  for (std::string line; std::getline(log, line);) {
    const auto entry = nlohmann::json::parse(line);
    IndexRequest request;
    request.method = entry.at("method").get<std::string>();
    request.path = entry.at("path").get<std::string>();
    // A content type that is not a JSON string, such as null, becomes an empty string.
    request.content_type = entry.at("content_type").is_string() ? entry.at("content_type").get<std::string>() : "";
    request.body_hex = entry.at("body").get<std::string>();
    request.canonical = entry.at("canonical").get<bool>();
    request.decoded = entry.at("decoded");
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace ruded::testing
