// The log target of the Shadowsocks client ("velk_shadowsocks"), shared by
// the service's files: the poller, the TCP relays, the UDP flows, the device
// side's loops and run_client.
#pragma once

#include "util/log.hpp"

namespace velk_shadowsocks {

inline const auto& logger() {
  static const auto log = velk_lib::log::get("velk_shadowsocks");
  return log;
}

} // namespace velk_shadowsocks
