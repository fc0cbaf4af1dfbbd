// IP address and socket-address text in both directions.
//
// Texts are the platform's standard forms (inet_pton / inet_ntop): dotted
// decimal for IPv4, the usual colon forms for IPv6; a socket address is
// "v4:port" or "[v6]:port". Zone suffixes ("%eth0") are not accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace velk_lib::net {

using IpAddress = boost::asio::ip::address;

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  std::string to_string() const; // "192.0.2.1:51820" or "[2001:db8::1]:51820"
  bool operator==(const SocketAddress&) const = default;
};

std::optional<IpAddress> parse_ip(std::string_view text);
std::string to_string(const IpAddress& ip);

// "invalid socket address syntax" when the text is not a literal socket address.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

} // namespace velk_lib::net
