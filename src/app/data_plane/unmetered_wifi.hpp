// Whether the device's internet connection is an unmetered Wi-Fi link: the Wi-Fi-only rule
// of seeding. The platform layer answers from the operating system's view; an answer it
// cannot get is an error text, which callers treat as "no" (fail closed).
#pragma once

#include <expected>
#include <string>

namespace ruded::app {

class UnmeteredWifiCheck {
 public:
  virtual ~UnmeteredWifiCheck() = default;
  // Blocks until the system answers: call from the blocking pool.
  [[nodiscard]] virtual std::expected<bool, std::string> is_unmetered_wifi() = 0;
};

}  // namespace ruded::app
