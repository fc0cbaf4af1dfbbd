#include "shadowsocks/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/log.hpp"

namespace velk_shadowsocks {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

const auto& logger() {
  static const auto log = velk_lib::log::get("velk_shadowsocks");
  return log;
}

} // namespace

// Out of line and not a coroutine: g++ keeps the address of a thread_local
// across a coroutine's suspension, which would hand one thread another's buffer.
// Room for several of the device's 64 KiB segments: a relay that wakes to a
// full socket takes them in one read and sends them in one write, so a
// bulk transfer pays fewer wake-ups and system calls per byte.
[[gnu::noinline]] std::span<std::uint8_t> scratch_buffer() {
  thread_local std::vector<std::uint8_t> scratch(256 * 1024);
  return scratch;
}

asio::awaitable<void> write_all(tcp::socket& socket, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto wait = socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      auto [wait_ec] = co_await std::move(wait);
      if (wait_ec) throw boost::system::system_error(wait_ec);
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) throw boost::system::system_error(ec);
    data = data.subspan(n);
  }
}

asio::awaitable<tcp::socket> connect_server(const ServerEndpoint& server, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  const tcp::endpoint endpoint(server.address, server.port);
  auto outcome = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) throw boost::system::system_error(asio::error::timed_out);
  if (auto [ec] = std::get<0>(outcome); ec) throw boost::system::system_error(ec);
  socket.set_option(tcp::no_delay(true));
  // Little unsent data waits in the kernel: a writer is told the socket is
  // full once 64 KiB wait there, and writes again as they go out. What the
  // relay writes then mostly goes out while it writes, rather than being
  // sent later by the server's acknowledgements, and data in flight is not
  // limited by it. A kernel without the option keeps its deep queue.
  constexpr int k_unsent_low_water = 64 * 1024;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &k_unsent_low_water,
                     sizeof k_unsent_low_water);
  socket.non_blocking(true);
  co_return socket;
}

ClientSealer::ClientSealer(const ServerEndpoint& server, Target target)
    : target_(std::move(target)), sealer_(server.method, server.master_key.span()) {}

void ClientSealer::seal(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  if (!header_sent_) {
    std::vector<std::uint8_t> first;
    encode_address(target_, first);
    const std::size_t take = std::min(data.size(), protocol::max_chunk_payload - first.size());
    first.insert(first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    sealer_.seal(first, out);
    data = data.subspan(take);
    header_sent_ = true;
  }
  if (!data.empty()) sealer_.seal(data, out);
}

TcpTunnel::TcpTunnel(tcp::socket socket, std::shared_ptr<const ServerEndpoint> server, Target target)
    : socket_(std::move(socket)),
      server_(std::move(server)),
      sealer_(*server_, std::move(target)),
      opener_(server_->method, server_->master_key.span()) {}

asio::awaitable<TcpTunnel> TcpTunnel::connect(std::shared_ptr<const ServerEndpoint> server, Target target,
                                              std::chrono::milliseconds timeout) {
  auto connecting = connect_server(*server, timeout);
  tcp::socket socket = co_await std::move(connecting);
  co_return TcpTunnel(std::move(socket), std::move(server), std::move(target));
}

asio::awaitable<void> TcpTunnel::write(std::span<const std::uint8_t> data) {
  sealed_.clear();
  sealer_.seal(data, sealed_);
  // The reader of this tunnel runs at the same time and may give back idle
  // buffers; sealed_ must stay where it is until the socket has taken it.
  struct Writing {
    bool& flag;
    explicit Writing(bool& f) : flag(f) { flag = true; }
    ~Writing() { flag = false; }
  } writing(writing_);
  auto op = write_all(socket_, sealed_);
  co_await std::move(op);
  sealed_.clear();
}

void TcpTunnel::release_buffers() {
  if (!writing_) std::vector<std::uint8_t>().swap(sealed_);
}

asio::awaitable<std::size_t> TcpTunnel::read(std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  // An idle tunnel holds no read buffer: it reads into this thread's
  // scratch buffer and opens what came before it waits again.
  while (out.size() == before) {
    boost::system::error_code ec;
    const auto scratch = scratch_buffer();
    const std::size_t n = socket_.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // A reader that has been waiting long keeps no buffers while it waits;
      // one in the middle of a transfer keeps them.
      if (out.empty() && idle_.release_now()) {
        out.shrink_to_fit();
        opener_.release_buffers();
        release_buffers();
      }
      idle_.waiting();
      auto [wait_ec] =
          co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      idle_.woke();
      if (wait_ec) throw boost::system::system_error(wait_ec);
      continue;
    }
    if (ec == asio::error::eof) {
      if (!opener_.at_boundary()) throw ProtocolError("server closed the stream in the middle of a chunk");
      co_return 0;
    }
    if (ec) throw boost::system::system_error(ec);
    if (auto fed = opener_.feed({scratch.data(), n}, out); !fed) throw ProtocolError(fed.error());
  }
  co_return out.size() - before;
}

void TcpTunnel::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpTunnel::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

UdpTunnel::UdpTunnel(const asio::any_io_executor& executor, std::shared_ptr<const ServerEndpoint> server)
    : socket_(executor), server_(std::move(server)) {
  const udp::endpoint endpoint(server_->address, server_->port);
  socket_.open(endpoint.protocol());
  socket_.non_blocking(true);
  socket_.connect(endpoint);
}

bool UdpTunnel::send(const Target& target, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> plain;
  plain.reserve(encoded_size(target) + payload.size());
  encode_address(target, plain);
  plain.insert(plain.end(), payload.begin(), payload.end());
  const auto packet = seal_udp_packet(server_->method, server_->master_key.span(), plain);
  boost::system::error_code ec;
  socket_.send(asio::buffer(packet), 0, ec);
  return !ec;
}

asio::awaitable<UdpDatagram> UdpTunnel::receive(std::span<std::uint8_t> shared) {
  // A flow holds no receive buffer of its own (there may be a thousand):
  // it waits, then reads into a scratch buffer and opens the packet before
  // it waits again.
  for (;;) {
    boost::system::error_code ec;
    const auto scratch = shared.empty() ? scratch_buffer() : shared;
    const std::size_t n = socket_.receive(asio::buffer(scratch.data(), scratch.size()), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto wait = socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      auto [wait_ec] = co_await std::move(wait);
      if (wait_ec) throw boost::system::system_error(wait_ec);
      continue;
    }
    if (ec == asio::error::connection_refused) continue;
    if (ec) throw boost::system::system_error(ec);
    auto plain = open_udp_packet(server_->method, server_->master_key.span(), {scratch.data(), n});
    if (!plain) {
      logger()->debug("udp packet from the server dropped: {}", plain.error());
      continue;
    }
    auto address = decode_address(*plain);
    if (!address) {
      logger()->debug("udp packet from the server dropped: {}", address.error());
      continue;
    }
    UdpDatagram datagram{std::move(address->target), {}};
    datagram.payload.assign(plain->begin() + static_cast<std::ptrdiff_t>(address->size), plain->end());
    co_return datagram;
  }
}

void UdpTunnel::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

} // namespace velk_shadowsocks
