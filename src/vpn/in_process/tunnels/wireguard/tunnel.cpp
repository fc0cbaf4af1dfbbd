// WireGuard tunnel set-up and packet loop. Protocol work is the session's
// (src/wireguard); this file moves bytes between it, the device and the
// socket, counts them and logs.
#include "vpn/in_process/tunnels/wireguard/tunnel.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sodium.h>

#include "tun/offload.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/readiness.hpp"
#include "util/udp_batch.hpp"
#include "util/text.hpp"
#include "util/workers.hpp"
#include "vpn/in_process/host/dns.hpp"
#include "vpn/in_process/host/routing.hpp"
#include "vpn/in_process/tunnels/wireguard/tunnel_device.hpp"

namespace velk_lib::vpn::in_process::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

spdlog::logger& logger() {
  static auto log = velk_lib::log::get("velk_lib::vpn::in_process::tunnel");
  return *log;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  return endpoint.address().is_v6() ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
                                    : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Address, port and, for IPv6, flow information and scope.
bool same_source(const udp::endpoint& a, const udp::endpoint& b) {
  if (a.protocol() != b.protocol() || a.port() != b.port() || a.address() != b.address()) return false;
  if (a.address().is_v6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
  }
  return true;
}

velk_wireguard::Key to_secret(const Key& key) {
  return velk_wireguard::Key(std::span<const std::uint8_t, 32>(key));
}

std::string_view name_of(const velk_wireguard::Result& r) { return velk_wireguard::error_name(r.error); }

} // namespace

HostChanges HostChanges::system() {
  HostChanges host;
  host.install_routes = [](const std::string& tun, const net::IpAddress& endpoint,
                           const SplitRoutes& routes) { return routing::install(tun, endpoint, routes); };
  host.install_dns = [](const std::vector<net::IpAddress>& servers) { return dns::install(servers); };
  return host;
}

std::vector<net::IpAddress> server_addresses(const WgConfig& config) { return {config.peer.endpoint.ip}; }

