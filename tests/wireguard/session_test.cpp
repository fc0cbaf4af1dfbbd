// Sessions against each other in memory: a known-answer handshake, both
// roles, failures of every kind, the packet queue, key rotation, cookies and
// the timers as seen through update_timers, all on a fake clock; and batches
// of packets sealed and opened across worker threads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "test_env.hpp"
#include "util/workers.hpp"
#include "wireguard/session.hpp"

namespace velk_wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::hex;
using test::unhex;

// Builds a key from consecutive bytes, so key_of(1) is 1, 2, ... 32. Fixed keys make the
// handshakes reproducible, and tests can name a peer by its first byte alone.
Key key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return Key(std::span<const std::uint8_t, 32>(bytes));
}

// Sets just the version, header length and big-endian total length; 1420, for example, is stored
// as 0x05, 0x8c. The receiver needs that length to cut off padding. The remaining bytes, including
// the checksum field, hold the fill value, and len must be at least 4.
std::vector<std::uint8_t> ipv4_packet(std::size_t len, std::uint8_t fill = 0x5a) {
  std::vector<std::uint8_t> p(len, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  return p;
}

// Unlike IPv4, the length field here leaves out the 40-byte header, so a payload of 60 makes a
// packet of 100 bytes.
std::vector<std::uint8_t> ipv6_packet(std::size_t payload) {
  std::vector<std::uint8_t> p(40 + payload, 0x33);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

// A result's packet is a view of the output buffer it was written to. Copy it with this before the
// same peer's buffer is used again, or the next call overwrites it.
std::vector<std::uint8_t> bytes_of(const Result& r) { return {r.packet.begin(), r.packet.end()}; }

// A session with one output buffer of its own. Calls that pass out() share that buffer, so the
// latest result replaces the one before it.
struct Peer {
  std::unique_ptr<Session> session;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(2048);

  Session* operator->() { return session.get(); }
  std::span<std::uint8_t> out() { return buffer; }
};

// The fields own and peer are seeds for key_of, not keys. A test gives a peer the wrong identity
// by naming a seed that the other side does not use. An mtu of 0 sets no limit on padding.
struct PeerOptions {
  std::uint8_t own;
  std::uint8_t peer;
  std::optional<Key> psk;
  std::optional<std::uint16_t> keepalive;
  std::uint32_t index;
  std::size_t mtu = 0;
};

class SessionTest : public ::testing::Test {
protected:
  // Both peers of a test share this world, so advancing its clock ages the two sessions together.
  std::shared_ptr<test::FakeWorld> world = std::make_shared<test::FakeWorld>();

  Peer make(const PeerOptions& o) {
    SessionConfig config;
    config.private_key = key_of(o.own);
    // The configuration wants the other side's public key, so it is derived here from the private
    // key that the seed stands for.
    config.peer_public_key = public_key_of(key_of(o.peer));
    config.preshared_key = o.psk;
    config.persistent_keepalive = o.keepalive;
    config.index = o.index;
    config.mtu = o.mtu;
    return Peer{std::make_unique<Session>(config, test::environment_of(world))};
  }
  // The seeds mirror those of bob(): 1 here is the peer there, and 33 the other way round. The two
  // fit together only if both get the same preshared key.
  Peer alice(std::optional<Key> psk = std::nullopt, std::optional<std::uint16_t> keepalive = std::nullopt) {
    return make({1, 33, psk, keepalive, 0xa11ce});
  }
  Peer bob(std::optional<Key> psk = std::nullopt) { return make({33, 1, psk, std::nullopt, 0xb0b}); }

  // Runs a whole handshake started by `from`; returns false on any surprise.
  void handshake(Peer& from, Peer& to) {
    // Four messages pass in turn: initiation, response, the initiator's empty confirming packet,
    // and its acceptance. The assertions return only from this function, so a test that cannot go
    // on afterwards checks HasFatalFailure().
    auto init = from->format_handshake_initiation(from.out(), true);
    ASSERT_EQ(init.action, Action::write_to_network);
    auto initiation = bytes_of(init);
    auto resp = to->decapsulate(initiation, to.out());
    ASSERT_EQ(resp.action, Action::write_to_network) << error_name(resp.error);
    auto response = bytes_of(resp);
    // The response gives the initiator its keys at once. The responder switches to the new keys
    // only when this confirming packet arrives.
    auto confirm = from->decapsulate(response, from.out());
    ASSERT_EQ(confirm.action, Action::write_to_network) << error_name(confirm.error);
    auto keepalive = bytes_of(confirm);
    auto last = to->decapsulate(keepalive, to.out());
    // An empty packet has nothing for the tunnel, hence done. This expects that the initiator has
    // no packets waiting, since a waiting packet would be sent as the confirmation instead.
    ASSERT_EQ(last.action, Action::done) << error_name(last.error);
  }

  // One packet from one peer to the other; returns what the receiver made of it.
  Result carry(Peer& from, Peer& to, const std::vector<std::uint8_t>& packet) {
    // A session must exist already: without one, encapsulate would queue the packet and return an
    // initiation, which also counts as write_to_network. The returned packet lies in the
    // receiver's buffer and is good until that buffer is used again.
    auto sealed = from->encapsulate(packet, from.out());
    EXPECT_EQ(sealed.action, Action::write_to_network);
    auto datagram = bytes_of(sealed);
    return to->decapsulate(datagram, to.out());
  }

  struct Output {
    Action action;
    Error error;
    std::vector<std::uint8_t> packet;
  };

  // Ticks update_timers every 250 ms for `span`, collecting what comes out.
  std::vector<Output> tick(Peer& p, std::chrono::nanoseconds span) {
    std::vector<Output> out;
    // The clock moves before each call, so the first one sees 250 ms and the last one the whole
    // span. A timer due exactly at the end is therefore still seen. A span of 60 s makes 240
    // calls.
    for (auto t = std::chrono::nanoseconds(0); t < span; t += milliseconds(250)) {
      world->advance(milliseconds(250));
      auto r = p->update_timers(p.out());
      if (r.action != Action::done) out.push_back({r.action, r.error, bytes_of(r)});
    }
    return out;
  }
};

TEST_F(SessionTest, KnownAnswerHandshake) {
  // Expected bytes come from an independent script of the handshake over
  // other libraries, with the same fixed keys, ephemerals and time.
  const Key psk = Key(std::span<const std::uint8_t, 32>(std::vector<std::uint8_t>(32, 0xa5).data(), 32));
  // The session index goes on the wire shifted up by eight bits and in little-endian order:
  // 0x112233 becomes 0x11223300, seen below as the bytes 00 33 22 11.
  auto a = make({1, 33, psk, std::nullopt, 0x112233});
  auto b = make({33, 1, psk, std::nullopt, 0x445566});
  // The scripted bytes stand in for the random ephemeral key, without which the messages would
  // differ on each run.
  world->scripted.push_back(unhex("4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60"));
  auto init = a->format_handshake_initiation(a.out());
  ASSERT_EQ(init.action, Action::write_to_network);
  EXPECT_EQ(
      hex(init.packet),
      "010000000033221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242d151ca97ab"
      "90159a98b67e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa46f9cb122139f8937618"
      "a9"
      "ec8050122050a82d7337ba2da879fd2099a6369e88076433e5898db17000000000000000000000000000000000");

  // The script is replaced so that the responder draws its own ephemeral and cannot pick up
  // anything left from the initiator's.
  world->scripted.clear();
  world->scripted.push_back(unhex("6162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80"));
  auto initiation = bytes_of(init);
  auto resp = b->decapsulate(initiation, b.out());
  ASSERT_EQ(resp.action, Action::write_to_network) << error_name(resp.error);
  EXPECT_EQ(
      hex(resp.packet),
      "020000000066554400332211244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49729888bf6571ac"
      "2c4cedf138db5eff6185bebd613fea123c419ecd52a7cecab100000000000000000000000000000000");

  auto response = bytes_of(resp);
  auto confirm = a->decapsulate(response, a.out());
  ASSERT_EQ(confirm.action, Action::write_to_network);
  // Type, receiver index 0x44556600, counter 0 and then just a 16-byte tag: an empty transport
  // packet of 32 bytes.
  EXPECT_EQ(hex(confirm.packet), "04000000006655440000000000000000ea993cc67c5dc3f69b752d34b8d48ec6");
  EXPECT_EQ(a->time_since_last_handshake(), std::chrono::nanoseconds(0));
  EXPECT_FALSE(b->time_since_last_handshake()); // not confirmed yet

  auto keepalive = bytes_of(confirm);
  EXPECT_EQ(b->decapsulate(keepalive, b.out()).action, Action::done);
  EXPECT_TRUE(b->time_since_last_handshake());
}

TEST_F(SessionTest, HandshakeEitherWayCarriesDataBothWays) {
  const Key psk = key_of(200);
  struct Case {
    bool alice_starts;
    bool with_psk;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "alice starts " << c.alice_starts << ", psk " << c.with_psk);
    // New peers for each case, so that no session or timestamp from the case before can help a
    // handshake along.
    auto a = alice(c.with_psk ? std::optional(psk) : std::nullopt);
    auto b = bob(c.with_psk ? std::optional(psk) : std::nullopt);
    if (c.alice_starts)
      handshake(a, b);
    else
      handshake(b, a);
    if (HasFatalFailure()) return;

    // None of these lengths is a multiple of 16, so each packet is padded before sealing: 21
    // becomes 32 and 1420 becomes 1424. Comparing the whole packet shows that the receiver cuts it
    // back to the length in the IP header.
    for (std::size_t len : {20u, 21u, 100u, 1420u}) {
      auto packet = ipv4_packet(len, static_cast<std::uint8_t>(len));
      auto got = carry(a, b, packet);
      ASSERT_EQ(got.action, Action::write_to_tunnel_v4) << error_name(got.error);
      EXPECT_EQ(bytes_of(got), packet);
      got = carry(b, a, packet);
      ASSERT_EQ(got.action, Action::write_to_tunnel_v4) << error_name(got.error);
      EXPECT_EQ(bytes_of(got), packet);
    }
    auto v6 = ipv6_packet(60);
    // The 100 bytes travel as 112. Here the receiver has to add the 40-byte header to the length
    // field to find the end.
    auto got = carry(a, b, v6);
    ASSERT_EQ(got.action, Action::write_to_tunnel_v6);
    EXPECT_EQ(bytes_of(got), v6);
  }
}

TEST_F(SessionTest, EncapsulationPadsToSixteenWithinTheMtuAndTheBuffer) {
  constexpr std::size_t mtu = 1420;
  auto a = make({1, 33, std::nullopt, std::nullopt, 0xa11ce, mtu});
  auto b = bob();
  handshake(a, b);
  // The tunnel hands a buffer of MTU + 64 (more than padding needs): a full
  // packet still leaves as MTU + 32 bytes, never more.
  struct Case {
    // The datagram is the padded packet plus a 16-byte header and a 16-byte tag. 21 pads to 32 and
    // 1400 to 1408. 1410 would pad to 1424 but stops at the MTU of 1420, while 1421 is already
    // above the MTU and pads to 1424. In the last case the buffer has no room to spare, so 1400
    // leaves unpadded.
    std::size_t len, buffer, datagram;
  };
  for (const Case c :
       {Case{21, mtu + 64, 32 + 32}, Case{32, mtu + 64, 32 + 32}, Case{1400, mtu + 64, 1408 + 32},
        Case{1410, mtu + 64, mtu + 32}, Case{mtu, mtu + 64, mtu + 32}, Case{mtu, 2048, mtu + 32},
        Case{1421, mtu + 64, 1424 + 32}, Case{1400, 1400 + 32, 1400 + 32}}) {
    // The vector has exactly the size under test, since the size of the span is what tells
    // encapsulate how much room there is.
    std::vector<std::uint8_t> out(c.buffer);
    auto r = a->encapsulate(ipv4_packet(c.len), out);
    ASSERT_EQ(r.action, Action::write_to_network) << c.len;
    EXPECT_EQ(r.packet.size(), c.datagram) << c.len << " in " << c.buffer;
    EXPECT_EQ(b->decapsulate(bytes_of(r), b.out()).action, Action::write_to_tunnel_v4) << c.len;
  }
  // Without an MTU only the buffer limits the padding.
  auto c = alice();
  auto d = bob();
  handshake(c, d);
  std::vector<std::uint8_t> wide(2048);
  EXPECT_EQ(c->encapsulate(ipv4_packet(1420), wide).packet.size(), 1424u + 32);
  // 1400 bytes need at least 1432 even without padding. With a session in place this is an error,
  // not a reason to queue the packet.
  std::vector<std::uint8_t> small(1000);
  auto r = a->encapsulate(ipv4_packet(1400), small);
  EXPECT_EQ(r.action, Action::error);
  EXPECT_EQ(r.error, Error::DestinationBufferTooSmall);
}

TEST_F(SessionTest, HandshakeFailures) {
  const Key psk = key_of(200);
  {
    SCOPED_TRACE("preshared key only on one side");
    auto a = alice(psk);
    auto b = bob();
    auto init = bytes_of(a->format_handshake_initiation(a.out()));
    // The responder accepts this initiation, because the preshared key does not enter until the
    // response. The mismatch shows when the initiator tries to open that response.
    auto resp = bytes_of(b->decapsulate(init, b.out()));
    auto r = a->decapsulate(resp, a.out());
    EXPECT_EQ(r.action, Action::error);
    EXPECT_EQ(r.error, Error::InvalidAeadTag);
    EXPECT_FALSE(a->has_current_keypair());
  }
  {
    SCOPED_TRACE("initiator holds a wrong public key for the responder");
    // The first MAC is keyed with the responder's public key, so an initiator that holds the wrong
    // one is turned away at that check.
    auto a = make({1, 99, std::nullopt, std::nullopt, 1});
    auto b = bob();
    auto init = bytes_of(a->format_handshake_initiation(a.out()));
    EXPECT_EQ(b->decapsulate(init, b.out()).error, Error::InvalidMac);
  }
  {
    SCOPED_TRACE("responder expects another peer");
    auto a = alice();
    // Bob's own key is the one alice expects, so the MAC passes. The refusal comes after
    // decryption, when the static key inside turns out not to belong to the configured peer.
    auto b = make({33, 77, std::nullopt, std::nullopt, 2});
    auto init = bytes_of(a->format_handshake_initiation(a.out()));
    EXPECT_EQ(b->decapsulate(init, b.out()).error, Error::WrongKey);
  }
  {
    SCOPED_TRACE("replayed and flooding initiations");
    auto a = alice();
    auto b = bob();
    auto first = bytes_of(a->format_handshake_initiation(a.out()));
    ASSERT_EQ(b->decapsulate(first, b.out()).action, Action::write_to_network);
    // A full second rules out the flood limit, so the copy is refused for its timestamp, which is
    // no newer than the one already accepted.
    world->advance(seconds(1));
    EXPECT_EQ(b->decapsulate(first, b.out()).error, Error::InvalidTai64nTimestamp);
    // This one carries a later timestamp and is accepted. It becomes the reference for the third,
    // which is again newer but follows too soon.
    auto second = bytes_of(a->format_handshake_initiation(a.out(), true));
    ASSERT_EQ(b->decapsulate(second, b.out()).action, Action::write_to_network);
    world->wall += seconds(1); // newer timestamp, but only 5 ms later on the monotonic clock
    world->now += milliseconds(5);
    auto third = bytes_of(a->format_handshake_initiation(a.out(), true));
    EXPECT_EQ(b->decapsulate(third, b.out()).error, Error::HandshakeFlood);
  }
  {
    SCOPED_TRACE("a response to another initiation");
    auto a = alice();
    auto b = bob();
    auto init = bytes_of(a->format_handshake_initiation(a.out()));
    auto resp = bytes_of(b->decapsulate(init, b.out()));
    world->advance(seconds(1));
    // The delayed response names the index of the attempt it answers. Once a newer attempt has
    // replaced that one, the index no longer matches.
    a->format_handshake_initiation(a.out(), true); // a new attempt replaces the old one
    EXPECT_EQ(a->decapsulate(resp, a.out()).error, Error::WrongIndex);
  }
}

TEST_F(SessionTest, TransportFailures) {
  auto a = alice();
  auto b = bob();
  // An empty datagram asks for the next queued packet, the same call that drains the queue in
  // PacketsWaitForTheSessionAndLeaveInOrder.
  auto early = bytes_of(b->decapsulate({}, b.out())); // nothing queued: nothing to do
  EXPECT_TRUE(early.empty());
  handshake(a, b);

  auto sealed = bytes_of(a->encapsulate(ipv4_packet(60), a.out()));
  ASSERT_EQ(b->decapsulate(sealed, b.out()).action, Action::write_to_tunnel_v4);
  EXPECT_EQ(b->decapsulate(sealed, b.out()).error, Error::DuplicateCounter);

  auto tampered = bytes_of(a->encapsulate(ipv4_packet(60), a.out()));
  // Byte 40 is past the 16-byte header and inside the ciphertext, so the header still looks right
  // and the tag check has to catch the change.
  tampered[40] ^= 0x80;
  EXPECT_EQ(b->decapsulate(tampered, b.out()).error, Error::InvalidAeadTag);

  auto stray = bytes_of(a->encapsulate(ipv4_packet(60), a.out()));
  // Bytes 4 to 7 hold the receiver index. Changing one points the packet at a session that bob
  // does not have.
  stray[4] ^= 0xff;
  EXPECT_EQ(b->decapsulate(stray, b.out()).error, Error::WrongIndex);

  // Sealed properly, this opens without error and is refused for its contents: the first byte,
  // 0x68, reads as IP version 6, but five bytes are no IPv6 header.
  const std::vector<std::uint8_t> not_ip = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(carry(a, b, not_ip).error, Error::InvalidPacket);
  auto lying = ipv4_packet(60);
  // The sealed packet is 60 bytes padded to 64, so a claimed length of 200 would reach past the
  // end of the decrypted data.
  lying[3] = 200; // claims more bytes than it has
  EXPECT_EQ(carry(a, b, lying).error, Error::InvalidPacket);

  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Bad bad[] = {
      {"too short", {4, 0, 0}},
      {"unknown type", {9, 0, 0, 0, 1, 2, 3, 4}},
      {"reserved bytes set",
       [] {
         // 148 is the right size for an initiation, which leaves the nonzero reserved byte as the
         // reason for refusal.
         auto v = std::vector<std::uint8_t>(148, 0);
         v[0] = 1;
         v[2] = 1;
         return v;
       }()},
      {"initiation of the wrong size",
       [] {
         auto v = std::vector<std::uint8_t>(147, 0);
         v[0] = 1;
         return v;
       }()},
      {"transport shorter than a keepalive",
       [] {
         // The shortest transport packet is a 16-byte header and a 16-byte tag, 32 bytes; this is
         // one less.
         auto v = std::vector<std::uint8_t>(31, 0);
         v[0] = 4;
         return v;
       }()},
  };
  for (const auto& c : bad) {
    auto r = b->decapsulate(c.bytes, b.out());
    EXPECT_EQ(r.action, Action::error) << c.name;
    EXPECT_EQ(r.error, Error::InvalidPacket) << c.name;
  }
  // A forged initiation fails mac1 and leaves the session working.
  std::vector<std::uint8_t> forged(148, 0x11);
  // Type, reserved bytes and length are all correct, so the message gets as far as the MAC check.
  // The packet carried afterwards shows that none of the refused input disturbed the session.
  forged[0] = 1;
  forged[1] = forged[2] = forged[3] = 0;
  EXPECT_EQ(b->decapsulate(forged, b.out()).error, Error::InvalidMac);
  EXPECT_EQ(carry(a, b, ipv4_packet(40)).action, Action::write_to_tunnel_v4);
}

TEST_F(SessionTest, PacketsWaitForTheSessionAndLeaveInOrder) {
  auto a = alice();
  auto b = bob();
  // The fill values 1, 2 and 3 mark the packets, so their order can be checked after they come
  // out.
  auto first = a->encapsulate(ipv4_packet(100, 1), a.out());
  ASSERT_EQ(first.action, Action::write_to_network);
  ASSERT_EQ(first.packet.size(), HANDSHAKE_INITIATION_LEN); // the packet waits, a handshake starts
  auto init = bytes_of(first);
  EXPECT_EQ(a->encapsulate(ipv4_packet(100, 2), a.out()).action, Action::done); // no second initiation
  EXPECT_EQ(a->encapsulate(ipv4_packet(100, 3), a.out()).action, Action::done);
  EXPECT_EQ(a->queued_packets(), 3u);

  auto resp = bytes_of(b->decapsulate(init, b.out()));
  // The response releases the queue: the first waiting packet comes out at
  // once (it also confirms the keys), the rest on empty decapsulations.
  std::vector<std::vector<std::uint8_t>> out;
  // The loop stands for what a caller must do after a datagram: keep calling with empty input
  // until the result is no longer write_to_network. Stopping earlier would leave packets waiting.
  auto r = a->decapsulate(resp, a.out());
  while (r.action == Action::write_to_network) {
    out.push_back(bytes_of(r));
    r = a->decapsulate({}, a.out());
  }
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(a->queued_packets(), 0u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto got = b->decapsulate(out[i], b.out());
    ASSERT_EQ(got.action, Action::write_to_tunnel_v4) << error_name(got.error);
    // Byte 10 belongs to the header checksum, which ipv4_packet leaves at the fill value, so it
    // still holds the packet's mark.
    EXPECT_EQ(got.packet[10], i + 1);
  }
}

TEST_F(SessionTest, QueueKeepsTheNewestWhenFull) {
  auto a = alice();
  // There is no peer to answer and the clock stands still, so each packet joins the queue. The
  // five beyond the limit must show up in the drop counter.
  for (std::size_t i = 0; i < MAX_QUEUED_PACKETS + 5; ++i) a->encapsulate(ipv4_packet(40), a.out());
  EXPECT_EQ(a->queued_packets(), MAX_QUEUED_PACKETS);
  EXPECT_EQ(a->stats().packets_dropped_from_queue, 5u);
}

TEST_F(SessionTest, KeysRotateAfterRekeyTimeAndOldKeysStillDecrypt) {
  auto a = alice();
  auto b = bob();
  handshake(a, b);
  // Old enough for the initiator to want new keys, but short of REJECT_AFTER_TIME, so the present
  // keys still work in both directions.
  world->advance(REKEY_AFTER_TIME + seconds(1));
  // A packet of bob's under the old keys, delivered late.
  auto late = bytes_of(b->encapsulate(ipv4_packet(50, 7), b.out()));

  // Sending under old keys does not itself return an initiation. It records the need, and the next
  // update_timers call returns the message.
  ASSERT_EQ(carry(a, b, ipv4_packet(60)).action, Action::write_to_tunnel_v4); // the initiator wants new keys
  auto rekey = a->update_timers(a.out());
  ASSERT_EQ(rekey.action, Action::write_to_network);
  ASSERT_EQ(rekey.packet.size(), HANDSHAKE_INITIATION_LEN);
  auto init = bytes_of(rekey);
  auto resp = bytes_of(b->decapsulate(init, b.out()));
  auto confirm = bytes_of(a->decapsulate(resp, a.out()));
  EXPECT_EQ(a->time_since_last_handshake(), std::chrono::nanoseconds(0));

  // Bob's old keys are still current until alice's confirmation arrives.
  auto between = bytes_of(b->encapsulate(ipv4_packet(50, 8), b.out()));
  EXPECT_EQ(b->decapsulate(confirm, b.out()).action, Action::done);

  auto got = a->decapsulate(late, a.out());
  ASSERT_EQ(got.action, Action::write_to_tunnel_v4) << error_name(got.error);
  got = a->decapsulate(between, a.out());
  ASSERT_EQ(got.action, Action::write_to_tunnel_v4) << error_name(got.error);
  EXPECT_EQ(carry(a, b, ipv4_packet(70)).action, Action::write_to_tunnel_v4);
  EXPECT_EQ(carry(b, a, ipv4_packet(70)).action, Action::write_to_tunnel_v4);
  // One for the first handshake and one for the rekey, on each side.
  EXPECT_EQ(a->stats().handshakes_completed, 2u);
  EXPECT_EQ(b->stats().handshakes_completed, 2u);
}

TEST_F(SessionTest, ExpiredKeysAreNotUsed) {
  auto a = alice();
  auto b = bob();
  handshake(a, b);
  auto old = bytes_of(a->encapsulate(ipv4_packet(60), a.out()));
  // The keys are now exactly REJECT_AFTER_TIME old, which already counts as expired. A packet
  // sealed in time is refused too, since its age is judged on arrival.
  world->advance(REJECT_AFTER_TIME);
  EXPECT_EQ(b->decapsulate(old, b.out()).error, Error::ConnectionExpired);
  // Sending with expired keys is not an error: the packet is queued and the caller gets an
  // initiation to send instead.
  auto r = a->encapsulate(ipv4_packet(60), a.out());
  ASSERT_EQ(r.action, Action::write_to_network);
  EXPECT_EQ(r.packet.size(), HANDSHAKE_INITIATION_LEN);
  EXPECT_EQ(a->queued_packets(), 1u);
}

TEST_F(SessionTest, SilentPeerExpiresOnce) {
  auto a = alice();
  // This first initiation is asked for directly and is not among the collected events, so the
  // count below covers the retries that the timers make.
  ASSERT_EQ(a->format_handshake_initiation(a.out()).action, Action::write_to_network);
  auto events = tick(a, seconds(300));
  int initiations = 0, expired = 0;
  for (const auto& e : events) {
    if (e.action == Action::write_to_network && e.packet.size() == HANDSHAKE_INITIATION_LEN) ++initiations;
    if (e.action == Action::error && e.error == Error::ConnectionExpired) ++expired;
  }
  EXPECT_EQ(initiations, MAX_TIMER_HANDSHAKES);
  // The expiry is reported a single time although the ticks go on well after it. A caller
  // therefore sees one event for each failed attempt, not one on every tick.
  EXPECT_EQ(expired, 1);
  // New traffic starts a new attempt.
  auto r = a->encapsulate(ipv4_packet(60), a.out());
  EXPECT_EQ(r.packet.size(), HANDSHAKE_INITIATION_LEN);
}

TEST_F(SessionTest, KeepaliveAnswersDataAfterTenSeconds) {
  auto a = alice();
  auto b = bob();
  handshake(a, b);
  ASSERT_EQ(carry(a, b, ipv4_packet(60)).action, Action::write_to_tunnel_v4);
  // Bob has received data and sent nothing back, so when the timeout runs out he owes an empty
  // packet. The extra 250 ms is one more tick past the deadline.
  auto events = tick(b, KEEPALIVE_TIMEOUT + milliseconds(250));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].packet.size(), TRANSPORT_MIN_LEN);
  auto keepalive = events[0].packet;
  EXPECT_EQ(a->decapsulate(keepalive, a.out()).action, Action::done);
}

