// The unmetered Wi-Fi check on Linux: NetworkManager's D-Bus properties on the system bus,
// read through GIO. True only when the primary connection is Wi-Fi ("802-11-wireless") and
// NetworkManager rates it unmetered (Metered 2, "no", or 4, "guess no"). Roaming, data
// limits and background-data restrictions have no source here and count as unset. Without
// NetworkManager the answer is an error.
//
// Each call opens its own connection to the bus (DBUS_SYSTEM_BUS_ADDRESS when set), so a
// restarted bus or NetworkManager is seen at once; any thread.
#pragma once

#include "app/data_plane/unmetered_wifi.hpp"

namespace ruded::platform {

inline constexpr std::uint32_t kNetworkManagerMeteredNo = 2;
inline constexpr std::uint32_t kNetworkManagerMeteredGuessNo = 4;

class NetworkManagerWifiCheck final : public app::UnmeteredWifiCheck {
 public:
  [[nodiscard]] std::expected<bool, std::string> is_unmetered_wifi() override;
};

}  // namespace ruded::platform
