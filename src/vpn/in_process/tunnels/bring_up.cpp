/*
 * Turns a configuration's variant index into a tunnel kind, and a kind into its display name and
 * the error text for a missing bring-up.
 */
#include "vpn/in_process/tunnels/bring_up.hpp"

#include <fmt/format.h>

namespace velk_lib::vpn::in_process {

// The cast holds only while TunnelKind lists its values in VpnConfig's variant order.
TunnelKind kind_of(const VpnConfig& config) { return static_cast<TunnelKind>(config.index()); }

std::string_view display_name(TunnelKind kind) {
  switch (kind) {
    case TunnelKind::wireguard:
      return "WireGuard";
    case TunnelKind::shadowsocks:
      return "Shadowsocks";
    case TunnelKind::openvpn:
      return "OpenVPN";
    case TunnelKind::openconnect:
      return "OpenConnect";
  }
  return "unknown";
}

std::string missing_bring_up_text(TunnelKind kind) {
  return fmt::format("{} tunnels are not available in this build", display_name(kind));
}

} // namespace velk_lib::vpn::in_process