TEST_F(SessionTest, PersistentKeepaliveWhileIdle) {
  auto a = alice(std::nullopt, 25);
  auto b = bob();
  handshake(a, b);
  auto events = tick(a, seconds(60));
  // The interval starts again with each keepalive sent; a third would be due at 75 s, after the 60
  // s are over.
  ASSERT_EQ(events.size(), 2u); // at 25 s and 50 s
  for (auto& e : events) {
    ASSERT_EQ(e.packet.size(), TRANSPORT_MIN_LEN);
    EXPECT_EQ(b->decapsulate(e.packet, b.out()).action, Action::done);
  }
}

TEST_F(SessionTest, RestartedPeerIsReachedAgainWithinTwentySeconds) {
  auto a = alice();
  auto b = bob();
  handshake(a, b);
  // The new bob has the same keys but no sessions. He cannot read alice's packet, and nothing
  // tells her so; she has to conclude it from the silence.
  b = bob(); // the peer lost its state
  EXPECT_EQ(carry(a, b, ipv4_packet(60)).error, Error::WrongIndex);
  auto events = tick(a, seconds(20));
  ASSERT_FALSE(events.empty());
  // Data that goes unanswered for the keepalive and rekey timeouts together, about 15 s, makes the
  // sender start a new handshake. The 20 s leave room for jitter.
  ASSERT_EQ(events[0].packet.size(), HANDSHAKE_INITIATION_LEN);
  auto init = events[0].packet;
  auto resp = bytes_of(b->decapsulate(init, b.out()));
  auto confirm = bytes_of(a->decapsulate(resp, a.out()));
  EXPECT_EQ(b->decapsulate(confirm, b.out()).action, Action::done);
  EXPECT_EQ(carry(a, b, ipv4_packet(60)).action, Action::write_to_tunnel_v4);
}