std::expected<Key, std::string> decode_key(std::string_view text) {
  auto bytes = base64::decode(text::trim(text));
  if (!bytes) return std::unexpected(fmt::format("base64 key: {}", bytes.error().message()));
  if (bytes->size() != 32) return std::unexpected(fmt::format("expected 32-byte key, got {}", bytes->size()));
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

std::expected<asio::ip::address_v4, std::string> device_address(const std::vector<std::string>& addresses) {
  for (const auto& entry : addresses) {
    const std::string_view text = std::string_view(entry).substr(0, entry.find('/'));
    auto ip = net::parse_ip(text);
    if (ip && ip->is_v4()) return ip->to_v4();
  }
  return std::unexpected("no IPv4 address in [Interface]");
}

std::size_t buffer_size(std::uint16_t mtu) { return std::max<std::size_t>(mtu, 1500) + 64; }

std::expected<Record, std::string> setup(const WgConfig& config, const SplitRoutes& routes,
                                         asio::any_io_executor executor, const HostChanges& host) {
  // 1. Keys.
  auto private_key = decode_key(config.private_key);
  if (!private_key) return std::unexpected(private_key.error());
  auto peer_key = decode_key(config.peer.public_key);
  if (!peer_key) return std::unexpected(peer_key.error());
  std::optional<Key> preshared;
  if (config.peer.preshared_key && !config.peer.preshared_key->empty()) {
    auto psk = decode_key(*config.peer.preshared_key);
    if (!psk) return std::unexpected(psk.error());
    preshared = *psk;
    sodium_memzero(psk->data(), psk->size());
  }

  // 2. Session, with a random index.
  velk_wireguard::SessionConfig session_config;
  session_config.private_key = to_secret(*private_key);
  std::copy(peer_key->begin(), peer_key->end(), session_config.peer_public_key.begin());
  if (preshared) session_config.preshared_key = to_secret(*preshared);
  session_config.persistent_keepalive = config.peer.persistent_keepalive;
  session_config.mtu = config.mtu.value_or(k_default_mtu);
  randombytes_buf(&session_config.index, sizeof session_config.index);
  sodium_memzero(private_key->data(), private_key->size());
  if (preshared) sodium_memzero(preshared->data(), preshared->size());
  auto session = std::make_shared<Guarded<velk_wireguard::Session>>(session_config);

  // 3, 4. Address and MTU.
  auto address = device_address(config.addresses);
  if (!address) return std::unexpected(address.error());
  const std::uint16_t mtu = config.mtu.value_or(k_default_mtu);

  // 5, 6. Device.
  auto tun = create_tun(*address, mtu, host.device_offload);
  if (!tun) return std::unexpected(tun.error());
  logger().info("VPN: TUN device '{}' addr={} mtu={}", tun->name(), address->to_string(), mtu);

  // 7. Socket (never connected: every send names the endpoint).
  const udp::endpoint endpoint(config.peer.endpoint.ip, config.peer.endpoint.port);
  auto udp_fd = open_udp(endpoint);
  if (!udp_fd) return std::unexpected(udp_fd.error());
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  socket->assign(endpoint.protocol(), udp_fd->get(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("udp socket: cannot register with the asynchronous runtime: {}", ec.message()));
  udp_fd->release();
  asio::posix::stream_descriptor device(executor);
  device.assign(tun->fd(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("tun device: cannot register with the asynchronous runtime: {}", ec.message()));
  tun->release();
  device.non_blocking(true, ec);
  socket->non_blocking(true, ec);

  Record record{std::move(device), tun->name(), endpoint, std::move(session),
                std::move(socket), mtu,         {},       tun->vnet_header()};

  // 8. Routes, then 9. DNS.
  if (host.install_routes) {
    if (auto step = host.install_routes(record.device_name, endpoint.address(), routes))
      record.undo.push(std::move(*step));
  }
  if (!config.dns.empty() && host.install_dns) {
    if (auto step = host.install_dns(config.dns)) record.undo.push(std::move(*step));
  }
  return record;
}

namespace {

// While traffic flows the loop keeps the thread it runs on: it waits for its
// sources itself, a moment at a time, rather than through the runtime,
// whose every wake-up resumes it on whichever of its threads woke (a
// thread hand-off and a cold cache each time). A turn lasts while the loop
// finds work within a moment of waiting, for a budget of a few
// milliseconds at most; then the loop hands the thread back: asleep
// through the runtime when idle, or behind the runtime's other work when
// the budget is spent. The service's other tasks run on the runtime's other
// threads meanwhile, and on this one between turns.
class Turn {
public:
  static constexpr std::chrono::milliseconds k_budget{2};
  static constexpr std::chrono::milliseconds k_linger{1}; // the moment: idle that long ends the turn

  void begin() { until_ = std::chrono::steady_clock::now() + k_budget; }
  bool lasts() const { return std::chrono::steady_clock::now() < until_; }

private:
  std::chrono::steady_clock::time_point until_{};
};

// A wait through the runtime for one descriptor's readiness, behind a gate
// (readiness::Gate): the runtime hears of the descriptor only while the
// loop waits so.
class Waker {
public:
  static std::expected<Waker, std::string> create(const asio::any_io_executor& executor, int fd,
                                                  readiness::Gate::Ready ready) {
    auto gate = readiness::Gate::create(fd, ready);
    if (!gate) return std::unexpected(gate.error());
    Waker waker(executor, std::move(*gate));
    boost::system::error_code assigned;
    waker.wakes_.assign(waker.gate_.fd(), assigned);
    if (assigned)
      return std::unexpected(
          fmt::format("epoll: cannot register with the asynchronous runtime: {}", assigned.message()));
    return waker;
  }

  Waker(Waker&&) = default;
  // The gate owns its descriptor; the runtime only watched it.
  ~Waker() { (void)wakes_.release(); }

  // Completes once the descriptor is ready (at once when it is already);
  // an error when the wait was cancelled or could not be armed.
  asio::awaitable<boost::system::error_code> wait() {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto woken = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          // The runtime wakes a wait on the gate's turning readable, not on
          // its being so: the wait is in place before the gate is armed.
          wakes_.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
          if (auto ec = gate_.arm()) {
            logger().warn("VPN: tunnel loop wait: {}", ec.message());
            boost::system::error_code ignored;
            wakes_.cancel(ignored);
          }
        },
        token);
    auto [ec] = co_await std::move(woken);
    gate_.take();
    co_return ec;
  }

private:
  Waker(const asio::any_io_executor& executor, readiness::Gate gate)
      : gate_(std::move(gate)), wakes_(executor) {}

  readiness::Gate gate_;
  asio::posix::stream_descriptor wakes_;
};

// The loop's state and its handling of one event each. An event moves a
// batch: every packet the device has queued (up to a batch), or every
// datagram the socket has queued, so that the system calls and the kernel's
// work per packet are shared by the batch. The batch's encryption or
// decryption runs on the loop's thread and the loop's own crypto threads,
// if any (started with it, joined when it ends): the runtime's threads
// serve the rest of the engine and a batch's work, tens of microseconds, is
// too short to post to them and wait for asynchronously. The session's
// ordered work stays on the loop's thread (aead_batch.hpp).
class Loop {
public:
  static constexpr std::size_t k_batch = 64; // reads or datagrams per event
  // Packets per send. More would overrun a peer's socket buffer of the
  // common default size (about 90 full datagrams) in one burst.
  static constexpr std::size_t k_outgoing = 64;
  // Besides the loop's thread; 0 runs every batch on it. Measured on the
  // benchmark's test bed (wireguard_bench.sh, both ends ours): the AEAD is a
  // tenth of the loop's work per packet, the device and the socket take the
  // rest, and the loop is no faster with one crypto thread (three are
  // slower) while a thread costs a third more CPU per GB in wake-ups and
  // spinning. A machine with slower ciphers may want one.
  static constexpr std::size_t k_crypto_threads = 0;
  // Messages per receive with UDP_GRO, each up to 64 KiB and up to 64
  // datagrams: as many datagrams as k_batch plain ones and more, in half a
  // megabyte.
  static constexpr std::size_t k_offload_messages = 8;

  Loop(Record& t, int device, int socket, Turn& turn, Waker& room, Counter received, Counter sent)
      : t_(t),
        device_(device),
        socket_(socket),
        turn_(turn),
        room_(room),
        received_(std::move(received)),
        sent_(std::move(sent)),
        frame_(t.offload ? velk_tun::offload::k_max_frame : 0),
        plain_buf_(buffer_size(t.mtu)),
        out_buf_(buffer_size(t.mtu)),
        outgoing_(buffer_size(t.mtu), k_outgoing),
        incoming_(buffer_size(t.mtu), k_batch),
        sealing_(k_outgoing),
        opening_(k_offload_messages * udp_batch::k_max_segments),
        crypto_(velk_lib::workers::Workers::useful_threads(k_crypto_threads)),
        endpoint_text_(endpoint_text(t.endpoint)) {
    // Offloads go on and off together: with the device's, the socket's
    // receive offload where the kernel has it.
    if (t.offload) incoming_.enable_receive_offload(socket_, k_offload_messages);
  }

  template <class Fn>
  velk_wireguard::Result call(Fn&& fn) {
    return t_.session->with_lock([&](velk_wireguard::Session& s) { return fn(s, std::span(out_buf_)); });
  }

  // Waits for room in the socket's send buffer (or its error): a moment on
  // the loop's thread while the turn lasts, else through the runtime.
  asio::awaitable<boost::system::error_code> writable() {
    if (turn_.lasts()) {
      pollfd p{socket_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(Turn::k_linger.count())) > 0) co_return boost::system::error_code{};
    }
    auto waiting = room_.wait();
    auto ec = co_await std::move(waiting);
    turn_.begin();
    co_return ec;
  }

  // Sends one datagram; waits for room when the socket buffer is full.
  asio::awaitable<boost::system::error_code> send(std::span<const std::uint8_t> packet) {
    static constexpr int k_attempts = 100; // each after a wait for room, or an interruption
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
      if (::sendto(socket_, packet.data(), packet.size(), MSG_DONTWAIT, t_.endpoint.data(),
                   static_cast<socklen_t>(t_.endpoint.size())) >= 0)
        co_return boost::system::error_code{};
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK)
        co_return boost::system::error_code(error, boost::system::system_category());
      auto waiting = writable();
      if (auto ec = co_await std::move(waiting)) co_return ec;
    }
    co_return boost::system::error_code(asio::error::would_block);
  }

  // Sends the batch of encapsulated packets, waiting for room when the socket
  // buffer is full. Each counts as sent whether or not the kernel took it.
  asio::awaitable<void> flush() {
    if (outgoing_.empty()) co_return;
    sealing_.run(&crypto_);
    sealing_.clear();
    while (outgoing_.send(socket_, t_.endpoint.data(), static_cast<socklen_t>(t_.endpoint.size()))) {
      auto waiting = writable();
      if (co_await std::move(waiting)) break;
    }
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < outgoing_.size(); ++i) bytes += outgoing_.length(i);
    sent_->fetch_add(bytes, std::memory_order_relaxed);
    outgoing_.clear();
  }

  asio::awaitable<void> initial_handshake() {
    auto r = call([](velk_wireguard::Session& s, std::span<std::uint8_t> out) {
      return s.format_handshake_initiation(out, false);
    });
    if (r.action != velk_wireguard::Action::write_to_network) co_return;
    auto ec = co_await send(r.packet);
    if (ec) {
      logger().warn("VPN: initial handshake send to {} failed: {}", endpoint_text_, ec.message());
      co_return;
    }
    sent_->fetch_add(r.packet.size(), std::memory_order_relaxed);
    logger().info("VPN: WireGuard initial handshake sent to {}", endpoint_text_);
  }

  asio::awaitable<void> on_tick() {
    auto r =
        call([](velk_wireguard::Session& s, std::span<std::uint8_t> out) { return s.update_timers(out); });
    if (r.action == velk_wireguard::Action::error) {
      logger().warn("VPN: update_timers: {}", name_of(r));
    } else if (r.action == velk_wireguard::Action::write_to_network) {
      sent_->fetch_add(r.packet.size(), std::memory_order_relaxed);
      if (auto ec = co_await send(r.packet))
        logger().warn("VPN: handshake/keepalive send to {} failed: {}", endpoint_text_, ec.message());
    }
    if (!handshake_logged_) {
      auto since =
          t_.session->with_lock([](velk_wireguard::Session& s) { return s.time_since_last_handshake(); });
      if (since) {
        handshake_logged_ = true;
        logger().info("VPN: WireGuard handshake complete — session established");
      }
    }
  }

  enum class Read { nothing, handled, failed };

  // Encapsulates the packet already in place behind the next outgoing
  // slot's transport header (the session moves nothing then).
  void encapsulate_in_slot(std::span<std::uint8_t> slot, std::size_t n) {
    auto r = t_.session->with_lock([&](velk_wireguard::Session& s) {
      return s.encapsulate_deferred(slot.subspan(velk_wireguard::TRANSPORT_HEADER_LEN, n), slot, sealing_);
    });
    if (r.action == velk_wireguard::Action::error)
      logger().warn("VPN: encap: {}", name_of(r));
    else if (r.action == velk_wireguard::Action::write_to_network)
      outgoing_.commit(r.packet.size());
  }

  // Reads what the device has queued, up to a batch of reads, encapsulates
  // each packet and sends them together. A plain device is read straight
  // into the outgoing slots; an offloading one into the frame buffer, whose
  // large segments are cut into packets there.
  asio::awaitable<Read> on_tun_ready() {
    Read outcome = Read::nothing;
    const int fd = device_;
    for (std::size_t k = 0; k < k_batch; ++k) {
      // At most k_batch plain reads per event: the batch never fills here.
      auto into =
          t_.offload ? std::span(frame_) : outgoing_.slot().subspan(velk_wireguard::TRANSPORT_HEADER_LEN);
      const ssize_t n = ::read(fd, into.data(), into.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (outcome == Read::nothing) outcome = Read::handled;
      if (n < 0) {
        logger().warn("VPN: TUN read err: {}", std::strerror(errno));
        outcome = Read::failed;
        break;
      }
      if (n == 0) continue;
      if (!t_.offload) {
        encapsulate_in_slot(outgoing_.slot(), static_cast<std::size_t>(n));
        continue;
      }
      const auto frame = into.first(static_cast<std::size_t>(n));
      const std::size_t count = velk_tun::offload::packet_count(frame);
      // A segment's packets go out together where they fit in one batch.
      if (outgoing_.size() + count > k_outgoing) co_await flush();
      for (std::size_t i = 0; i < count; ++i) {
        if (outgoing_.full()) co_await flush();
        auto room = outgoing_.slot();
        const std::size_t length =
            velk_tun::offload::write_packet(frame, i, room.subspan(velk_wireguard::TRANSPORT_HEADER_LEN));
        if (length > 0) encapsulate_in_slot(room, length);
      }
    }
    co_await flush();
    co_return outcome;
  }

  asio::awaitable<void> on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
    received_->fetch_add(datagram.size(), std::memory_order_relaxed);
    if (!same_source(from, t_.endpoint)) co_return;
    const auto plain = std::span(plain_buf_);
    auto r =
        t_.session->with_lock([&](velk_wireguard::Session& s) { return s.decapsulate(datagram, plain); });
    // Bounded: the session's queue holds at most MAX_QUEUED_PACKETS.
    for (std::size_t round = 0; round <= velk_wireguard::MAX_QUEUED_PACKETS + 1; ++round) {
      switch (r.action) {
        case velk_wireguard::Action::error:
          logger().warn("VPN: decap: {}", name_of(r));
          co_return;
        case velk_wireguard::Action::done:
          co_return;
        case velk_wireguard::Action::write_to_tunnel_v4:
        case velk_wireguard::Action::write_to_tunnel_v6:
          deliver(r.packet);
          co_return;
        case velk_wireguard::Action::write_to_network:
          co_await send(r.packet);
          sent_->fetch_add(r.packet.size(), std::memory_order_relaxed);
          r = t_.session->with_lock([&](velk_wireguard::Session& s) { return s.decapsulate({}, plain); });
          break;
      }
    }
  }

  // A packet for the device: written at once, or on an offloading device
  // joined to the packets of its flow before it.
  void deliver(std::span<const std::uint8_t> packet) {
    if (!t_.offload) {
      write_to_device(packet);
    } else if (!joined_.add(packet)) {
      write_joined();
      joined_.add(packet);
    }
  }

  // Opens the transport datagrams gathered so far, then takes them through
  // the session and to the device in the order they came.
  void deliver_opened() {
    if (opening_.empty()) return;
    opening_.run(&crypto_);
    for (std::size_t j = 0; j < opening_.size(); ++j) {
      auto r =
          t_.session->with_lock([&](velk_wireguard::Session& s) { return s.complete_deferred(opening_, j); });
      if (r.action == velk_wireguard::Action::error)
        logger().warn("VPN: decap: {}", name_of(r));
      else if (r.action == velk_wireguard::Action::write_to_tunnel_v4 ||
               r.action == velk_wireguard::Action::write_to_tunnel_v6)
        deliver(r.packet);
    }
    opening_.clear();
  }

  void write_to_device(std::span<const std::uint8_t> frame) {
    const ssize_t written = ::write(device_, frame.data(), frame.size());
    if (written < 0)
      logger().warn("VPN: TUN write err: {}", std::strerror(errno));
    else if (written == 0)
      logger().warn("VPN: TUN write err: {}", "wrote no bytes");
  }

  void write_joined() {
    if (joined_.empty()) return;
    write_to_device(joined_.frame());
    joined_.clear();
  }

  // Takes what the socket has queued, up to a batch; on an offloading device
  // the packets of one TCP flow in it are written as one large segment.
  // Transport data is opened together; any other message (a handshake)
  // first lets what came before it through, so the order holds.
  asio::awaitable<Read> on_udp_ready() {
    std::size_t count = 0;
    const std::error_code ec = incoming_.receive(socket_, count);
    if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block)
      co_return Read::nothing;
    if (ec) {
      logger().warn("VPN: UDP recv err: {}", ec.message());
      co_return Read::failed;
    }
    for (std::size_t i = 0; i < count; ++i) {
      udp::endpoint from;
      const socklen_t length =
          std::min<socklen_t>(incoming_.source_length(i), static_cast<socklen_t>(from.capacity()));
      std::memcpy(from.data(), incoming_.source(i), length);
      from.resize(length);
      const auto datagram = incoming_.datagram(i);
      if (!velk_wireguard::Session::is_transport_data(datagram)) {
        deliver_opened();
        co_await on_datagram(datagram, from);
        continue;
      }
      received_->fetch_add(datagram.size(), std::memory_order_relaxed);
      if (!same_source(from, t_.endpoint)) continue;
      auto r = t_.session->with_lock(
          [&](velk_wireguard::Session& s) { return s.decapsulate_deferred(datagram, opening_); });
      if (r.action == velk_wireguard::Action::error) logger().warn("VPN: decap: {}", name_of(r));
    }
    deliver_opened();
    write_joined();
    co_return Read::handled;
  }

  Record& t_;
  const int device_, socket_; // the record's, out of the runtime's sight
  Turn& turn_;
  Waker& room_; // the socket's room to send
  Counter received_, sent_;
  std::vector<std::uint8_t> frame_, plain_buf_, out_buf_;
  udp_batch::SendBatch outgoing_;
  udp_batch::RecvBatch incoming_;
  velk_tun::offload::Coalescer joined_;
  velk_wireguard::AeadBatch sealing_, opening_;
  velk_lib::workers::Workers crypto_;
  std::string endpoint_text_;
  bool handshake_logged_ = false;
};

