/*
 * Converts IP addresses and address-with-port texts to and from Boost.Asio values, leaving the
 * address grammar to inet_pton and inet_ntop. parse_socket_address splits off the port and passes
 * the host to parse_ip, while SocketAddress::to_string builds the same form in the other
 * direction. Brackets are tied to IPv6 both ways, because its own colons would otherwise run into
 * the one before the port.
 */
#include "util/net_addr.hpp"

#include <arpa/inet.h>

#include <array>

#include "util/text.hpp"

namespace velk_lib::net {

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than the longest
  // textual IPv6 form cannot be an address, and a NUL inside would end it
  // early ("10.0.0.1\0junk" read as 10.0.0.1).
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  boost::asio::ip::address_v4::bytes_type v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return IpAddress(boost::asio::ip::address_v4(v4));
  boost::asio::ip::address_v6::bytes_type v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return IpAddress(boost::asio::ip::address_v6(v6));
  return std::nullopt;
}

std::string to_string(const IpAddress& ip) {
  // INET6_ADDRSTRLEN counts the terminating NUL and is also enough for any IPv4 text.
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    inet_ntop(AF_INET, bytes.data(), buf.data(), buf.size());
  } else {
    const auto bytes = ip.to_v6().to_bytes();
    inet_ntop(AF_INET6, bytes.data(), buf.data(), buf.size());
  }
  return std::string(buf.data());
}

std::string SocketAddress::to_string() const {
  const std::string host = net::to_string(ip);
  return ip.is_v6() ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string bad = "invalid socket address syntax";
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The colon must follow the bracket directly. The size test comes first so that "[::1]" is
    // refused without reading past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(bad);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto ip = parse_ip(host);
    if (!ip || !ip->is_v6()) return std::unexpected(bad);
  } else {
    // An unbracketed "::1:80" splits into "::1" and "80". The host then parses as IPv6 and the
    // is_v4 test refuses it.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    auto ip = parse_ip(host);
    if (!ip || !ip->is_v4()) return std::unexpected(bad);
  }
  // Socket-address ports are plain digits: no sign.
  if (port.empty() || port.front() == '+') return std::unexpected(bad);
  auto p = text::parse_int<std::uint16_t>(port);
  if (!p) return std::unexpected(bad);
  // Both branches have already parsed host successfully, so this second parse has a value.
  return SocketAddress{*parse_ip(host), *p};
}

} // namespace velk_lib::net
