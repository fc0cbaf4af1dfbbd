// The table of tunnel kinds: the backend's type numbers (kept in stores and
// sent by the backend, so they never move), the one-to-one match of rows,
// enumeration values and VpnConfig's alternatives, and the wire names that
// the JSON reader and writer take from the table.
#include "vpn/kinds.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace velk_lib::vpn;

TEST(VpnKinds, EveryBackendNumberStandsForItsKind) {
  const struct {
    std::int64_t vpn_type;
    VpnKind kind;
  } cases[] = {
      {1, VpnKind::openvpn},     // over UDP
      {6, VpnKind::openvpn},     // over TCP
      {2, VpnKind::openconnect}, //
      {4, VpnKind::shadowsocks}, //
      {5, VpnKind::wireguard},   //
      // Numbers no row lists are taken as WireGuard.
      {3, VpnKind::wireguard},
      {0, VpnKind::wireguard},
      {-1, VpnKind::wireguard},
      {99, VpnKind::wireguard},
      {std::numeric_limits<std::int64_t>::min(), VpnKind::wireguard},
      {std::numeric_limits<std::int64_t>::max(), VpnKind::wireguard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("vpnType " + std::to_string(c.vpn_type));
    EXPECT_EQ(kind_of_vpn_type(c.vpn_type), c.kind);
  }
  // The number the program writes for each kind, as the backend and older
  // stores know it.
  EXPECT_EQ(vpn_type_of(VpnKind::wireguard), 5);
  EXPECT_EQ(vpn_type_of(VpnKind::shadowsocks), 4);
  EXPECT_EQ(vpn_type_of(VpnKind::openvpn), 1);
  EXPECT_EQ(vpn_type_of(VpnKind::openconnect), 2);
}

TEST(VpnKinds, EveryListedNumberBelongsToOneRowOnly) {
  // A number listed twice would silently go to the earlier row.
  for (const VpnKindRow& row : k_vpn_kinds) {
    ASSERT_FALSE(row.vpn_types.empty()) << row.wire_name << " lists no number";
    for (std::int64_t number : row.vpn_types) {
      SCOPED_TRACE(std::string(row.wire_name) + " " + std::to_string(number));
      int rows = 0;
      for (const VpnKindRow& other : k_vpn_kinds) {
        for (std::int64_t n : other.vpn_types) rows += n == number ? 1 : 0;
      }
      EXPECT_EQ(rows, 1);
      EXPECT_EQ(kind_of_vpn_type(number), row.kind);
    }
  }
}

// One configuration of each alternative, in VpnConfig's order.
VpnConfig config_of(std::size_t alternative) {
  switch (alternative) {
    case 0: {
      WgConfig wg{.private_key = "k", .addresses = {}, .dns = {}, .mtu = {}, .peer = {}};
      wg.peer.endpoint = *velk_lib::net::parse_socket_address("192.0.2.1:51820");
      return wg;
    }
    case 1:
      return SsConfig{.server = "h", .server_port = 1, .method = "m", .password = "p", .dns = {}};
    case 2:
      return OpenVpnConfig{.config = "c", .username = "u", .password = "p"};
    default:
      return OpenConnectConfig{.server = "h", .port = "443", .username = "u", .password = "p"};
  }
}

TEST(VpnKinds, RowsFollowTheVariantAndNameItsJsonForm) {
  for (std::size_t i = 0; i < k_vpn_kinds.size(); ++i) {
    const VpnKindRow& row = k_vpn_kinds[i];
    SCOPED_TRACE(std::string(row.wire_name));
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(&kind_row(row.kind), &row);

    const VpnConfig config = config_of(i);
    ASSERT_EQ(config.index(), i);
    EXPECT_EQ(vpn_kind(config), row.kind);
    EXPECT_EQ(variant_name(config), row.wire_name);
    const nlohmann::json written = to_json_value(config);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.begin().key(), row.wire_name);
    const auto read = from_json_text<VpnConfig>(to_json_text(config));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->index(), i);
  }
}

} // namespace
