// The Shadowsocks service's UDP flows: one per application endpoint that
// sends through the device, each with its own socket to the server
// (UdpTunnel).
//
//   device --UDP packet--> on_packet --> the flow of its source --> server
//   server --> the flow's receive loop --> a UDP packet built whole
//     --> Hooks::write_packet (into the device)
//
// Their number is capped (the least recently used flow goes for a new one)
// and idle ones are expired by the device side's sweeper (core.hpp). Runs on
// the device side's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shadowsocks/client.hpp"
#include "shadowsocks/ip_packet.hpp"
#include "shadowsocks/poller.hpp"
#include "shadowsocks/tcp_nat.hpp"

namespace velk_shadowsocks {

// A UDP flow: one application endpoint, one socket to the server.
struct UdpFlow {
  UdpFlow(const asio::any_io_executor& executor, std::shared_ptr<const ServerEndpoint> server)
      : tunnel(executor, std::move(server)) {}
  UdpTunnel tunnel;
  TcpNat::Clock::time_point last_seen;
  bool closed = false;
};

struct EndpointHash {
  std::size_t operator()(const ip::Endpoint& e) const {
    return std::hash<std::uint64_t>{}(std::uint64_t{e.addr} << 16 | e.port);
  }
};

class UdpFlows {
public:
  struct Hooks {
    // Writes a packet we built whole into the device.
    std::function<void(std::span<const std::uint8_t>)> write_packet;
    // The owner of these flows and of the device, held by every flow's
    // receive loop while it runs.
    std::function<std::shared_ptr<const void>()> keep_alive;
  };

  UdpFlows(const Strand& strand, std::string name, std::shared_ptr<const ServerEndpoint> server,
           std::size_t max_flows, Hooks hooks);

  // A UDP packet from the device: sent to the server through its source's
  // flow, which is opened when it is new.
  void on_packet(std::span<const std::uint8_t> packet, const ip::PacketInfo& info,
                 TcpNat::Clock::time_point now);

  // Closes the flows idle for `idle` or longer; how many.
  std::size_t expire(TcpNat::Clock::time_point now, std::chrono::seconds idle);

  void close_all();

private:
  // Every application source port is a flow (each DNS query a new one), so
  // their number is capped: the flow heard from least recently goes.
  void close_oldest_udp_flow();

  static asio::awaitable<void> udp_receive(std::shared_ptr<const void> owner, UdpFlows& flows,
                                           std::shared_ptr<UdpFlow> flow, ip::Endpoint app);

  Strand strand_;
  std::string name_;
  std::shared_ptr<const ServerEndpoint> server_;
  std::size_t max_udp_flows_;
  Hooks hooks_;
  std::unordered_map<ip::Endpoint, std::shared_ptr<UdpFlow>, EndpointHash> udp_flows_;
  std::vector<std::uint8_t> scratch_; // the flows' receive buffer, made with the first flow
  bool udp_cap_logged_ = false;
  std::uint16_t next_ip_id_ = 1;
};

} // namespace velk_shadowsocks
