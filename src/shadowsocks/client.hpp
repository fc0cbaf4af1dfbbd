// The client side of one Shadowsocks server, on Asio sockets:
//   TcpTunnel  one TCP connection to a target, relayed by the server;
//   UdpTunnel  one UDP association (a socket to the server) for any targets.
// The service uses both for the traffic of its device; they are usable on
// their own as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "shadowsocks/address.hpp"
#include "shadowsocks/config.hpp"
#include "shadowsocks/framing.hpp"

namespace velk_shadowsocks {

namespace asio = boost::asio;

// A server with its address already resolved.
struct ServerEndpoint {
  asio::ip::address address;
  std::uint16_t port = 0;
  Method method = Method::aes_256_gcm;
  SecretBytes master_key;
};

// Errors of the protocol itself (a bad tag, a stream cut off mid-chunk),
// thrown from TcpTunnel::read like socket errors.
class ProtocolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// This thread's scratch buffer for reading a socket and handing the bytes on
// before the next suspension. Coroutines must fetch it anew after every
// co_await: they may resume on another thread.
std::span<std::uint8_t> scratch_buffer();

// Tells a reader whether to give back its buffers before it waits: only when
// its last wait was long, so a flow in the middle of a transfer keeps them
// and an idle one holds almost nothing.
class IdleTracker {
public:
  bool release_now() const { return last_wait_ >= threshold; }
  void waiting() { since_ = std::chrono::steady_clock::now(); }
  void woke() { last_wait_ = std::chrono::steady_clock::now() - since_; }

private:
  static constexpr std::chrono::milliseconds threshold{50};
  std::chrono::steady_clock::time_point since_{};
  std::chrono::steady_clock::duration last_wait_ = threshold; // a fresh flow counts as idle
};

// Writes all of `data` to a non-blocking socket: straight away while the
// socket takes it, waiting for room only when it is full. An Asio write that
// completes at once still goes through the executor's queue and wakes another
// thread; most writes of a relay complete at once.
asio::awaitable<void> write_all(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> data);

// A TCP connection to the server (not yet carrying anything); throws
// boost::system::system_error, with timed_out when the server does not
// answer within `timeout`. The socket is non-blocking, without Nagle's delay.
asio::awaitable<asio::ip::tcp::socket> connect_server(const ServerEndpoint& server,
                                                      std::chrono::milliseconds timeout);

// Seals what a client sends on one TCP connection: the target address rides
// in front of the first data, in one chunk with it when they fit.
class ClientSealer {
public:
  ClientSealer(const ServerEndpoint& server, Target target);
  // Appends the sealed form of `data` to `out`; the first call may have no
  // data (so the server hears of the target at once).
  void seal(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

private:
  Target target_;
  bool header_sent_ = false;
  TcpSealer sealer_;
};

class TcpTunnel {
public:
  // Connects to the server; throws boost::system::system_error, with
  // timed_out when the server does not answer within `timeout`.
  static asio::awaitable<TcpTunnel> connect(std::shared_ptr<const ServerEndpoint> server, Target target,
                                            std::chrono::milliseconds timeout);

  // Seals and writes `data`; the first write carries the target address in
  // front and may be empty (so the server hears of the target at once).
  asio::awaitable<void> write(std::span<const std::uint8_t> data);

  // Appends at least one byte of the target's data to `out`, or returns 0
  // when the server ended the stream cleanly. Throws ProtocolError or
  // system_error. An empty `out` gives back its capacity while it waits.
  asio::awaitable<std::size_t> read(std::vector<std::uint8_t>& out);

  // No more data from us (the server passes the end on to the target).
  void shutdown_send();
  // Gives back the write buffer of a tunnel gone idle (it grows again on
  // use); a write in progress keeps it.
  void release_buffers();
  void close();
  asio::ip::tcp::socket& socket() { return socket_; }

private:
  TcpTunnel(asio::ip::tcp::socket socket, std::shared_ptr<const ServerEndpoint> server, Target target);

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const ServerEndpoint> server_;
  ClientSealer sealer_;
  TcpOpener opener_;
  std::vector<std::uint8_t> sealed_;
  bool writing_ = false; // a write is in progress over sealed_
  IdleTracker idle_;
};

struct UdpDatagram {
  Target peer; // the target the payload came from
  std::vector<std::uint8_t> payload;
};

class UdpTunnel {
public:
  // A socket connected to the server (throws system_error).
  UdpTunnel(const asio::any_io_executor& executor, std::shared_ptr<const ServerEndpoint> server);

  // Sends one datagram to `target` without waiting; false when the socket
  // could not take it now (a full buffer drops it, as a router would).
  bool send(const Target& target, std::span<const std::uint8_t> payload);

  // The next datagram from the server that opens and carries an address.
  // Packets that fail are skipped; ICMP errors reported on the socket (the
  // server not listening) are skipped too. Throws system_error otherwise.
  // Reads into `scratch` (room for the largest datagram, shared by the
  // receivers of one strand), or into this thread's scratch buffer when
  // none is given.
  asio::awaitable<UdpDatagram> receive(std::span<std::uint8_t> scratch = {});

  void close();

private:
  asio::ip::udp::socket socket_;
  std::shared_ptr<const ServerEndpoint> server_;
};

} // namespace velk_shadowsocks