// What the loop sleeps on when no source has anything: one descriptor that
// turns readable when any of the four does (the stop signal, the tick's
// alarm, the device, the socket). Waking is then one wait that completes,
// with nothing to cancel and nothing to spawn, and what woke it is asked
// without reading. While the turn lasts the loop waits on it itself, for a
// moment; then through the runtime, behind the gate.
class Sleep {
public:
  static constexpr std::uint32_t k_stop = 1, k_tick = 2, k_device = 4, k_socket = 8;

  static std::expected<Sleep, std::string> create(const asio::any_io_executor& executor, int device,
                                                  int socket, const StopReceiver& stop, Turn& turn) {
    auto set = readiness::Set::create();
    if (!set) return std::unexpected(set.error());
    auto alarm = readiness::Alarm::create();
    if (!alarm) return std::unexpected(alarm.error());
    std::error_code ec;
    // A default-made receiver never fires and has no descriptor.
    if (const int fd = stop.descriptor(); fd >= 0) ec = set->add(fd, k_stop);
    if (!ec) ec = set->add(alarm->fd(), k_tick);
    if (!ec) ec = set->add(device, k_device);
    if (!ec) ec = set->add(socket, k_socket);
    if (ec) return std::unexpected(fmt::format("epoll: {}", ec.message()));
    auto waker = Waker::create(executor, set->fd(), readiness::Gate::Ready::read);
    if (!waker) return std::unexpected(waker.error());
    return Sleep(std::move(*set), std::move(*alarm), std::move(*waker), turn);
  }

