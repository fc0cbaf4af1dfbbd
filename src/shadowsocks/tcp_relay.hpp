// The Shadowsocks service's TCP relays: one accepted connection of the local
// listener and its tunnel to the server, on raw descriptors that only the
// service's Poller watches.
//
//   application --> local listener (accepted by the device side's loops)
//     --> upstream: read, seal, write to the server
//   server --> downstream: read, open, write to the application
//
// The device side (core.hpp) makes a TcpRelay for each accepted connection
// and runs it with run_relay; it keeps only a weak reference, to abort it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shadowsocks/client.hpp"
#include "shadowsocks/poller.hpp"

namespace velk_shadowsocks {

// One accepted TCP connection and its tunnel to the server, on raw
// descriptors that only the Poller watches.
struct TcpRelay {
  TcpRelay(std::shared_ptr<Poller> watcher, int local, const ServerEndpoint& server, Target target);
  ~TcpRelay() { close(); }

  void attach_remote(int fd);

  // Resets the application's connection and drops the tunnel.
  void abort();

  void close();

  std::shared_ptr<Poller> watcher; // outlives the service's core while the relay winds down
  Poller& poller;
  int local = -1;
  std::uint64_t local_key = 0;
  int remote = -1;
  std::uint64_t remote_key = 0;
  ClientSealer sealer;
  TcpOpener opener;
  Target target;
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> opened;
  bool closed = false;
};

[[noreturn]] void throw_errno(int err);

// Connects to the server, announces the target with what the application
// sent already, then relays both directions until both ends are done; any
// failure aborts the relay.
asio::awaitable<void> run_relay(std::shared_ptr<TcpRelay> relay, std::shared_ptr<const ServerEndpoint> server,
                                std::chrono::milliseconds connect_timeout);

} // namespace velk_shadowsocks