TEST_F(SessionTest, KeysAreDroppedWhenNoSessionFollows) {
  auto a = alice();
  auto b = bob();
  handshake(a, b);
  // Bob is not ticked and no answers are delivered, so no new session can replace the old keys.
  // Past three times REJECT_AFTER_TIME they must be gone from memory, not just refused.
  tick(a, 3 * REJECT_AFTER_TIME + seconds(1));
  EXPECT_FALSE(a->has_current_keypair());
}

TEST_F(SessionTest, CookieReplyAddsMac2) {
  auto a = alice();
  auto b = bob();
  Environment responder_env = test::environment_of(world);
  // The checker works beside a session and not inside it. It is built from the responder's public
  // key, bob's seed 33, as that key is what the initiator's MACs are made for.
  CookieChecker checker(public_key_of(key_of(33)));
  const std::vector<std::uint8_t> source = {10, 0, 0, 1, 0xca, 0x6c};
  const std::vector<std::uint8_t> other_source_of_reply = {10, 0, 0, 9, 0xca, 0x6c};

  auto init = bytes_of(a->format_handshake_initiation(a.out()));
  EXPECT_TRUE(checker.mac1_valid(init));
  EXPECT_FALSE(checker.mac2_valid(init, source, world->now, responder_env)); // no cookie yet: mac2 is zero

  std::array<std::uint8_t, HANDSHAKE_COOKIE_LEN> reply;
  checker.make_reply(reply, init, source, world->now, responder_env);
  auto wrong = reply;
  // Byte 40 lies in the encrypted cookie, after the type, the index and a 24-byte nonce. Neither
  // this refusal nor the next may use up the one reply that alice is waiting for, since the
  // genuine one is accepted right after them.
  wrong[40] ^= 1;
  EXPECT_EQ(a->decapsulate(wrong, a.out()).error, Error::InvalidAeadTag);
  auto misaddressed = reply;
  misaddressed[4] ^= 1;
  EXPECT_EQ(a->decapsulate(misaddressed, a.out()).error, Error::WrongIndex);
  EXPECT_EQ(a->decapsulate(reply, a.out()).action, Action::done);
  // One reply per initiation: a replayed copy, or a second reply with
  // another cookie, is not taken.
  std::array<std::uint8_t, HANDSHAKE_COOKIE_LEN> second;
  checker.make_reply(second, init, other_source_of_reply, world->now, responder_env);
  EXPECT_EQ(a->decapsulate(reply, a.out()).error, Error::InvalidAeadTag);
  EXPECT_EQ(a->decapsulate(second, a.out()).error, Error::InvalidAeadTag);

  // The retry carries mac2 made from the cookie, and still completes.
  auto events = tick(a, REKEY_TIMEOUT + REKEY_TIMEOUT_JITTER_MAX + milliseconds(250));
  ASSERT_EQ(events.size(), 1u);
  auto retry = events[0].packet;
  EXPECT_TRUE(checker.mac2_valid(retry, source, world->now, responder_env));
  const std::vector<std::uint8_t> other_source = {10, 0, 0, 2, 0xca, 0x6c};
  // The same message from another address fails, because the checker derives a different cookie
  // for each source.
  EXPECT_FALSE(checker.mac2_valid(retry, other_source, world->now, responder_env));
  auto resp = bytes_of(b->decapsulate(retry, b.out()));
  EXPECT_EQ(a->decapsulate(resp, a.out()).action, Action::write_to_network);

  // A cookie goes stale after two minutes.
  world->advance(COOKIE_REFRESH_TIME);
  auto later = bytes_of(a->format_handshake_initiation(a.out(), true));
  // The last 16 bytes of an initiation are mac2, and zeros there mean that the sender had no fresh
  // cookie to use.
  EXPECT_TRUE(std::all_of(later.end() - 16, later.end(), [](std::uint8_t b) { return b == 0; }));
}

} // namespace
} // namespace velk_wireguard

