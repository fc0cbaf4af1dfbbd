// Constants of the Shadowsocks AEAD protocol, named as in its public
// description (the AEAD construction and the "ss-subkey" key schedule), and
// the SOCKS5 address types it borrows for target addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk_shadowsocks::protocol {

// Info text of the HKDF-SHA1 step that turns the master key and a salt into
// the session subkey.
inline constexpr std::string_view subkey_info = "ss-subkey";

// Every AEAD method appends a 16-byte tag.
inline constexpr std::size_t tag_size = 16;

// A TCP chunk carries at most this many payload bytes; its length travels
// as two big-endian bytes, sealed on their own.
inline constexpr std::size_t max_chunk_payload = 0x3FFF;
inline constexpr std::size_t length_size = 2;

// Largest salt and nonce of the supported methods (xchacha20 uses 24-byte
// nonces, every other method 12).
inline constexpr std::size_t max_salt_size = 32;
inline constexpr std::size_t max_nonce_size = 24;

// SOCKS5 address types (RFC 1928) used for target addresses.
inline constexpr std::uint8_t atyp_ipv4 = 0x01;
inline constexpr std::uint8_t atyp_domain = 0x03;
inline constexpr std::uint8_t atyp_ipv6 = 0x04;

// A UDP packet never exceeds one IP datagram.
inline constexpr std::size_t max_udp_packet = 65535;

} // namespace velk_shadowsocks::protocol
