/*
 * Converts a Target between its in-memory form and the bytes that precede a payload. Encoding
 * appends to the caller's vector, and `encoded_size` gives the matching length beforehand so that
 * a buffer can be reserved. Decoding reads from the front of a span and reports how many bytes it
 * used, so the caller finds the payload right behind them. Domain names pass through as plain
 * bytes and are not resolved here.
 */
#include "shadowsocks/address.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "shadowsocks/protocol.hpp"

namespace velk_shadowsocks {

std::string Target::to_string() const {
  if (const auto* ip = std::get_if<velk_lib::net::IpAddress>(&host))
    return velk_lib::net::SocketAddress{*ip, port}.to_string();
  return fmt::format("{}:{}", std::get<std::string>(host), port);
}

// The fixed sizes are type byte, address and port: 1 + 4 + 2 = 7 and 1 + 16 + 2 = 19. A domain
// adds a length byte, so "example.com" takes 4 + 11 = 15.
std::size_t encoded_size(const Target& target) {
  if (const auto* ip = std::get_if<velk_lib::net::IpAddress>(&target.host)) return ip->is_v4() ? 7 : 19;
  return 4 + std::get<std::string>(target.host).size();
}

void encode_address(const Target& target, std::vector<std::uint8_t>& out) {
  if (const auto* ip = std::get_if<velk_lib::net::IpAddress>(&target.host)) {
    if (ip->is_v4()) {
      out.push_back(protocol::atyp_ipv4);
      const auto b = ip->to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(protocol::atyp_ipv6);
      const auto b = ip->to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    const auto& name = std::get<std::string>(target.host);
    // The length must fit in one byte. The check comes before the first push_back, so `out` is
    // unchanged when this throws.
    if (name.empty() || name.size() > 255) throw std::invalid_argument("domain name must be 1 to 255 bytes");
    out.push_back(protocol::atyp_domain);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  // High byte first: port 443 (0x01BB) is written as 0x01, 0xBB.
  out.push_back(static_cast<std::uint8_t>(target.port >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
}

std::expected<DecodedAddress, std::string> decode_address(std::span<const std::uint8_t> bytes) {
  const auto truncated = std::unexpected(std::string("address is truncated"));
  if (bytes.empty()) return truncated;
  std::size_t host_end = 0;
  DecodedAddress out;
  switch (bytes[0]) {
    case protocol::atyp_ipv4: {
      // `host_end` is the offset just past the host, where the port starts. Each case checks for
      // two more bytes before it copies, so the port read after the switch stays in bounds.
      host_end = 1 + 4;
      if (bytes.size() < host_end + 2) return truncated;
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(bytes.begin() + 1, 4, b.begin());
      out.target.host = velk_lib::net::IpAddress(boost::asio::ip::address_v4(b));
      break;
    }
    case protocol::atyp_ipv6: {
      host_end = 1 + 16;
      if (bytes.size() < host_end + 2) return truncated;
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(bytes.begin() + 1, 16, b.begin());
      out.target.host = velk_lib::net::IpAddress(boost::asio::ip::address_v6(b));
      break;
    }
    case protocol::atyp_domain: {
      if (bytes.size() < 2) return truncated;
      const std::size_t len = bytes[1];
      host_end = 2 + len;
      if (len == 0) return std::unexpected(std::string("address has an empty domain name"));
      if (bytes.size() < host_end + 2) return truncated;
      out.target.host = std::string(reinterpret_cast<const char*>(bytes.data()) + 2, len);
      break;
    }
    default:
      return std::unexpected(fmt::format("address type {} is unknown", bytes[0]));
  }
  out.target.port = static_cast<std::uint16_t>((bytes[host_end] << 8) | bytes[host_end + 1]);
  // Bytes beyond this point are not an error; they belong to the payload.
  out.size = host_end + 2;
  return out;
}

} // namespace velk_shadowsocks