namespace velk_wireguard {
namespace {

// Garbage of every message type and many lengths is refused without harm,
// and the session keeps working afterwards.
TEST_F(SessionTest, RandomDatagramsAreRefused) {
  auto a = alice();
  auto b = bob();
  handshake(a, b);
  // A fixed seed makes the same junk on every run, so a failing i can be reproduced. The top byte
  // is taken because the low bits of such a generator repeat after a short period.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(state >> 24);
  };
  std::vector<std::uint8_t> junk;
  for (int i = 0; i < 5000; ++i) {
    // Eleven sizes and four types share no factor, so 44 rounds pair each size with each type.
    // Among them are the true message lengths 64, 92 and 148, which get past the length check, and
    // 31 to 33 around the shortest transport packet.
    const std::size_t sizes[] = {0, 1, 4, 31, 32, 33, 64, 92, 148, 200, 1500};
    junk.resize(sizes[i % std::size(sizes)]);
    for (auto& byte : junk) byte = next();
    if (junk.size() >= 4) {
      junk[0] = static_cast<std::uint8_t>(1 + i % 4);
      junk[1] = junk[2] = junk[3] = 0;
    }
    auto r = b->decapsulate(junk, b.out());
    // The result is not required to be an error, because an empty datagram rightly gives done.
    // What matters is that nothing reaches the tunnel and nothing is sent in answer.
    EXPECT_NE(r.action, Action::write_to_tunnel_v4) << i;
    EXPECT_NE(r.action, Action::write_to_tunnel_v6) << i;
    EXPECT_NE(r.action, Action::write_to_network) << i;
  }
  EXPECT_EQ(carry(a, b, ipv4_packet(80)).action, Action::write_to_tunnel_v4);
  EXPECT_EQ(carry(b, a, ipv4_packet(80)).action, Action::write_to_tunnel_v4);
}

// Batches: numbered packets, each in a fixed slot as the tunnel holds them.

std::vector<std::uint8_t> numbered(std::uint32_t n, std::size_t len) {
  auto p = ipv4_packet(len, static_cast<std::uint8_t>(n * 7));
  // The number sits right after the 20-byte header, so len must be at least 24. It makes packets
  // of equal length distinguishable, and the fill differs from one to the next as well.
  std::memcpy(p.data() + 20, &n, sizeof n);
  return p;
}

// Each packet gets storage of its own, as a deferred call leaves work that is done on these bytes
// later. A single shared buffer, as in Peer, would be overwritten before the batch runs.
struct Slots {
  std::vector<std::vector<std::uint8_t>> bytes;
  explicit Slots(std::size_t count) : bytes(count, std::vector<std::uint8_t>(1564)) {}
  std::span<std::uint8_t> operator[](std::size_t i) { return bytes[i]; }
};

// Seals packets, in a batch on workers or one by one; returns the datagrams in order.
std::vector<std::vector<std::uint8_t>> seal_all(Peer& from,
                                                const std::vector<std::vector<std::uint8_t>>& packets,
                                                velk_lib::workers::Workers* workers, bool batched) {
  Slots slots(packets.size());
  AeadBatch batch(packets.size());
  std::vector<std::span<std::uint8_t>> sealed;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The deferred call settles what depends on order, such as the counter, and leaves the
    // encryption to batch.run(). Until then the returned span has its final size but not its final
    // contents.
    auto r = batched ? from->encapsulate_deferred(packets[i], slots[i], batch)
                     : from->encapsulate(packets[i], slots[i]);
    EXPECT_EQ(r.action, Action::write_to_network) << i;
    sealed.push_back(r.packet);
  }
  if (batched) {
    EXPECT_EQ(batch.size(), packets.size());
  }
  // When the packets were sealed one by one the batch is empty and there is nothing to run. The
  // copies below must come after this line and before slots goes out of scope.
  batch.run(workers);
  std::vector<std::vector<std::uint8_t>> out;
  for (auto p : sealed) out.emplace_back(p.begin(), p.end());
  return out;
}

