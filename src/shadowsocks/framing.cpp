/*
 * Turns plaintext into the encrypted stream or packets exchanged with the server, and back. A
 * sealer and the opener at the other end stay in step only because both derive the subkey from the
 * same salt and advance their nonce after the same operations. The opener is a small state
 * machine: the salt creates its cipher, then lengths and payloads alternate, each length fixing
 * the size of the next piece. UDP packets share no state: each one brings its own salt and
 * therefore its own subkey.
 */
#include "shadowsocks/framing.hpp"

#include <cstring>

#include <fmt/format.h>

namespace velk_shadowsocks {

using protocol::length_size;
using protocol::max_chunk_payload;
using protocol::tag_size;

namespace {

constexpr std::string_view bad_tag_text = "invalid tag (wrong password or corrupted stream)";

std::vector<std::uint8_t> fresh_salt(Method method) {
  std::vector<std::uint8_t> salt(salt_size(method));
  random_bytes(salt);
  return salt;
}

// The subkey lives only for this call: SecretBytes wipes it on return, after the cipher has been
// built from it.
AeadCipher session_cipher(Method method, std::span<const std::uint8_t> master_key,
                          std::span<const std::uint8_t> salt) {
  const SecretBytes subkey = derive_subkey(master_key, salt);
  return AeadCipher(method, subkey.span());
}

} // namespace

// The temporary salt lives until the delegated constructor has finished, long enough for it to be
// copied into salt_ and used for the subkey.
TcpSealer::TcpSealer(Method method, std::span<const std::uint8_t> master_key)
    : TcpSealer(method, master_key, fresh_salt(method)) {}

TcpSealer::TcpSealer(Method method, std::span<const std::uint8_t> master_key,
                     std::span<const std::uint8_t> salt)
    : salt_(salt.begin(), salt.end()),
      cipher_(session_cipher(method, master_key, salt)),
      nonce_(nonce_size(method)) {}

std::size_t TcpSealer::sealed_size(std::size_t n) {
  // Rounds up to whole chunks, each adding 34 bytes. For n = 20000 that is 36382 / 16383 = 2
  // chunks, so 20068 bytes; n = 0 gives no chunk and 0 bytes.
  const std::size_t chunks = (n + max_chunk_payload - 1) / max_chunk_payload;
  return n + chunks * (length_size + 2 * tag_size);
}

void TcpSealer::seal(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  if (!salt_sent_) {
    out.insert(out.end(), salt_.begin(), salt_.end());
    salt_sent_ = true;
  }
  out.reserve(out.size() + sealed_size(data.size()));
  // 20000 bytes become chunks of 16383 and 3617. Empty data never enters the loop, so no
  // zero-length chunk is produced, which the opener would refuse.
  for (std::size_t at = 0; at < data.size(); at += max_chunk_payload)
    seal_one(data.data() + at, std::min(max_chunk_payload, data.size() - at), out);
}

void TcpSealer::seal_one(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + length_size + tag_size + n + tag_size);
  // Taken only after the resize, which may move the buffer. For the same reason `data` must not
  // point into `out`.
  std::uint8_t* p = out.data() + start;
  const std::uint8_t length[length_size] = {static_cast<std::uint8_t>(n >> 8),
                                            static_cast<std::uint8_t>(n & 0xFF)};
  // Length first, payload second, with a step of the nonce after each: the opener counts in the
  // same order, and a nonce must never repeat under one key.
  cipher_.seal(nonce_.bytes(), {length, length_size}, p);
  nonce_.increment();
  cipher_.seal(nonce_.bytes(), {data, n}, p + length_size + tag_size);
  nonce_.increment();
}

// The master key is copied because the subkey can't be derived until the peer's salt arrives in
// feed(); until then cipher_ stays empty.
TcpOpener::TcpOpener(Method method, std::span<const std::uint8_t> master_key)
    : method_(method), master_key_(master_key.size()), nonce_(nonce_size(method)) {
  std::memcpy(master_key_.data(), master_key.data(), master_key.size());
}

std::size_t TcpOpener::piece_size() const {
  switch (want_) {
    case Want::salt:
      return salt_size(method_);
    case Want::length:
      return length_size + tag_size;
    case Want::payload:
      return payload_size_ + tag_size;
  }
  return 0;
}

std::size_t TcpOpener::bytes_wanted() const {
  const std::size_t whole = piece_size();
  // With 5 of the 18 bytes of a sealed length pending, the answer is 13. The comparison keeps the
  // unsigned subtraction from wrapping.
  return whole > pending_.size() ? whole - pending_.size() : 0;
}

