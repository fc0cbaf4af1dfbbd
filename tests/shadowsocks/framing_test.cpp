/*
 * Checks the TCP stream format, the UDP packet format and the target address encoding, both
 * against hand-computed layouts and by round trip. TcpSealer puts the salt in front of its first
 * output and appends sealed chunks. TcpOpener takes the stream in pieces of whatever size, derives
 * the subkey once the salt is in, and appends plaintext chunk by chunk. Both sides count one nonce
 * per sealed piece, so a stream must be fed in order and from its start. UDP packets stand alone,
 * each with its own salt.
 */
#include <gtest/gtest.h>

#include "hex.hpp"
#include "shadowsocks/address.hpp"
#include "shadowsocks/framing.hpp"

using namespace velk_shadowsocks;

namespace {

// Between them these cover key and salt sizes of 16 and 32 bytes and nonces of 12 and 24.
const Method all_methods[] = {Method::aes_128_gcm, Method::aes_256_gcm, Method::chacha20_ietf_poly1305,
                              Method::xchacha20_ietf_poly1305};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The values repeat after 256 bytes, while a full chunk has 16383. The second chunk therefore
  // starts with 232 where the first starts with 7, and swapped chunks would be noticed.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

} // namespace

// The wire form, opened step by step with the key schedule itself: salt,
// then length and payload sealed under nonces 0 and 1, 2 and 3, ...
TEST(ShadowsocksFraming, TcpWireLayout) {
  for (const Method method : all_methods) {
    SCOPED_TRACE(std::string(method_name(method)));
    const auto master = derive_master_key("secret", key_size(method));
    std::vector<std::uint8_t> salt(salt_size(method), 0xA5);
    TcpSealer sealer(method, master.span(), salt);
    const auto data = pattern(protocol::max_chunk_payload + 100); // two chunks
    std::vector<std::uint8_t> wire;
    sealer.seal(data, wire);
    // Each chunk adds a 2-byte length and two 16-byte tags. With a 32-byte salt: 32 + 2 * 34 +
    // 16483 = 16583.
    ASSERT_EQ(wire.size(), salt.size() + 2 * (2 + 16 + 16) + data.size());
    ASSERT_TRUE(std::equal(salt.begin(), salt.end(), wire.begin()));
    // sealed_size counts chunks only; a caller has to add the salt for the first output.
    EXPECT_EQ(TcpSealer::sealed_size(data.size()), wire.size() - salt.size());

    AeadCipher cipher(method, derive_subkey(master.span(), salt).span());
    Nonce nonce(nonce_size(method));
    std::size_t at = salt.size();
    for (const std::size_t expect : {protocol::max_chunk_payload, std::size_t{100}}) {
      std::uint8_t len[2];
      ASSERT_TRUE(cipher.open(nonce.bytes(), std::span(wire).subspan(at, 18), len));
      nonce.increment();
      // The length is big-endian and counts the payload without its tag: 3f ff is 16383.
      EXPECT_EQ(std::size_t(len[0] << 8 | len[1]), expect);
      at += 18;
      std::vector<std::uint8_t> payload(expect);
      ASSERT_TRUE(cipher.open(nonce.bytes(), std::span(wire).subspan(at, expect + 16), payload.data()));
      nonce.increment();
      at += expect + 16;
    }
    EXPECT_EQ(at, wire.size());

    // A second seal continues the nonce and sends no second salt.
    std::vector<std::uint8_t> more;
    sealer.seal(pattern(5), more);
    // 39 bytes. A repeated salt would add its own 16 or 32.
    EXPECT_EQ(more.size(), 2 + 16 + 5 + 16u);
  }
}

TEST(ShadowsocksFraming, TcpOpensAnySplitOfTheStream) {
  for (const Method method : all_methods) {
    SCOPED_TRACE(std::string(method_name(method)));
    const auto master = derive_master_key("secret", key_size(method));
    TcpSealer sealer(method, master.span());
    const auto data = pattern(40000);
    std::vector<std::uint8_t> wire;
    // Both calls append to wire. The first makes a chunk of 10 bytes; the other 39990 are split
    // into 16383, 16383 and 7224, so small and full chunks follow each other.
    sealer.seal(std::span(data).first(10), wire);
    sealer.seal(std::span(data).subspan(10), wire);

    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{18}, std::size_t{1000}, wire.size()}) {
      SCOPED_TRACE(piece);
      TcpOpener opener(method, master.span());
      std::vector<std::uint8_t> out;
      for (std::size_t at = 0; at < wire.size(); at += piece) {
        // The last piece may be shorter than the rest. Plaintext gathers in out across calls,
        // because feed appends.
        auto fed = opener.feed(std::span(wire).subspan(at, std::min(piece, wire.size() - at)), out);
        ASSERT_TRUE(fed) << fed.error();
        if (at + piece < wire.size()) {
          // A reader that sizes its next read by this value must not be told zero while the stream
          // goes on.
          EXPECT_GT(opener.bytes_wanted(), 0u);
        }
      }
      EXPECT_EQ(out, data);
      EXPECT_TRUE(opener.at_boundary());
    }
  }
}