struct Opened {
  Action action;
  Error error;
  std::vector<std::uint8_t> packet;
};

// Every numbered packet arrived in its own slot as it was sent (but the one
// at `except`).
void expect_delivered(const std::vector<Opened>& got, const std::vector<std::vector<std::uint8_t>>& packets,
                      std::optional<std::size_t> except = std::nullopt) {
  ASSERT_EQ(got.size(), packets.size());
  for (std::size_t n = 0; n < packets.size(); ++n) {
    // An empty optional equals no index, so by default each packet is checked.
    if (n == except) continue;
    ASSERT_EQ(got[n].action, Action::write_to_tunnel_v4)
        << "packet " << n << ": " << error_name(got[n].error);
    ASSERT_EQ(got[n].packet, packets[n]) << "packet " << n;
  }
}

// Opens datagrams, in a batch on workers or one by one; the results in order.
std::vector<Opened> open_all(Peer& to, std::vector<std::vector<std::uint8_t>> datagrams,
                             velk_lib::workers::Workers* workers, bool batched) {
  std::vector<Opened> out;
  if (!batched) {
    for (auto& d : datagrams) {
      auto r = to->decapsulate(d, to.out());
      out.push_back({r.action, r.error, bytes_of(r)});
    }
    return out;
  }
  AeadBatch batch(datagrams.size());
  // Datagrams refused at once add no job to the batch. Their results are kept here so that they
  // can be put back in place afterwards.
  std::vector<std::optional<Result>> refused(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    // No output buffer is passed, unlike in decapsulate. The datagrams are this function's own
    // copies and stay alive until the results have been copied out.
    auto r = to->decapsulate_deferred(datagrams[i], batch);
    if (r.action == Action::error) refused[i] = r;
  }
  batch.run(workers);
  // Job numbers count just the datagrams that entered the batch. If number 5 was refused, number 6
  // is job 5; job++ runs only in the branch that uses it. A bad tag is not known before the batch
  // runs, so that error comes from complete_deferred.
  for (std::size_t i = 0, job = 0; i < datagrams.size(); ++i) {
    auto r = refused[i] ? *refused[i] : to->complete_deferred(batch, job++);
    out.push_back({r.action, r.error, bytes_of(r)});
  }
  return out;
}

