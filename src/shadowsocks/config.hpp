// The client-side configuration of the service, read from its JSON document:
//
//   {"servers":[{"server":..,"server_port":..,"method":..,"password":..,"mode":..}],
//    "locals":[{"protocol":"tun","mode":..,"tun_interface_name":..,
//               "tun_interface_address":"a.b.c.d/len","tun_interface_destination":"a.b.c.d/len"}]}
//
// Members we do not know are ignored; anything we cannot serve is refused
// here, so a loaded configuration always runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "shadowsocks/crypto.hpp"

namespace velk_shadowsocks {

// Which traffic a side relays.
enum class Mode { tcp_only, udp_only, tcp_and_udp };

struct ServerConfig {
  std::string host; // a host name stays a name until the service starts
  std::uint16_t port = 0;
  // Set by a caller that resolved `host` itself and steers routes by that
  // address: the service then uses it instead of resolving again, so both
  // agree on the one address the server's traffic must reach.
  std::optional<boost::asio::ip::address> pinned_address;
  Method method = Method::aes_256_gcm;
  SecretBytes master_key; // derived from the password; the password itself is not kept
  Mode mode = Mode::tcp_only;

  bool relays_tcp() const { return mode != Mode::udp_only; }
  bool relays_udp() const { return mode != Mode::tcp_only; }
};

struct Ipv4Prefix {
  boost::asio::ip::address_v4 address;
  unsigned length = 32;
};

struct TunLocalConfig {
  std::string interface_name;
  Ipv4Prefix address;                    // the device's own address
  std::optional<Ipv4Prefix> destination; // its peer address
  Mode mode = Mode::tcp_only;
};

struct ClientConfig {
  std::vector<ServerConfig> servers;
  std::vector<TunLocalConfig> locals;

  std::size_t server_count() const { return servers.size(); }
  std::size_t local_count() const { return locals.size(); }
};

// Error texts name the member at fault, e.g. "servers[0].method: unknown
// method \"rc4\"" or "locals[0]: missing member \"tun_interface_name\"".
std::expected<ClientConfig, std::string> load_client_config(std::string_view json_text);

std::expected<Ipv4Prefix, std::string> parse_ipv4_prefix(std::string_view text);

} // namespace velk_shadowsocks
