/*
 * Redirects TCP flows from the device into a local listener by rewriting packet endpoints in both
 * directions. An application's opening SYN gets a port of its own, which stands in for the flow as
 * the fake peer's port; replies sent to that port are mapped back to the original endpoints. The
 * two maps, by address pair and by port, are filled and erased together, and nothing here locks
 * them, so calls must not overlap.
 */
#include "shadowsocks/tcp_nat.hpp"

namespace velk_shadowsocks {

TcpNat::TcpNat(std::uint32_t device_addr, std::uint32_t fake_peer, std::uint16_t listener_port,
               Timeouts timeouts, std::uint16_t first_port, std::uint16_t last_port)
    : device_addr_(device_addr),
      fake_peer_(fake_peer),
      listener_port_(listener_port),
      timeouts_(timeouts),
      first_port_(first_port),
      last_port_(last_port),
      next_port_(first_port) {}

std::optional<std::uint16_t> TcpNat::allocate_port() {
  // Round robin, so a port comes back only after the whole range: the
  // listener's side of an old flow may still sit in TIME_WAIT.
  const std::size_t range = static_cast<std::size_t>(last_port_) - first_port_ + 1;
  for (std::size_t tries = 0; tries < range; ++tries) {
    const std::uint16_t port = next_port_;
    // Wrapping is tested before adding: with ports 10000 to 10002, 10002 is followed by 10000, and
    // a last port of 65535 cannot overflow to 0.
    next_port_ = port == last_port_ ? first_port_ : static_cast<std::uint16_t>(port + 1);
    if (!by_port_.contains(port)) return port;
  }
  return std::nullopt;
}

// A flow counts as closed after an RST from either side or a FIN from both. closed_at is set once,
// so late packets refresh last_seen without prolonging the linger time.
void TcpNat::note_flags(Entry& entry, std::uint8_t flags, bool from_app, Clock::time_point now) {
  entry.last_seen = now;
  if (flags & ip::tcp_rst) {
    if (!entry.closed_at) entry.closed_at = now;
    return;
  }
  if (flags & ip::tcp_fin) (from_app ? entry.fin_from_app : entry.fin_from_listener) = true;
  if (entry.fin_from_app && entry.fin_from_listener && !entry.closed_at) entry.closed_at = now;
}

void TcpNat::forget(std::uint16_t port) {
  const auto it = by_port_.find(port);
  if (it == by_port_.end()) return;
  // The tuple key is read from the port entry, so that entry has to be erased last.
  by_tuple_.erase({it->second.flow.app, it->second.flow.target});
  by_port_.erase(it);
}

TcpNat::Verdict TcpNat::on_packet(std::span<std::uint8_t> packet, const ip::PacketInfo& info,
                                  Clock::time_point now, ip::TcpChecksum checksum) {
  if (info.src.addr == device_addr_ && info.src.port == listener_port_) {
    // The listener's side of a flow, on its way to the fake peer.
    if (info.dst.addr != fake_peer_) return Verdict::drop;
    const auto it = by_port_.find(info.dst.port);
    if (it == by_port_.end()) return Verdict::drop;
    Entry& entry = it->second;
    entry.established = true;
    note_flags(entry, info.tcp_flags, false, now);
    rewrite_tcp(packet, info, entry.flow.target, entry.flow.app, checksum);
    return Verdict::forward;
  }

  // An application's packet.
  const auto key = std::make_pair(info.src, info.dst);
  auto it = by_tuple_.find(key);
  // Only a SYN without ACK or RST may create a flow. A SYN repeated on a flow that is still open
  // keeps its port.
  const bool opening = (info.tcp_flags & (ip::tcp_syn | ip::tcp_ack | ip::tcp_rst)) == ip::tcp_syn;
  if (it != by_tuple_.end() && opening && by_port_.at(it->second).closed_at) {
    // The application reuses a finished flow's ports: start afresh.
    forget(it->second);
    it = by_tuple_.end();
  }
  std::uint16_t port = 0;
  if (it == by_tuple_.end()) {
    if (!opening) return Verdict::drop;
    const auto fresh = allocate_port();
    if (!fresh) return Verdict::drop;
    port = *fresh;
    by_port_.emplace(port, Entry{Flow{info.src, info.dst}, now, std::nullopt});
    by_tuple_.emplace(key, port);
  } else {
    port = it->second;
  }
  Entry& entry = by_port_.at(port);
  note_flags(entry, info.tcp_flags, true, now);
  rewrite_tcp(packet, info, ip::Endpoint{fake_peer_, port}, ip::Endpoint{device_addr_, listener_port_},
              checksum);
  return Verdict::forward;
}

std::optional<TcpNat::Flow> TcpNat::lookup(std::uint16_t fake_port) const {
  const auto it = by_port_.find(fake_port);
  if (it == by_port_.end()) return std::nullopt;
  return it->second.flow;
}

std::vector<std::uint16_t> TcpNat::expire(Clock::time_point now) {
  std::vector<std::uint16_t> gone;
  for (const auto& [port, entry] : by_port_) {
    const bool closed = entry.closed_at && now - *entry.closed_at >= timeouts_.linger;
    // Until the listener has answered once, the handshake limit applies instead of the idle one.
    const auto idle_limit = entry.established ? timeouts_.idle : timeouts_.handshake;
    if (closed || now - entry.last_seen >= idle_limit) gone.push_back(port);
  }
  // Erasing waits until the scan is over, because forget() would invalidate the loop's iterator.
  for (const std::uint16_t port : gone) forget(port);
  return gone;
}

} // namespace velk_shadowsocks
