// Datagrams from the network into a WireGuard session that has completed a
// handshake (fixed keys and indices, so inputs can name its index), and
// into a fresh responder.
#include <array>
#include <vector>

#include "fuzz_support.hpp"
#include "wireguard/session.hpp"

namespace wg = velk_wireguard;

namespace {

wg::Key key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return wg::Key(std::span<const std::uint8_t, 32>(bytes));
}

wg::SessionConfig config(std::uint8_t own, std::uint8_t peer, std::uint32_t index) {
  wg::SessionConfig c;
  c.private_key = key_of(own);
  c.peer_public_key = wg::public_key_of(key_of(peer));
  c.index = index;
  c.mtu = 1420;
  return c;
}

// Feeds one datagram and drains what the session then has to send (bounded).
void feed(wg::Session& session, std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& out) {
  auto r = session.decapsulate(datagram, out);
  for (std::size_t round = 0; round <= wg::MAX_QUEUED_PACKETS + 1 && r.action == wg::Action::write_to_network;
       ++round) {
    r = session.decapsulate({}, out);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(1420 + 64);
  wg::Session initiator(config(1, 33, 0xa11ce));
  wg::Session responder(config(33, 1, 0xb0b));
  // The handshake: initiation, response, the confirming keep-alive.
  auto step = initiator.format_handshake_initiation(out, true);
  std::vector<std::uint8_t> message(step.packet.begin(), step.packet.end());
  step = responder.decapsulate(message, out);
  message.assign(step.packet.begin(), step.packet.end());
  step = initiator.decapsulate(message, out);
  message.assign(step.packet.begin(), step.packet.end());
  (void)responder.decapsulate(message, out);

  const std::span<const std::uint8_t> datagram(data, size);
  feed(initiator, datagram, out);
  feed(responder, datagram, out);
  wg::Session fresh(config(33, 1, 0xf00d));
  feed(fresh, datagram, out);
  return 0;
}
