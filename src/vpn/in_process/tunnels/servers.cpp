/*
 * Reads port texts and turns a server's host into IP addresses, asking the system resolver only
 * when the host is not already an address.
 */
#include "vpn/in_process/tunnels/servers.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "util/text.hpp"

namespace velk_lib::vpn::in_process::servers {

namespace asio = boost::asio;

std::optional<std::uint16_t> port_number(std::string_view text) {
  auto parsed = text::parse_int<std::uint16_t>(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::expected<std::vector<net::IpAddress>, std::string> look_up(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
  addrinfo* answer = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
  // getaddrinfo() hands out a list only on success, so this return has nothing to free.
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<net::IpAddress> out;
  for (const addrinfo* a = answer; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(in6->sin6_addr.s6_addr, 16, bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(answer);
  return out;
}

std::vector<net::IpAddress> addresses_of(const std::string& host, std::uint16_t port) {
  if (auto literal = net::parse_ip(host)) return {*literal};
  // A failed look-up becomes an empty list, so a caller that needs the resolver's error text must
  // call look_up() itself.
  return look_up(host, port).value_or(std::vector<net::IpAddress>{});
}

} // namespace velk_lib::vpn::in_process::servers
