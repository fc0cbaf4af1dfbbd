// TCP over the TUN device through the kernel's own TCP stack.
//
// An application's packet (S:sp -> D:dp) that leaves through the device is
// rewritten to (F:fp -> A:P) and written back into the device, where A is the
// device's address, P the port of our local listener and F:fp a fake peer
// that names the flow. The kernel then delivers it to the listener, which
// accepts a connection "from" F:fp; the listener's packets (A:P -> F:fp) leave
// through the device again and are rewritten back to (D:dp -> S:sp). The
// accepted connection learns D:dp from the table by fp.
//
// The table forgets a flow some seconds after a reset or after both sides
// sent FIN, and any flow that stayed idle too long. Plain code over bytes and
// a clock value; the service owns the device and the listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "shadowsocks/ip_packet.hpp"

namespace velk_shadowsocks {

class TcpNat {
public:
  using Clock = std::chrono::steady_clock;

  struct Timeouts {
    std::chrono::seconds handshake{30};  // a flow the listener never answered
    std::chrono::seconds idle{2 * 3600}; // an established flow without packets
    std::chrono::seconds linger{15};     // after a reset or both FINs
  };

  struct Flow {
    ip::Endpoint app;    // S:sp, the application's own end
    ip::Endpoint target; // D:dp, where it meant to connect
  };

  enum class Verdict {
    forward, // rewritten in place: write it back into the device
    drop,
  };

  // `first_port`..`last_port` is the range of fake peer ports (one per flow).
  TcpNat(std::uint32_t device_addr, std::uint32_t fake_peer, std::uint16_t listener_port, Timeouts timeouts,
         std::uint16_t first_port = 1024, std::uint16_t last_port = 65535);

  // A TCP packet read from the device, its checksum field of the given kind.
  Verdict on_packet(std::span<std::uint8_t> packet, const ip::PacketInfo& info, Clock::time_point now,
                    ip::TcpChecksum checksum = ip::TcpChecksum::complete);

  // The flow behind a connection the listener accepted from fake_peer:port.
  std::optional<Flow> lookup(std::uint16_t fake_port) const;

  // Forgets closed and idle flows; returns their fake ports.
  std::vector<std::uint16_t> expire(Clock::time_point now);

  std::size_t size() const { return by_port_.size(); }
  std::uint32_t fake_peer() const { return fake_peer_; }

private:
  struct Entry {
    Flow flow;
    Clock::time_point last_seen;
    std::optional<Clock::time_point> closed_at;
    bool established = false; // the listener answered
    bool fin_from_app = false;
    bool fin_from_listener = false;
  };

  struct TupleHash {
    std::size_t operator()(const std::pair<ip::Endpoint, ip::Endpoint>& t) const {
      std::uint64_t a = (std::uint64_t{t.first.addr} << 16) ^ t.first.port;
      std::uint64_t b = (std::uint64_t{t.second.addr} << 16) ^ t.second.port;
      return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ULL ^ b);
    }
  };

  std::optional<std::uint16_t> allocate_port();
  void note_flags(Entry& entry, std::uint8_t flags, bool from_app, Clock::time_point now);
  void forget(std::uint16_t port);

  std::uint32_t device_addr_;
  std::uint32_t fake_peer_;
  std::uint16_t listener_port_;
  Timeouts timeouts_;
  std::uint16_t first_port_;
  std::uint16_t last_port_;
  std::uint16_t next_port_;
  std::unordered_map<std::uint16_t, Entry> by_port_;
  std::unordered_map<std::pair<ip::Endpoint, ip::Endpoint>, std::uint16_t, TupleHash> by_tuple_;
};

} // namespace velk_shadowsocks
