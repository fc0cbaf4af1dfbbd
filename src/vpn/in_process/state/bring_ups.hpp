// The bring-ups this build offers, one per tunnel kind, each from the kind's
// own folder under tunnels/:
//   WireGuard:   tunnel::make_bring_up (tunnels/wireguard), with routes and
//                the DNS override.
//   Shadowsocks: ss::make_bring_up (tunnels/shadowsocks), with routes and the
//                DNS override; its task has no stop signal (teardown aborts it).
//   OpenVPN, OpenConnect: OpenVpnBringUp and OpenConnectBringUp
//                (tunnels/openvpn, tunnels/openconnect), the supervised programs.
#pragma once

#include "vpn/in_process/tunnels/bring_up.hpp"

namespace velk_lib::vpn::in_process {

BringUpTable default_bring_ups();

} // namespace velk_lib::vpn::in_process
