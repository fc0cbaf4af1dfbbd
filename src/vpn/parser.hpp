// Tunnel configuration texts to VpnConfig records: Shadowsocks links
// ("ss://", SIP002 and the older all-Base64 form), Shadowsocks JSON objects
// and WireGuard INI files. parse_config picks the form; the other functions
// read one form each and are usable on their own.
//
// Everything here is synchronous and stateless. A WireGuard endpoint given
// as a host name is looked up with the system's blocking resolver, so an
// asynchronous caller runs the parse on its blocking pool. Keys, passwords
// and cipher names are carried as text, never validated here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/net_addr.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::parser {

// The entry point: a text beginning "ss://" (after leading white space) is a
// link, one beginning "{" is Shadowsocks JSON, anything else is WireGuard.
// Logs the form chosen.
std::expected<VpnConfig, std::string> parse_config(std::string_view text);

// A Shadowsocks link. Links with a plugin are refused.
std::expected<SsConfig, std::string> parse_ss_uri(std::string_view text);

// A Shadowsocks JSON object ("server"/"host", "server_port"/"port",
// "method", "password", optional "dns").
std::expected<SsConfig, std::string> parse_shadowsocks(std::string_view text);

// Looks up "host:port" and returns every address found, in the resolver's
// order; the error text is the look-up's own description.
using Resolver = std::function<std::expected<std::vector<net::SocketAddress>, std::string>(std::string_view)>;

// The system's resolver (getaddrinfo): blocking, any address family, one
// socket type so each address comes once, and no AI_ADDRCONFIG so names
// resolve inside a network namespace that has only loopback.
std::expected<std::vector<net::SocketAddress>, std::string> resolve_host_port(std::string_view host_port);

// A WireGuard INI file with one [Interface] and its peer (several [Peer]
// sections merge into one). Host-name endpoints go through `resolver`.
std::expected<WgConfig, std::string> parse(std::string_view text);
std::expected<WgConfig, std::string> parse(std::string_view text, const Resolver& resolver);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// The host part of a link: "host:port", "[v6]:port"; the port may carry a "+".
std::expected<HostPort, std::string> split_hostport(std::string_view text);

// Base64 in any of four strict variants: URL-safe then standard alphabet
// without padding, then both with canonical padding.
std::optional<std::vector<std::uint8_t>> b64_any(std::string_view text);

// Comma-separated items, each trimmed, empty ones dropped, order kept.
std::vector<std::string> split_csv(std::string_view text);

} // namespace velk_lib::vpn::parser