TEST_F(SessionTest, BatchesKeepPacketOrderWhateverTheCores) {
  // The calling thread works too, so three workers make four cores and one makes two.
  velk_lib::workers::Workers three(3), one(1);
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t len; // 0: lengths from 20 to 1420, varying
    velk_lib::workers::Workers* workers;
    bool seal_batched, open_batched;
  };
  for (const Case c : {
           Case{"one small packet stays on the caller", 1, 60, &three, true, true},
           Case{"a full batch on four cores", 64, 1420, &three, true, true},
           Case{"a full batch on two cores", 64, 1420, &one, true, true},
           Case{"a full batch without workers", 64, 1420, nullptr, true, true},
           Case{"mixed lengths on four cores", 64, 0, &three, true, true},
           Case{"batch-sealed, opened one by one", 64, 1420, &three, true, false},
           Case{"sealed one by one, batch-opened", 64, 1420, &three, false, true},
       }) {
    SCOPED_TRACE(c.name);
    auto a = alice();
    auto b = bob();
    handshake(a, b);
    if (HasFatalFailure()) return;
    // Repeated rounds on one session keep the counters climbing and give the threads many chances
    // to finish in a different order.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::vector<std::uint8_t>> packets;
      // Mixed lengths run from 24, the least that numbered() can take, to 1420. Packet 4 of round
      // 0 gets 24 + 1588 % 1397 = 215.
      for (std::uint32_t n = 0; n < c.count; ++n)
        packets.push_back(numbered(n, c.len ? c.len : 24 + (n * 397 + round * 31) % 1397));
      auto got = open_all(b, seal_all(a, packets, c.workers, c.seal_batched), c.workers, c.open_batched);
      expect_delivered(got, packets);
      if (HasFatalFailure()) return;
    }
  }
}

