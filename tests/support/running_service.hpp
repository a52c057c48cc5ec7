// A stand-in for a running Author Onion Service, for tests of the commands that refuse to
// change publisher state while it runs: the guard only asks whether the slot is empty, so
// the pointer is never followed.
#pragma once

#include <memory>

#include "app/state/author_network_state.hpp"

namespace ruded::testing {

inline std::shared_ptr<app::AuthorServiceSession> fake_running_service() {
  static int anchor = 0;
  return std::shared_ptr<app::AuthorServiceSession>(std::make_shared<int>(0),
                                                    reinterpret_cast<app::AuthorServiceSession*>(&anchor));
}

}  // namespace ruded::testing
