// The AEAD framing of Shadowsocks, over bytes only (no sockets).
//
// TCP, per direction:  [salt] then chunks of
//   [sealed 2-byte big-endian length][tag][sealed payload (1..0x3FFF)][tag]
// under the session subkey; the nonce starts at zero and counts up once per
// seal, so a chunk uses two nonces. The first chunk a client sends starts
// with the target address.
//
// UDP, per packet:     [salt][sealed (address + payload)][tag]
// with a fresh salt for every packet and the all-zero nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shadowsocks/crypto.hpp"

namespace velk_shadowsocks {

// Sealing side of one TCP direction. The salt is chosen at construction and
// goes out in front of the first chunk.
class TcpSealer {
public:
  TcpSealer(Method method, std::span<const std::uint8_t> master_key);
  // For tests: a fixed salt.
  TcpSealer(Method method, std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> salt);

  // Appends the salt (the first time) and as many chunks as `data` needs.
  // Empty data appends only a pending salt.
  void seal(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

  // Bytes seal() appends for `n` payload bytes, salt not counted.
  static std::size_t sealed_size(std::size_t n);

private:
  void seal_one(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out);

  std::vector<std::uint8_t> salt_;
  bool salt_sent_ = false;
  AeadCipher cipher_;
  Nonce nonce_;
};

// Opening side of one TCP direction. Bytes arrive in any split; plaintext
// comes out as soon as a whole chunk has been verified.
class TcpOpener {
public:
  TcpOpener(Method method, std::span<const std::uint8_t> master_key);

  // Appends what became readable to `out`. Errors are final:
  // "invalid tag (wrong password or corrupted stream)", "invalid chunk length {}".
  std::expected<void, std::string> feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  // Whether the stream ended on a chunk boundary (an end anywhere else means
  // the peer was cut off).
  bool at_boundary() const { return pending_.empty() && want_ != Want::payload; }

  // Bytes still needed before the next output: a reader sizes its buffer by it.
  std::size_t bytes_wanted() const;

  // Frees the buffer of a partial chunk when none is pending.
  void release_buffers() {
    if (pending_.empty()) std::vector<std::uint8_t>().swap(pending_);
  }

private:
  enum class Want { salt, length, payload };

  // Bytes of the piece awaited now (salt, sealed length or sealed payload).
  std::size_t piece_size() const;
  // Opens one whole piece; an error is final.
  std::expected<void, std::string> open_piece(std::span<const std::uint8_t> piece,
                                              std::vector<std::uint8_t>& out);

  Method method_;
  SecretBytes master_key_;
  std::optional<AeadCipher> cipher_;
  Nonce nonce_;
  Want want_ = Want::salt;
  std::size_t payload_size_ = 0;
  std::vector<std::uint8_t> pending_;
  bool failed_ = false;
};

// One UDP packet to or from the server: salt + sealed (address + payload).
std::vector<std::uint8_t> seal_udp_packet(Method method, std::span<const std::uint8_t> master_key,
                                          std::span<const std::uint8_t> plain);
// "packet too short", "invalid tag (wrong password or corrupted packet)".
std::expected<std::vector<std::uint8_t>, std::string> open_udp_packet(
    Method method, std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> packet);

} // namespace velk_shadowsocks
