// A Mainline DHT that accepts every announcement and reaches no one, for runs of the data
// plane whose DHT side is not under test.
#pragma once

#include <memory>
#include <string>

#include "app/data_plane/running_data_plane.hpp"

namespace ruded::app::data_plane_testing {

class NoDht final : public data_plane::MainlineDhtClient {
 public:
  async::awaitable<Result<void>> announce_signed_peer(data_plane::DhtTarget,
                                                      std::shared_ptr<const crypto::Ed25519SigningKey>) override {
    co_return Result<void>{};
  }
};

class NoDhtFactory final : public MainlineDhtFactory {
 public:
  std::expected<std::shared_ptr<data_plane::MainlineDhtClient>, std::string> create() override {
    ++created;
    return std::make_shared<NoDht>();
  }
  int created = 0;
};

}  // namespace ruded::app::data_plane_testing
