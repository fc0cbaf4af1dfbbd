/*
 * Builds the default table from which run_bring_up picks the bring-up matching a configuration's
 * kind.
 */
#include "vpn/in_process/state/bring_ups.hpp"

#include "vpn/in_process/tunnels/openconnect/openconnect_bring_up.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn_bring_up.hpp"
#include "vpn/in_process/tunnels/shadowsocks/ss_bring_up.hpp"
#include "vpn/in_process/tunnels/wireguard/tunnel_bring_up.hpp"

namespace velk_lib::vpn::in_process {

BringUpTable default_bring_ups() {
  BringUpTable table;
  // A kind left out of the table is noticed only at connect, which then fails with
  // missing_bring_up_text and puts the engine in error.
  table.add(TunnelKind::wireguard, tunnel::make_bring_up());
  table.add(TunnelKind::shadowsocks, ss::make_bring_up());
  table.add(TunnelKind::openvpn, std::make_shared<OpenVpnBringUp>());
  table.add(TunnelKind::openconnect, std::make_shared<OpenConnectBringUp>());
  return table;
}

} // namespace velk_lib::vpn::in_process
