// The table of bring-ups that this build offers, one per tunnel kind. Each
// tunnel module adds its own line here (see bring_up.hpp).
#include "vpn/in_process/bring_up.hpp"
#include "vpn/in_process/program_tunnels.hpp"
#include "vpn/in_process/tunnel_bring_up.hpp"

#include <fmt/format.h>

namespace velk_lib::vpn::in_process {

TunnelKind kind_of(const VpnConfig& config) { return static_cast<TunnelKind>(config.index()); }

std::string_view display_name(TunnelKind kind) {
  switch (kind) {
  case TunnelKind::wireguard: return "WireGuard";
  case TunnelKind::shadowsocks: return "Shadowsocks";
  case TunnelKind::openvpn: return "OpenVPN";
  case TunnelKind::openconnect: return "OpenConnect";
  }
  return "unknown";
}

std::string missing_bring_up_text(TunnelKind kind) {
  return fmt::format("{} tunnels are not available in this build", display_name(kind));
}

BringUpTable default_bring_ups() {
  BringUpTable table;
  table.add(TunnelKind::wireguard, tunnel::make_bring_up());
  table.add(TunnelKind::openvpn, std::make_shared<OpenVpnBringUp>());
  table.add(TunnelKind::openconnect, std::make_shared<OpenConnectBringUp>());
  return table;
}

} // namespace velk_lib::vpn::in_process
