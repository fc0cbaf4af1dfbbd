// Server look-ups the tunnel kinds share: a port text read as a port
// number, and the addresses of a host name. Each kind names its own servers
// for the kill switch (its server_addresses) on top of these.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/net_addr.hpp"

namespace velk_lib::vpn::in_process::servers {

// "A valid port number": decimal 0 to 65535, one leading "+" allowed.
std::optional<std::uint16_t> port_number(std::string_view text);

// The host-name look-up (blocking): every address of host and port in the
// resolver's order (duplicates kept), or the resolver's error text.
std::expected<std::vector<net::IpAddress>, std::string> look_up(const std::string& host, std::uint16_t port);

// An IP address text as it is; otherwise look_up's addresses (none when the
// look-up fails).
std::vector<net::IpAddress> addresses_of(const std::string& host, std::uint16_t port);

} // namespace velk_lib::vpn::in_process::servers
