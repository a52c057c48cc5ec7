// VaultPersister: what the running author service uses to save the publisher vault after a
// request changed it. It holds the path of "author.vault", its own copy of the publisher
// passphrase (in a SecureString: wiped over its whole capacity when the persister goes) and
// the sealer that turns a payload into sealed vault bytes; the vault module supplies the
// sealer, so this header knows nothing of the payload's fields. Shared by the service's
// request handlers (hold it in a std::shared_ptr); persist() may run concurrently, each
// replacement being serialised by the state-file writer.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/state_file.hpp"

namespace ruded::files {

template <class Payload>
class VaultPersister {
 public:
  // Seals `payload` under `passphrase`: the bytes of a complete vault file, or its error.
  using Sealer = std::function<Result<Bytes>(const Payload& payload, std::string_view passphrase)>;

  VaultPersister(std::filesystem::path vault_path, std::string_view passphrase, Sealer sealer,
                 FileOps& ops = system_file_ops())
      : vault_path_(std::move(vault_path)), passphrase_(passphrase), sealer_(std::move(sealer)), ops_(ops) {}
  VaultPersister(const VaultPersister&) = delete;
  VaultPersister& operator=(const VaultPersister&) = delete;

  // Seals `payload` (read, not changed; it must stay valid until this completes) on the
  // blocking pool and replaces the vault file with the result. A sealing error is returned
  // unchanged with nothing written; a write error comes back as the Io variant, its text the
  // I/O error's own.
  [[nodiscard]] async::awaitable<Result<void>> persist(const Payload& payload) const {
    auto sealed = co_await run_blocking_io([&]() { return sealer_(payload, passphrase_.view()); });
    if (!sealed) co_return fail(sealed.error());
    co_return co_await write_state_file(vault_path_, *sealed, ops_);
  }

  [[nodiscard]] const std::filesystem::path& vault_path() const { return vault_path_; }

 private:
  std::filesystem::path vault_path_;
  crypto::SecureString passphrase_;
  Sealer sealer_;
  FileOps& ops_;
};

}  // namespace ruded::files
