// The tunnel kinds, in one table: for each kind its enumeration value, its
// wire name (the member that names the kind in VpnConfig's JSON form), its
// display name (error texts and log lines) and the account backend's type
// numbers for it (a server entry's `vpnType`, the `vpn_connect` argument and
// "last_connected_vpn_type" in the store). Everything that names a kind
// reads this table; the page keeps the type numbers as named constants in
// ui/src/plans/vpn-types.ts, which the page contract test compares with it.
//
// A new kind is an alternative at the end of VpnConfig, a value at the end of
// VpnKind and a row at the end of k_vpn_kinds; its bring-up and the page's
// constants follow from there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "vpn/types.hpp"

namespace velk_lib::vpn {

// In VpnConfig's variant order.
enum class VpnKind : std::uint8_t { wireguard, shadowsocks, openvpn, openconnect };

struct VpnKindRow {
  VpnKind kind;
  std::string_view wire_name;    // "Wireguard": never changes, stored files and the service rely on it
  std::string_view display_name; // "WireGuard"
  // The backend's numbers for the kind; the first is the one the program
  // itself writes for the kind.
  std::span<const std::int64_t> vpn_types;
};

namespace kind_numbers {
inline constexpr std::int64_t k_wireguard[] = {5};
inline constexpr std::int64_t k_shadowsocks[] = {4};
inline constexpr std::int64_t k_openvpn[] = {1, 6}; // over UDP, over TCP
inline constexpr std::int64_t k_openconnect[] = {2};
} // namespace kind_numbers

// Row i is the kind of value i and of VpnConfig's alternative i.
inline constexpr std::array<VpnKindRow, 4> k_vpn_kinds = {{
    {VpnKind::wireguard, "Wireguard", "WireGuard", kind_numbers::k_wireguard},
    {VpnKind::shadowsocks, "Shadowsocks", "Shadowsocks", kind_numbers::k_shadowsocks},
    {VpnKind::openvpn, "OpenVpn", "OpenVPN", kind_numbers::k_openvpn},
    {VpnKind::openconnect, "OpenConnect", "OpenConnect", kind_numbers::k_openconnect},
}};
static_assert(k_vpn_kinds.size() == std::variant_size_v<VpnConfig>);

// The backend sends numbers that no row lists as well; the program treats
// them as this kind.
inline constexpr VpnKind k_default_kind = VpnKind::wireguard;

constexpr const VpnKindRow& kind_row(VpnKind kind) { return k_vpn_kinds[static_cast<std::size_t>(kind)]; }

constexpr VpnKind vpn_kind(const VpnConfig& config) { return static_cast<VpnKind>(config.index()); }

// The kind of a backend type number: the row that lists it, else k_default_kind.
constexpr VpnKind kind_of_vpn_type(std::int64_t vpn_type) {
  for (const VpnKindRow& row : k_vpn_kinds) {
    for (std::int64_t number : row.vpn_types) {
      if (number == vpn_type) return row.kind;
    }
  }
  return k_default_kind;
}

// The number the program writes for a kind (the first of its row).
constexpr std::int64_t vpn_type_of(VpnKind kind) { return kind_row(kind).vpn_types.front(); }

} // namespace velk_lib::vpn
