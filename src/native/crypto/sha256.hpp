// SHA-256 (OpenSSL). One-shot and incremental forms.
#pragma once

#include <memory>

#include "native/encoding/bytes.hpp"

namespace ruded::crypto {

[[nodiscard]] Bytes32 sha256(ByteView data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  // Returns the digest; the object is reset and can be reused.
  [[nodiscard]] Bytes32 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ruded::crypto
