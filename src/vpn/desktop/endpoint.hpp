// The chosen server's address from the stored account data, and the check
// it must pass before it enters an OpenVPN profile or a program argument.
//
// The account data under "login_response" lists every server entry with its
// address as "host:port". The look-up reads the store at every call and
// keeps nothing; the splitting and the checks are pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk_lib::vpn::commands {

struct Endpoint {
  std::string host; // brackets of an IPv6 address kept
  std::string port; // text, as the account data holds it
  bool operator==(const Endpoint&) const = default;
};

// The entry for (server, ip) in the account data text, split at the last
// colon, each part trimmed. `account_data` is none when nothing is stored.
// Errors: "Not logged in", "parse account data: ...", "Selected server not
// found in account data", "Selected server has no IP address", "server
// address '...' is missing a port".
std::expected<Endpoint, std::string> find_server_endpoint(std::optional<std::string_view> account_data,
                                                          std::int64_t vpn_server_id, std::int64_t ip_id);

// The same, from the store's "login_response".
std::expected<Endpoint, std::string> lookup_server_endpoint(std::int64_t vpn_server_id, std::int64_t ip_id);

// The account data comes from the backend and ends up in a profile the
// tunnel program runs as root, or on its command line: only a DNS name, an
// IPv4 address or a bracketed IPv6 address, and a port from 1 to 65535 pass.
// The error names what is wrong without echoing the text.
std::expected<void, std::string> check_endpoint(const Endpoint& endpoint);

} // namespace velk_lib::vpn::commands