std::expected<void, std::string> TcpOpener::feed(std::span<const std::uint8_t> in,
                                                 std::vector<std::uint8_t>& out) {
  // After a failure the nonce and the piece boundaries no longer match the stream, so later input
  // is refused unread.
  if (failed_) return std::unexpected(std::string(bad_tag_text));
  // Whole pieces are opened where they lie in `in`; only a piece cut off at
  // either end of `in` is gathered in pending_, so bulk data is not copied
  // once more before it is opened.
  while (!in.empty()) {
    const std::size_t whole = piece_size();
    std::span<const std::uint8_t> piece;
    if (pending_.empty() && in.size() >= whole) {
      piece = in.first(whole);
      in = in.subspan(whole);
    } else {
      // Takes no more than completes the piece: with 10 of 18 bytes pending and 50 arriving, 8 are
      // taken and 42 stay for the next round.
      const std::size_t take = std::min(whole - pending_.size(), in.size());
      pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
      in = in.subspan(take);
      // Still short means `in` is used up; the partial piece waits in pending_ for the next call.
      if (pending_.size() < whole) break;
      piece = pending_;
    }
    auto opened = open_piece(piece, out);
    // Cleared only after opening, since `piece` may be a view of pending_. On an error, chunks
    // verified earlier in this call remain in `out`.
    pending_.clear();
    if (!opened) {
      failed_ = true;
      return opened;
    }
  }
  return {};
}

std::expected<void, std::string> TcpOpener::open_piece(std::span<const std::uint8_t> piece,
                                                       std::vector<std::uint8_t>& out) {
  switch (want_) {
    case Want::salt:
      // Any salt is accepted, as it carries no tag. A wrong password therefore shows only when the
      // first length is opened.
      cipher_.emplace(session_cipher(method_, master_key_.span(), piece));
      want_ = Want::length;
      return {};
    case Want::length: {
      std::uint8_t length[length_size];
      if (!cipher_->open(nonce_.bytes(), piece, length)) return std::unexpected(std::string(bad_tag_text));
      nonce_.increment();
      // Big-endian: bytes 0x01 0x2C give 300, so the next piece is 316 bytes with its tag. The
      // limit below keeps a payload piece to at most 16399 bytes.
      payload_size_ = static_cast<std::size_t>(length[0] << 8 | length[1]);
      if (payload_size_ == 0 || payload_size_ > max_chunk_payload)
        return std::unexpected(fmt::format("invalid chunk length {}", payload_size_));
      want_ = Want::payload;
      return {};
    }
    case Want::payload: {
      const std::size_t start = out.size();
      out.resize(start + payload_size_);
      if (!cipher_->open(nonce_.bytes(), piece, out.data() + start)) {
        // Takes back the space added for this chunk, so the caller never sees bytes whose tag did
        // not verify.
        out.resize(start);
        return std::unexpected(std::string(bad_tag_text));
      }
      nonce_.increment();
      want_ = Want::length;
      return {};
    }
  }
  return {};
}

std::vector<std::uint8_t> seal_udp_packet(Method method, std::span<const std::uint8_t> master_key,
                                          std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> packet = fresh_salt(method);
  // The packet holds nothing but the salt at this point, so the whole vector serves as salt; the
  // cipher must be made before the resize.
  AeadCipher cipher = session_cipher(method, master_key, packet);
  const std::size_t start = packet.size();
  packet.resize(start + plain.size() + tag_size);
  // Starting from zero every time is sound only because the fresh salt gives each packet a
  // different subkey.
  const Nonce zero(nonce_size(method));
  cipher.seal(zero.bytes(), plain, packet.data() + start);
  return packet;
}

std::expected<std::vector<std::uint8_t>, std::string> open_udp_packet(
    Method method, std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> packet) {
  const std::size_t salt_len = salt_size(method);
  // Also keeps the subtraction below from wrapping. With a 32-byte salt the shortest packet is 48
  // bytes, which opens to an empty plaintext.
  if (packet.size() < salt_len + tag_size) return std::unexpected(std::string("packet too short"));
  AeadCipher cipher = session_cipher(method, master_key, packet.first(salt_len));
  std::vector<std::uint8_t> plain(packet.size() - salt_len - tag_size);
  const Nonce zero(nonce_size(method));
  if (!cipher.open(zero.bytes(), packet.subspan(salt_len), plain.data()))
    return std::unexpected(std::string("invalid tag (wrong password or corrupted packet)"));
  return plain;
}

} // namespace velk_shadowsocks
