// Target addresses in the SOCKS5 form that Shadowsocks puts before the
// payload: type byte, IPv4 (4 bytes) / domain (length byte + name) / IPv6
// (16 bytes), then the port in two big-endian bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/net_addr.hpp"

namespace velk_shadowsocks {

struct Target {
  std::variant<velk_lib::net::IpAddress, std::string> host; // an address or a domain name
  std::uint16_t port = 0;

  static Target ip(const velk_lib::net::IpAddress& ip, std::uint16_t port) { return {ip, port}; }
  static Target domain(std::string name, std::uint16_t port) { return {std::move(name), port}; }

  std::string to_string() const;
  bool operator==(const Target&) const = default;
};

// Appends the encoded address; a domain must be 1 to 255 bytes (throws
// std::invalid_argument otherwise, since callers check names first).
void encode_address(const Target& target, std::vector<std::uint8_t>& out);
std::size_t encoded_size(const Target& target);

struct DecodedAddress {
  Target target;
  std::size_t size = 0; // bytes the address took
};

// Reads an address at the start of `bytes`: "address type {} is unknown",
// "address is truncated".
std::expected<DecodedAddress, std::string> decode_address(std::span<const std::uint8_t> bytes);

} // namespace velk_shadowsocks