// Reads end anywhere: exactly on the border between salt, sealed length and
// sealed payload, or one byte before or after it. Each chunk comes out as
// soon as its last byte is in, and not before.
TEST(ShadowsocksFraming, TcpOpensStreamsCutAtPieceBorders) {
  for (const Method method : all_methods) {
    SCOPED_TRACE(std::string(method_name(method)));
    const auto master = derive_master_key("secret", key_size(method));
    TcpSealer sealer(method, master.span());
    const auto data = pattern(2 * protocol::max_chunk_payload + 5); // two full chunks and a short one
    std::vector<std::uint8_t> wire;
    sealer.seal(data, wire);

    // Borders, each with the plaintext complete once the stream reaches it.
    std::vector<std::pair<std::size_t, std::size_t>> borders{{salt_size(method), 0}};
    // A sealed length completes no plaintext, so its border keeps the count from before the chunk;
    // the payload border adds n. With a 32-byte salt the list starts 32/0, 50/0, 16449/16383.
    for (std::size_t at = 0; at < data.size(); at += protocol::max_chunk_payload) {
      const std::size_t n = std::min(protocol::max_chunk_payload, data.size() - at);
      borders.emplace_back(borders.back().first + 2 + 16, at);
      borders.emplace_back(borders.back().first + n + 16, at + n);
    }
    ASSERT_EQ(borders.back().first, wire.size());

    for (const auto& [border, _] : borders) {
      // The last border is the end of the stream, so one byte further is capped there.
      for (const std::size_t cut : {border - 1, border, std::min(border + 1, wire.size())}) {
        SCOPED_TRACE(cut);
        std::size_t complete = 0;
        // Borders ascend, so the last one at or before the cut decides. A cut one byte short of a
        // payload's end still expects the chunk to be withheld.
        for (const auto& [b, plain] : borders)
          if (b <= cut) complete = plain;
        TcpOpener opener(method, master.span());
        std::vector<std::uint8_t> out;
        auto fed = opener.feed(std::span(wire).first(cut), out);
        ASSERT_TRUE(fed) << fed.error();
        EXPECT_EQ(out.size(), complete);
        // The rest may be empty, when the cut is at the end of the stream, and feeding nothing
        // must still succeed.
        fed = opener.feed(std::span(wire).subspan(cut), out);
        ASSERT_TRUE(fed) << fed.error();
        EXPECT_EQ(out, data);
        EXPECT_TRUE(opener.at_boundary());
        // After a whole chunk the opener waits for the next sealed length and its tag, since the
        // format has no end mark.
        EXPECT_EQ(opener.bytes_wanted(), 2 + 16u);
      }
    }
  }
}

TEST(ShadowsocksFraming, TcpRefusesBadStreams) {
  const Method method = Method::chacha20_ietf_poly1305;
  const auto master = derive_master_key("secret", key_size(method));
  TcpSealer sealer(method, master.span());
  std::vector<std::uint8_t> wire;
  sealer.seal(pattern(100), wire);
  const std::size_t salt = salt_size(method);

  struct Row {
    const char* name;
    std::size_t flip; // byte to corrupt
  };
  // The offsets follow the layout: 18 bytes of sealed length and tag after the salt, then the
  // payload. A changed salt gives no error of its own; it leads to another subkey, so the first
  // tag fails with the same message.
  const Row rows[] = {
      {"salt", 0},
      {"sealed length", salt + 1},
      {"length tag", salt + 17},
      {"payload", salt + 18 + 3},
      {"payload tag", wire.size() - 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bad = wire;
    bad[row.flip] ^= 0x01;
    TcpOpener opener(method, master.span());
    std::vector<std::uint8_t> out;
    auto fed = opener.feed(bad, out);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error(), "invalid tag (wrong password or corrupted stream)");
    // Holds for the payload rows as well: nothing is handed out before its tag has been checked.
    EXPECT_TRUE(out.empty());
    // One byte would normally just be buffered and accepted, so the refusal shows that the opener
    // remembers its failure.
    EXPECT_FALSE(opener.feed(std::span(wire).first(1), out)); // the failure is final
  }

  TcpOpener wrong(method, derive_master_key("other", key_size(method)).span());
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(wrong.feed(wire, out));

  // A stream cut inside a chunk is not at a boundary.
  TcpOpener cut(method, master.span());
  // Missing bytes are no error to feed, as more may follow. At the end of a connection at_boundary
  // is what tells a complete stream from a cut one.
  ASSERT_TRUE(cut.feed(std::span(wire).first(wire.size() - 5), out));
  EXPECT_FALSE(cut.at_boundary());
}