  // Waits until one of the four is ready unless one is already (it may have
  // turned so since it was last asked); returns those ready.
  asio::awaitable<std::uint32_t> until_ready(std::chrono::steady_clock::time_point next_tick) {
    if (next_tick != alarm_at_) {
      if (auto ec = alarm_.set(next_tick)) logger().warn("VPN: tick alarm: {}", ec.message());
      alarm_at_ = next_tick;
    }
    if (const auto ready = set_.ready()) co_return ready;
    if (turn_.lasts()) {
      if (const auto ready = set_.wait(Turn::k_linger)) co_return ready;
    }
    auto waiting = waker_.wait();
    if (const auto ec = co_await std::move(waiting)) throw boost::system::system_error(ec);
    turn_.begin();
    co_return set_.ready();
  }

private:
  Sleep(readiness::Set set, readiness::Alarm alarm, Waker waker, Turn& turn)
      : set_(std::move(set)), alarm_(std::move(alarm)), waker_(std::move(waker)), turn_(turn) {}

  readiness::Set set_;
  readiness::Alarm alarm_;
  std::chrono::steady_clock::time_point alarm_at_{};
  Waker waker_; // watches set_: declared after it, gone before it
  Turn& turn_;
};

} // namespace

asio::awaitable<void> run(Record tunnel, Counter received, Counter sent, StopReceiver stop) {
  auto executor = co_await asio::this_coro::executor;
  // The loop waits for its device and socket itself, or through a gate: the
  // runtime watches neither, so that no packet's arrival wakes a thread of
  // its own while the loop is at work.
  const process::Fd device(tunnel.device.release());
  boost::system::error_code released;
  const process::Fd socket(tunnel.socket->release(released));
  for (const int fd : {device.get(), socket.get()})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Turn turn;
  auto sleep = Sleep::create(executor, device.get(), socket.get(), stop, turn);
  if (!sleep) {
    logger().warn("VPN: tunnel loop cannot wait for its sources: {}", sleep.error());
    co_return;
  }
  auto room = Waker::create(executor, socket.get(), readiness::Gate::Ready::write);
  if (!room) {
    logger().warn("VPN: tunnel loop cannot wait for its sources: {}", room.error());
    co_return;
  }
  Loop loop(tunnel, device.get(), socket.get(), turn, *room, std::move(received), std::move(sent));
  turn.begin();
  auto next_tick = std::chrono::steady_clock::now(); // the first tick is due at once
  std::minstd_rand pick(std::random_device{}());

  co_await loop.initial_handshake();

  // A source that had nothing to read is not asked again until the sleep
  // says it is ready: under one-way load this saves a failing system call
  // per batch, and the order of checking stays random.
  bool tun_may_have_data = true, udp_may_have_data = true;
  for (;;) {
    bool handled = false;
    const unsigned start = pick() % 4;
    for (unsigned k = 0; k < 4 && !handled; ++k) {
      switch ((start + k) % 4) {
        case 0: // stop signal: a value sent or the sender gone
          if (stop.stop_requested()) {
            logger().info("VPN: tunnel loop stopping");
            co_return;
          }
          break;
        case 1: { // timer tick
          const auto now = std::chrono::steady_clock::now();
          if (now >= next_tick) {
            next_tick = std::max(next_tick + k_timer_tick, now);
            co_await loop.on_tick();
            handled = true;
          }
          break;
        }
        case 2: { // packets from the device
          if (!tun_may_have_data) break;
          auto outcome = co_await loop.on_tun_ready();
          if (outcome == Loop::Read::failed) co_return;
          handled = outcome == Loop::Read::handled;
          tun_may_have_data = handled;
          break;
        }
        case 3: { // datagrams from the network
          if (!udp_may_have_data) break;
          auto outcome = co_await loop.on_udp_ready();
          if (outcome == Loop::Read::failed) co_return;
          handled = outcome == Loop::Read::handled;
          udp_may_have_data = handled;
          break;
        }
      }
    }
    if (handled) {
      if (!turn.lasts()) {
        // The budget is spent with work still coming: the runtime's other
        // work queued here goes first, then the loop carries on, as a
        // continuation of this thread's.
        auto yielding = asio::defer(executor, asio::use_awaitable);
        co_await std::move(yielding);
        turn.begin();
      }
      continue;
    }

    // Nothing ready: sleep until one of the four is.
    auto sleeping = sleep->until_ready(next_tick);
    const std::uint32_t ready = co_await std::move(sleeping);
    tun_may_have_data = (ready & Sleep::k_device) != 0;
    udp_may_have_data = (ready & Sleep::k_socket) != 0;
  }
}

BringUpResult bring_up(const WgConfig& config, const SplitRoutes& routes, asio::any_io_executor executor,
                       Counter received, Counter sent, const HostChanges& host) {
  auto [stop_sender, stop_receiver] = make_stop_signal(executor);
  auto record = setup(config, routes, executor, host);
  if (!record) return std::unexpected(record.error());
  Tunnel started;
  started.undo = std::move(record->undo);
  started.device = record->device_name;
  started.task = spawn_task(
      executor, run(std::move(*record), std::move(received), std::move(sent), std::move(stop_receiver)));
  started.stop = std::move(stop_sender);
  return started;
}

} // namespace velk_lib::vpn::in_process::tunnel