// A bad datagram in the middle of a batch is refused for the reason a lone
// one would be, and only it: the rest still arrive, in order.
TEST_F(SessionTest, BatchRefusesOnlyTheBadDatagram) {
  velk_lib::workers::Workers workers(3);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::vector<std::uint8_t>>&)> spoil; // slot 5 of 32
    Error error;
  };
  // A 1420-byte packet is sealed into 1456 bytes. Cutting one byte leaves it well above the
  // minimum length, so the last 16 bytes are simply the wrong tag. The copied datagram replaces
  // packet 5, while packet 4 itself must still arrive. No handshake message has 1456 bytes, so the
  // changed type is refused as well.
  for (const Case& c : {
           Case{"a flipped byte", [](auto& d) { d[5][40] ^= 1; }, Error::InvalidAeadTag},
           Case{"a cut tag", [](auto& d) { d[5].resize(d[5].size() - 1); }, Error::InvalidAeadTag},
           Case{"a replay of the one before", [](auto& d) { d[5] = d[4]; }, Error::DuplicateCounter},
           Case{"an unknown receiver index", [](auto& d) { d[5][4] ^= 0xff; }, Error::WrongIndex},
           Case{"a handshake type", [](auto& d) { d[5][0] = MESSAGE_HANDSHAKE_INITIATION; },
                Error::InvalidPacket},
       }) {
    SCOPED_TRACE(c.name);
    auto a = alice();
    auto b = bob();
    handshake(a, b);
    if (HasFatalFailure()) return;
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::uint32_t n = 0; n < 32; ++n) packets.push_back(numbered(n, 1420));
    auto datagrams = seal_all(a, packets, &workers, true);
    c.spoil(datagrams);
    auto got = open_all(b, datagrams, &workers, true);
    EXPECT_EQ(got[5].action, Action::error);
    EXPECT_EQ(got[5].error, c.error) << error_name(got[5].error);
    // Slot 5 is left out and the other 31 must hold their own packets, which would fail if a
    // refusal shifted the later results by one.
    expect_delivered(got, packets, 5);
  }
}