TEST(ShadowsocksFraming, TcpRefusesOversizedChunkLengths) {
  const Method method = Method::aes_256_gcm;
  const auto master = derive_master_key("secret", key_size(method));
  std::vector<std::uint8_t> salt(salt_size(method), 1);
  // A peer holding the key seals a length above 0x3FFF.
  AeadCipher cipher(method, derive_subkey(master.span(), salt).span());
  Nonce nonce(nonce_size(method));
  std::vector<std::uint8_t> wire = salt;
  // 0x4000 is 16384, one above the limit. It is sealed correctly under nonce 0, so the tag passes
  // and just the range check can refuse it.
  const std::uint8_t len[2] = {0x40, 0x00};
  // Room for the length and its tag, needed before seal writes through the pointer. No payload
  // follows: the refusal must not wait for one.
  wire.resize(salt.size() + 18);
  cipher.seal(nonce.bytes(), len, wire.data() + salt.size());
  TcpOpener opener(method, master.span());
  std::vector<std::uint8_t> out;
  auto fed = opener.feed(wire, out);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "invalid chunk length 16384");
}

TEST(ShadowsocksFraming, UdpPacketsRoundTripWithFreshSalts) {
  for (const Method method : all_methods) {
    SCOPED_TRACE(std::string(method_name(method)));
    const auto master = derive_master_key("secret", key_size(method));
    const auto plain = pattern(1200);
    const auto a = seal_udp_packet(method, master.span(), plain);
    const auto b = seal_udp_packet(method, master.span(), plain);
    EXPECT_EQ(a.size(), salt_size(method) + plain.size() + 16);
    // The same key and text give different packets because each call draws a new salt.
    EXPECT_NE(a, b);
    auto opened = open_udp_packet(method, master.span(), a);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);

    auto bad = a;
    // The middle byte lies inside the sealed payload for both salt sizes.
    bad[bad.size() / 2] ^= 4;
    EXPECT_FALSE(open_udp_packet(method, master.span(), bad));
    EXPECT_FALSE(open_udp_packet(method, derive_master_key("x", key_size(method)).span(), a));
    // One byte less than salt and tag together, the smallest packet possible, so this is reported
    // by size and not as a bad tag.
    auto short_packet = open_udp_packet(method, master.span(), std::span(a).first(salt_size(method) + 15));
    ASSERT_FALSE(short_packet);
    EXPECT_EQ(short_packet.error(), "packet too short");
  }
}

TEST(ShadowsocksAddress, EncodesAndDecodesEveryType) {
  struct Row {
    Target target;
    const char* wire;
  };
  // A type byte, the address, then the port in big-endian order: 443 is 01bb. A domain carries a
  // length byte first, 0b for the 11 characters of example.org.
  const Row rows[] = {
      {Target::ip(boost::asio::ip::make_address("10.77.3.1"), 80), "010a4d03010050"},
      {Target::ip(boost::asio::ip::make_address("fd77:3::1"), 7),
       "04fd770003000000000000000000000001"
       "0007"},
      {Target::domain("example.org", 443), "030b6578616d706c652e6f726701bb"},
  };
  for (const auto& row : rows) {
    std::vector<std::uint8_t> out;
    encode_address(row.target, out);
    EXPECT_EQ(velk_test::hex(out), row.wire);
    EXPECT_EQ(encoded_size(row.target), out.size());
    out.push_back(0xEE); // payload after the address
    auto back = decode_address(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->target, row.target);
    // The decoder stops at the end of the address and reports its size, 7 for the IPv4 row, which
    // is where the payload begins.
    EXPECT_EQ(back->size, out.size() - 1);
  }
}

TEST(ShadowsocksAddress, RefusesMalformedAddresses) {
  struct Row {
    const char* wire;
    const char* error;
  };
  // The second row has a full IPv4 address but no port, and the fourth announces five characters
  // and brings three. "030000" is also short of a port byte, so the empty name must be noticed
  // before the length is checked. Type 5 is followed by enough bytes for an IPv4 target, leaving
  // the type as the fault.
  const Row rows[] = {
      {"", "address is truncated"},
      {"010a4d0301", "address is truncated"},
      {"04fd77", "address is truncated"},
      {"0305616263", "address is truncated"},
      {"030000", "address has an empty domain name"},
      {"05000000000000", "address type 5 is unknown"},
  };
  for (const auto& row : rows) {
    auto r = decode_address(velk_test::unhex(row.wire));
    ASSERT_FALSE(r) << row.wire;
    EXPECT_EQ(r.error(), row.error) << row.wire;
  }
}
