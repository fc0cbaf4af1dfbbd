// The client service: serves the configuration's TUN device by relaying what
// enters it to the Shadowsocks server.
//
//   device --TCP--> TcpNat rewrite --> kernel TCP --> local listener
//                   --> TcpTunnel per accepted connection --> server
//   device --UDP--> UDP flow per application endpoint (UdpTunnel) --> server
//   fragments, ICMP, IPv6 and other protocols are dropped.
//
// The server's host name is resolved once at start and that address serves
// every relay, so later changes of resolver or routes cannot loop server
// traffic into the device. Runs on the caller's executor (several threads
// are fine: the device side, the local listener and every TCP relay run on
// one strand, woken together through one epoll instance of the service's
// own, and a busy turn waits up to a millisecond there for more before it
// gives the thread back; a wake-up of the listener accepts all it holds, as
// far as the turn allows, and comes back in the next round for the rest)
// until the device fails or the awaiting task is cancelled; either way the
// device and every relay are closed before it returns.
//
// Its rooms: run_client here (service.cpp) resolves the server, opens the
// device and starts the device side (core.hpp: the packet, accept and sweep
// loops); the TCP relays (tcp_relay.hpp), the UDP flows (udp_flows.hpp) and
// the poller that wakes them all (poller.hpp) each have a file of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shadowsocks/config.hpp"
#include "shadowsocks/tcp_nat.hpp"

namespace velk_shadowsocks {

struct ServiceOptions {
  TcpNat::Timeouts tcp;
  std::chrono::seconds udp_idle{60};
  std::chrono::milliseconds connect_timeout{10000}; // to the server, per TCP flow
  std::chrono::milliseconds sweep_interval{2000};   // how often idle flows are looked for
  // UDP flows (one socket each) open at once; past it the least recently
  // used flow is closed for a new one.
  std::size_t max_udp_flows = 1024;
};

// Ends with an error text: "resolve {host}: {reason}", "tun device {name}:
// {reason}", a device read failure, or "service stopped" when cancelled.
boost::asio::awaitable<std::expected<void, std::string>> run_client(const ClientConfig& config,
                                                                    ServiceOptions options = {});

} // namespace velk_shadowsocks
