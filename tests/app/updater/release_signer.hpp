// A release key pair made by openssl for one test, and manifests signed with it by openssl
// (pkeyutl -rawin: pure Ed25519 over the bytes), as the release side signs them.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "native/encoding/base64.hpp"
#include "native/encoding/bytes.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::updater::test {

// Binary mode keeps raw signature bytes unchanged. A file that cannot be opened gives an empty
// string, not an error.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Throws when openssl fails, so a later step does not go on to read a missing or older output
// file.
inline void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = ruded::testing::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl: " + r.err);
}

class ReleaseSigner {
 public:
  // The private key must be written first, because the second command derives the public key from
  // it. Other algorithms serve tests that need a key of the wrong type.
  explicit ReleaseSigner(const std::string& algorithm = "ed25519") {
    openssl({"genpkey", "-algorithm", algorithm, "-out", key_path()});
    openssl({"pkey", "-in", key_path(), "-pubout", "-out", (dir_.path() / "public.pem").string()});
    public_pem_ = read_text(dir_.path() / "public.pem");
  }
  [[nodiscard]] const std::string& public_pem() const { return public_pem_; }

  // Returns the raw signature, 64 bytes for Ed25519. The file names are fixed and overwritten by
  // the next call, so two threads must not sign with one object at the same time.
  [[nodiscard]] Bytes sign(std::string_view message) const {
    const auto in = dir_.path() / "message";
    const auto out = dir_.path() / "signature";
    // The stream is a temporary, closed at the end of this line, so the message is on disk before
    // openssl reads it.
    std::ofstream(in, std::ios::binary).write(message.data(), static_cast<std::streamsize>(message.size()));
    openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key_path(), "-in", in.string(), "-out", out.string()});
    return to_bytes(read_text(out));
  }

  // {"schema":1,"manifest":<b64>,"signature":<b64 of the signature of `signed_text`>}
  [[nodiscard]] std::string envelope(std::string_view manifest, std::optional<std::string> signature_b64 = {}) const {
    // A signature passed in is used as it is, which lets a test build an envelope with a wrong or
    // malformed one.
    if (!signature_b64) signature_b64 = encoding::base64_encode(sign(manifest));
    return nlohmann::json{
        {"schema", 1}, {"manifest", encoding::base64_encode(as_bytes(manifest))}, {"signature", *signature_b64}}
        .dump();
  }

 private:
  [[nodiscard]] std::string key_path() const { return (dir_.path() / "private.pem").string(); }
  ruded::testing::TempDir dir_;
  std::string public_pem_;
};

}  // namespace ruded::app::updater::test