// Keys that rotate between the ordered half and the AEAD, either side.
TEST_F(SessionTest, BatchesSurviveKeysRotatingUnderThem) {
  velk_lib::workers::Workers workers(3);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint32_t n = 0; n < 32; ++n) packets.push_back(numbered(n, 1420));
  {
    SCOPED_TRACE("the sender's keys become the previous pair before the batch is sealed");
    auto a = alice();
    auto b = bob();
    handshake(a, b);
    Slots slots(packets.size());
    AeadBatch batch(packets.size());
    std::vector<std::span<std::uint8_t>> sealed;
    // Counters and keys are settled here, before the rotation, but nothing is encrypted yet.
    for (std::size_t i = 0; i < packets.size(); ++i)
      sealed.push_back(a->encapsulate_deferred(packets[i], slots[i], batch).packet);
    // The second initiation needs a newer timestamp and enough distance from the first, or bob
    // would refuse it as a replay or a flood.
    world->advance(seconds(1));
    handshake(a, b); // alice's current pair moves (and is wiped where it was)
    if (HasFatalFailure()) return;
    // The jobs must still have the keys they were given, although the session has moved them
    // since. Bob then opens the datagrams with what is now his previous pair.
    batch.run(&workers);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (auto p : sealed) datagrams.emplace_back(p.begin(), p.end());
    auto got = open_all(b, datagrams, &workers, true);
    expect_delivered(got, packets);
  }
  {
    SCOPED_TRACE("the first packet of the batch confirms the receiver's new keys");
    auto a = alice();
    auto b = bob();
    auto init = bytes_of(a->format_handshake_initiation(a.out(), true));
    auto resp = bytes_of(b->decapsulate(init, b.out()));
    // Since this confirmation is not delivered, bob has derived keys but not yet taken them into
    // use, and his count of completed handshakes stays at zero.
    ASSERT_EQ(a->decapsulate(resp, a.out()).action, Action::write_to_network); // the keepalive, dropped
    EXPECT_EQ(b->stats().handshakes_completed, 0u);
    // The whole batch has to be accepted for keys that are still unconfirmed when its first packet
    // comes in. Confirming them midway must not disturb the jobs already queued, and it must count
    // as one handshake, not 32.
    auto got = open_all(b, seal_all(a, packets, &workers, true), &workers, true);
    expect_delivered(got, packets);
    EXPECT_EQ(b->stats().handshakes_completed, 1u);
    // Bob can send now, which shows that the confirmed pair became his current one.
    EXPECT_EQ(carry(b, a, ipv4_packet(80)).action, Action::write_to_tunnel_v4);
  }
}

} // namespace
} // namespace velk_wireguard
