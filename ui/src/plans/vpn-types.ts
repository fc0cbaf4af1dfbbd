// The account backend's tunnel type numbers, a server entry's `vpnType`. The
// desktop program's table of kinds (src/vpn/kinds.hpp) holds the same
// numbers; tests/lib/handler/page_contract_test.cpp reads this object and
// compares the two, so keep it a plain literal of `name: number` entries.

export const VPN_TYPE = {
  openvpnUdp: 1,
  openconnect: 2,
  shadowsocks: 4,
  wireguard: 5,
  openvpnTcp: 6,
} as const;
