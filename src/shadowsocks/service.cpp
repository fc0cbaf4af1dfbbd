#include "shadowsocks/service.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "shadowsocks/client.hpp"
#include "shadowsocks/ip_packet.hpp"
#include "shadowsocks/tun_device.hpp"
#include "util/process.hpp"
#include "util/log.hpp"

namespace velk_shadowsocks {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

const auto& logger() {
  static const auto log = velk_lib::log::get("velk_shadowsocks");
  return log;
}

// The fake peer names TCP flows towards the local listener; it must be an
// address the kernel routes into the device.
std::expected<std::uint32_t, std::string> fake_peer_for(const TunLocalConfig& local) {
  if (local.destination) return local.destination->address.to_uint();
  if (local.address.length > 30)
    return std::unexpected(
        fmt::format("tun device {}: an address prefix of /30 or wider, or a destination, is needed",
                    local.interface_name));
  const std::uint32_t addr = local.address.address.to_uint();
  const std::uint32_t network = addr & (~std::uint32_t{0} << (32 - local.address.length));
  return network + 1 == addr ? network + 2 : network + 1;
}

// Readiness of the service's own descriptors (the device and both sockets
// of every TCP relay), gathered by an epoll instance of its own that the
// runtime watches as one descriptor. A wake-up of the runtime then serves
// whatever became ready since, and the coroutine waiting on each descriptor
// resumes right there, on this strand: no handler goes through the runtime's
// queue per chunk, so its threads are not handed work back and forth (which
// cost more than the cipher). The descriptors are registered edge-triggered
// once; their users read or write until EAGAIN before they wait, or, when
// their share of a turn is used up first, ask to come back (again()).
class Poller {
public:
  enum class Ready { read, write };

  explicit Poller(const Strand& strand) : strand_(strand), gate_(strand) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const int gate = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0 || gate < 0) {
      const int err = errno;
      for (const int fd : {epoll_, gate})
        if (fd >= 0) ::close(fd);
      throw boost::system::system_error(err, boost::system::system_category(), "epoll_create1");
    }
    gate_.assign(gate);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    if (::epoll_ctl(gate, EPOLL_CTL_ADD, epoll_, &event) < 0) {
      const int err = errno;
      ::close(epoll_);
      throw boost::system::system_error(err, boost::system::system_category(), "epoll_ctl");
    }
  }
  ~Poller() { ::close(epoll_); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `fd` (which stays the caller's) under a fresh key.
  std::uint64_t add(int fd) {
    const std::uint64_t key = next_key_++;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0)
      throw boost::system::system_error(errno, boost::system::system_category(), "epoll_ctl");
    watches_.emplace(key, Watch{});
    return key;
  }

  // Stops watching, before `fd` is closed; its waiters fail with
  // operation_aborted.
  void remove(std::uint64_t key, int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    const auto it = watches_.find(key);
    if (it == watches_.end()) return;
    Watch watch = std::move(it->second);
    watches_.erase(it);
    abort(watch.read);
    abort(watch.write);
  }

  // Completes when the descriptor under `key` may be ready again; throws
  // system_error (operation_aborted once removed or cancelled).
  asio::awaitable<void> wait(std::uint64_t key, Ready ready) { return wait_for(key, ready, false); }

  // For a reader that stopped with more to read because its share of the
  // turn was used up: completes in the next round of this turn, or early in
  // the next turn, whether or not the descriptor reports anything meanwhile
  // (edge-triggered, it reports nothing more of what it held already).
  asio::awaitable<void> again(std::uint64_t key) { return wait_for(key, Ready::read, true); }

  // Whether the current turn's time is used up; always so between turns.
  bool turn_over() const { return std::chrono::steady_clock::now() >= turn_until_; }

  // Serves readiness until cancelled or the instance fails.
  asio::awaitable<void> run() {
    for (;;) {
      if (serve_ready()) {
        // More is ready than one turn serves: let the runtime's other work in.
        co_await asio::post(strand_, asio::use_awaitable);
      } else {
        auto wait = wait_for_runtime();
        co_await std::move(wait);
        epoll_event report{};
        ::epoll_wait(gate_.native_handle(), &report, 1, 0); // takes the report: shut
      }
    }
  }

private:
  asio::awaitable<void> wait_for(std::uint64_t key, Ready ready, bool again) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this, key, ready, again](auto handler) {
          const auto it = watches_.find(key);
          Waiter waiter;
          waiter.slot = asio::get_associated_cancellation_slot(handler);
          waiter.handler = std::make_unique<ResumerOf<decltype(handler)>>(std::move(handler));
          if (it == watches_.end()) return abort(waiter);
          if (again && !in_turn_) return resume_later(waiter); // no turn is under way to come back to
          Waiter& slot_of = ready == Ready::read ? it->second.read : it->second.write;
          if (waiter.slot.is_connected())
            waiter.slot.assign([this, key, ready](asio::cancellation_type) { cancel(key, ready); });
          slot_of = std::move(waiter);
          if (again) again_.push_back(key);
        },
        asio::use_awaitable);
  }

  // The runtime hears of our descriptors only while we wait for it: the gate
  // passes one report, then stays shut until it is armed again. It is armed
  // once the runtime's wait is in place, so that the report which arming
  // makes when something is ready already finds the wait.
  asio::awaitable<void> wait_for_runtime() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this](auto handler) {
          gate_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
          epoll_event event{};
          event.events = EPOLLIN | EPOLLONESHOT;
          if (::epoll_ctl(gate_.native_handle(), EPOLL_CTL_MOD, epoll_, &event) < 0) {
            logger()->warn("the service's poller could not be armed: {}", std::strerror(errno));
            boost::system::error_code ignored;
            gate_.cancel(ignored); // ends the wait, and with it the service
          }
        },
        asio::use_awaitable);
  }

  // A suspended coroutine's completion handler, of whatever type.
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };
  template <typename H>
  struct ResumerOf final : Resumer {
    explicit ResumerOf(H h) : handler(std::move(h)) {}
    void resume(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };
  using Handler = std::unique_ptr<Resumer>;
  struct Waiter {
    Handler handler;
    asio::cancellation_slot slot;
  };
  struct Watch {
    Waiter read;
    Waiter write;
  };

  static Handler take(Waiter& waiter) {
    if (waiter.slot.is_connected()) waiter.slot.clear();
    waiter.slot = {};
    return std::move(waiter.handler);
  }

  // Failures complete later, on the strand, never inside the caller.
  void abort(Waiter& waiter) { complete_later(waiter, asio::error::operation_aborted); }
  void resume_later(Waiter& waiter) { complete_later(waiter, {}); }
  void complete_later(Waiter& waiter, boost::system::error_code ec) {
    if (!waiter.handler) return;
    asio::post(strand_, [handler = std::shared_ptr<Resumer>(take(waiter)), ec] { handler->resume(ec); });
  }

  void cancel(std::uint64_t key, Ready ready) {
    const auto it = watches_.find(key);
    if (it != watches_.end()) abort(ready == Ready::read ? it->second.read : it->second.write);
  }

  // One turn: true when it stopped with events still coming or readers
  // still to come back to. While traffic flows the turn waits a moment for
  // the next events itself rather than going back to the runtime, whose
  // wake-up costs several thread hand-offs; the turn is short, so the
  // strand's other work waits little. Each round serves a batch of events,
  // then the readers that asked to come back.
  bool serve_ready() {
    constexpr int k_batch = 64;
    constexpr int k_linger_ms = 1;
    epoll_event events[k_batch];
    turn_until_ = std::chrono::steady_clock::now() + k_turn;
    in_turn_ = true;
    const struct EndOfTurn {
      bool& in_turn;
      ~EndOfTurn() { in_turn = false; }
    } end_of_turn{in_turn_};
    int timeout_ms = 0;
    while (!turn_over()) {
      const int n = ::epoll_wait(epoll_, events, k_batch, again_.empty() ? timeout_ms : 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw boost::system::system_error(errno, boost::system::system_category(), "epoll_wait");
      for (int i = 0; i < n; ++i) resume(events[i]);
      if (!again_.empty()) {
        resume_again();
        timeout_ms = 0;
      } else if (n > 0) {
        timeout_ms = 0;
      } else if (timeout_ms > 0) {
        return false;
      } else {
        timeout_ms = k_linger_ms;
      }
    }
    return true;
  }

  // The readers that asked to come back; those that ask again wait for the
  // next round.
  void resume_again() {
    coming_back_.swap(again_);
    for (const std::uint64_t key : coming_back_) {
      const auto it = watches_.find(key);
      if (it == watches_.end()) continue; // removed meanwhile
      if (Handler reader = take(it->second.read)) reader->resume({});
    }
    coming_back_.clear();
  }

  void resume(const epoll_event& event) {
    const auto it = watches_.find(event.data.u64);
    if (it == watches_.end()) return;
    constexpr std::uint32_t trouble = EPOLLERR | EPOLLHUP;
    Handler reader = event.events & (EPOLLIN | EPOLLRDHUP | trouble) ? take(it->second.read) : Handler();
    Handler writer = event.events & (EPOLLOUT | trouble) ? take(it->second.write) : Handler();
    // Both are taken first: the reader may close the descriptor and forget it.
    if (reader) reader->resume({});
    if (writer) writer->resume({});
  }

  static constexpr auto k_turn = std::chrono::milliseconds(2);

  Strand strand_;
  int epoll_ = -1;                      // our descriptors
  asio::posix::stream_descriptor gate_; // holds epoll_ for the runtime
  std::uint64_t next_key_ = 1;
  std::unordered_map<std::uint64_t, Watch> watches_;
  bool in_turn_ = false;
  std::chrono::steady_clock::time_point turn_until_{};
  std::vector<std::uint64_t> again_;       // readers to come back to in the next round
  std::vector<std::uint64_t> coming_back_; // the round being served
};

// One accepted TCP connection and its tunnel to the server, on raw
// descriptors that only the Poller watches.
struct TcpRelay {
  TcpRelay(std::shared_ptr<Poller> watcher, int local, const ServerEndpoint& server, Target target)
      : watcher(std::move(watcher)),
        poller(*this->watcher),
        local(local),
        local_key(poller.add(local)),
        sealer(server, target),
        opener(server.method, server.master_key.span()),
        target(std::move(target)) {}
  ~TcpRelay() { close(); }

  void attach_remote(int fd) {
    remote = fd;
    remote_key = poller.add(fd);
  }

  // Resets the application's connection and drops the tunnel.
  void abort() {
    if (local >= 0) {
      const linger reset{1, 0};
      ::setsockopt(local, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close();
  }

  void close() {
    closed = true;
    for (auto [fd, key] : {std::pair{&local, local_key}, std::pair{&remote, remote_key}}) {
      if (*fd < 0) continue;
      poller.remove(key, *fd);
      ::close(std::exchange(*fd, -1));
    }
  }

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

[[noreturn]] void throw_errno(int err) {
  throw boost::system::system_error(err, boost::system::system_category());
}

// Reads what `fd` has into this thread's scratch buffer, waiting when it has
// nothing; empty at its end. The bytes are to be used before the next
// suspension.
asio::awaitable<std::span<std::uint8_t>> read_some(Poller& poller, const int& fd, std::uint64_t key,
                                                   IdleTracker& idle, const std::function<void()>& release) {
  for (;;) {
    const auto scratch = scratch_buffer();
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n >= 0) co_return scratch.first(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw_errno(errno);
    if (idle.release_now()) release();
    idle.waiting();
    auto wait = poller.wait(key, Poller::Ready::read);
    co_await std::move(wait);
    idle.woke();
  }
}

// Writes all of `data`, straight away while the socket takes it.
asio::awaitable<void> write_all(Poller& poller, const int& fd, std::uint64_t key,
                                std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw_errno(errno);
    auto wait = poller.wait(key, Poller::Ready::write);
    co_await std::move(wait);
  }
}

// Both directions hold buffers only while data flows: they read into the
// scratch buffer and let go of their own buffers before a wait when they
// have been idle (IdleTracker). A thousand idle flows then cost little memory.

asio::awaitable<void> relay_upstream(TcpRelay& relay) {
  IdleTracker idle;
  const std::function<void()> release = [&] {
    if (relay.sealed.empty()) std::vector<std::uint8_t>().swap(relay.sealed);
  };
  for (;;) {
    auto reading = read_some(relay.poller, relay.local, relay.local_key, idle, release);
    const auto data = co_await std::move(reading);
    if (data.empty()) {
      ::shutdown(relay.remote, SHUT_WR);
      co_return;
    }
    relay.sealed.clear();
    relay.sealer.seal(data, relay.sealed);
    // The write finishes before the next read: a slow server slows the
    // application down instead of filling memory.
    auto writing = write_all(relay.poller, relay.remote, relay.remote_key, relay.sealed);
    co_await std::move(writing);
    relay.sealed.clear();
  }
}

asio::awaitable<void> relay_downstream(TcpRelay& relay) {
  IdleTracker idle;
  const std::function<void()> release = [&] {
    std::vector<std::uint8_t>().swap(relay.opened);
    relay.opener.release_buffers();
  };
  for (;;) {
    auto reading = read_some(relay.poller, relay.remote, relay.remote_key, idle, release);
    const auto data = co_await std::move(reading);
    if (data.empty()) {
      if (!relay.opener.at_boundary())
        throw ProtocolError("server closed the stream in the middle of a chunk");
      ::shutdown(relay.local, SHUT_WR);
      co_return;
    }
    relay.opened.clear();
    if (auto fed = relay.opener.feed(data, relay.opened); !fed) throw ProtocolError(fed.error());
    if (relay.opened.empty()) continue;
    auto writing = write_all(relay.poller, relay.local, relay.local_key, relay.opened);
    co_await std::move(writing);
  }
}

asio::awaitable<void> run_relay(std::shared_ptr<TcpRelay> relay, std::shared_ptr<const ServerEndpoint> server,
                                std::chrono::milliseconds connect_timeout) {
  try {
    auto connecting = connect_server(*server, connect_timeout);
    asio::ip::tcp::socket socket = co_await std::move(connecting);
    if (relay->closed) co_return;
    relay->attach_remote(socket.release());
    // The target is announced at once, with whatever the application has
    // sent already: protocols where the server speaks first must not wait.
    const auto scratch = scratch_buffer();
    const ssize_t n = ::recv(relay->local, scratch.data(), scratch.size(), 0);
    if (n < 0 && errno != EAGAIN) throw_errno(errno);
    relay->sealer.seal({scratch.data(), n > 0 ? static_cast<std::size_t>(n) : 0}, relay->sealed);
    auto writing = write_all(relay->poller, relay->remote, relay->remote_key, relay->sealed);
    co_await std::move(writing);
    relay->sealed.clear();
    if (n == 0) {
      ::shutdown(relay->remote, SHUT_WR);
      co_await relay_downstream(*relay);
    } else {
      co_await (relay_upstream(*relay) && relay_downstream(*relay));
    }
    relay->close();
  } catch (const std::exception& e) {
    if (!relay->closed) logger()->debug("tcp flow to {} ended: {}", relay->target.to_string(), e.what());
    relay->abort();
  }
}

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

// The device side: the packet loop, the listener, the UDP flows and the
// sweeper, all on one strand.
class Core : public std::enable_shared_from_this<Core> {
public:
  Core(asio::any_io_executor io, TunDevice device, std::shared_ptr<const ServerEndpoint> server,
       const TunLocalConfig& local, bool tcp, bool udp, std::uint32_t fake_peer,
       const ServiceOptions& options)
      : io_(std::move(io)),
        strand_(asio::make_strand(io_)),
        name_(device.name()),
        poller_(std::make_shared<Poller>(strand_)),
        device_(std::move(device)),
        server_(std::move(server)),
        tcp_(tcp),
        udp_(udp),
        options_(options),
        device_addr_(local.address.address.to_uint()),
        server_v4_(server_->address.is_v4() ? std::optional<ip::Endpoint>(ip::Endpoint{
                                                  server_->address.to_v4().to_uint(), server_->port})
                                            : std::nullopt),
        nat_(device_addr_, fake_peer, listen(local.address.address), options.tcp) {
    tun_key_ = poller_->add(device_.fd());
    listener_key_ = poller_->add(listener_.get());
  }

  const Strand& strand() const { return strand_; }

  asio::awaitable<std::expected<void, std::string>> serve() {
    std::expected<void, std::string> result;
    // The first loop to end (they end only by failing) stops the others.
    auto [order, e0, e1, e2, e3] = co_await asio::experimental::make_parallel_group(
                                       asio::co_spawn(strand_, poller_->run(), asio::deferred),
                                       asio::co_spawn(strand_, packet_loop(), asio::deferred),
                                       asio::co_spawn(strand_, accept_loop(), asio::deferred),
                                       asio::co_spawn(strand_, sweep_loop(), asio::deferred))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr errors[] = {e0, e1, e2, e3};
    const std::exception_ptr first = errors[order[0]];
    try {
      if (first) std::rethrow_exception(first);
      result = std::unexpected(std::string("service ended unexpectedly"));
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      result = std::unexpected(std::string("service stopped"));
    shutdown();
    logger()->debug("service on {} ended: {}", name_, result ? "ok" : result.error());
    co_return result;
  }

private:
  // The listener is the poller's, like every other descriptor of ours.
  std::uint16_t listen(const asio::ip::address_v4& address) {
    const tcp::endpoint at(address, 0);
    tcp::acceptor acceptor(strand_);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(asio::socket_base::max_listen_connections);
    acceptor.non_blocking(true);
    const std::uint16_t port = acceptor.local_endpoint().port();
    listener_ = velk_lib::process::Fd(acceptor.release());
    return port;
  }

  // Writes one frame (virtio-net header and packet) into the device. Writes
  // into a TUN device do not block for long; a full queue drops the packet
  // as a router would, and TCP retransmits.
  void write_frame(std::span<const iovec> parts) {
    if (device_.fd() < 0) return;
    if (::writev(device_.fd(), parts.data(), static_cast<int>(parts.size())) < 0 && errno != EAGAIN)
      logger()->debug("write to {} failed: {}", name_, std::strerror(errno));
  }

  // A packet we built whole, checksums included: its header asks for nothing.
  void write_packet(std::span<const std::uint8_t> packet) {
    static constexpr std::uint8_t plain_header[ip::vnet_header_size] = {};
    const iovec parts[] = {{const_cast<std::uint8_t*>(plain_header), sizeof plain_header},
                           {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    write_frame(parts);
  }

  asio::awaitable<void> packet_loop() {
    // Room for the largest segment the device hands over, behind its header.
    std::vector<std::uint8_t> buffer(ip::vnet_header_size + 65536);
    for (;;) {
      bool drained = false;
      for (int batch = 0; batch < 256 && !drained; ++batch) {
        const ssize_t n = ::read(device_.fd(), buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            drained = true;
            continue;
          }
          throw std::runtime_error(fmt::format("read from {}: {}", name_, std::strerror(errno)));
        }
        if (static_cast<std::size_t>(n) < ip::vnet_header_size) continue;
        handle_frame({buffer.data(), static_cast<std::size_t>(n)});
      }
      // The device is watched edge-triggered: only a drained one may wait.
      if (drained) {
        auto wait = poller_->wait(tun_key_, Poller::Ready::read);
        co_await std::move(wait);
      } else {
        co_await asio::post(strand_, asio::use_awaitable);
      }
    }
  }

  void handle_frame(std::span<std::uint8_t> frame) {
    const auto header = frame.first(ip::vnet_header_size);
    const auto packet = frame.subspan(ip::vnet_header_size);
    const ip::PacketInfo info = ip::parse(packet);
    // Our own traffic to the server, routed into the device by mistake,
    // would loop through the relay for ever: it never enters.
    if (server_v4_ && info.dst == *server_v4_) return;
    const auto now = TcpNat::Clock::now();
    if (info.kind == ip::Kind::tcp && tcp_) {
      const auto checksum = ip::tcp_checksum_kind(header, info);
      if (!checksum) return;
      const auto whole = packet.first(info.total_size);
      // The header goes back as it came: the kernel finishes the checksum
      // (or trusts it) and keeps a segment of many packets whole.
      if (nat_.on_packet(whole, info, now, *checksum) == TcpNat::Verdict::forward) {
        const iovec parts[] = {{frame.data(), ip::vnet_header_size + whole.size()}};
        write_frame(parts);
      }
    } else if (info.kind == ip::Kind::udp && udp_) {
      handle_udp(packet, info, now);
    }
  }

  void handle_udp(std::span<const std::uint8_t> packet, const ip::PacketInfo& info,
                  TcpNat::Clock::time_point now) {
    if (ip::is_multicast_or_broadcast(info.dst.addr)) return;
    if (!udp_flows_.contains(info.src) && udp_flows_.size() >= options_.max_udp_flows)
      close_oldest_udp_flow();
    auto& flow = udp_flows_[info.src];
    if (!flow) {
      try {
        flow = std::make_shared<UdpFlow>(asio::any_io_executor(strand_), server_);
      } catch (const std::exception& e) {
        logger()->warn("udp flow could not be opened: {}", e.what());
        udp_flows_.erase(info.src);
        return;
      }
      asio::co_spawn(strand_, udp_receive(shared_from_this(), flow, info.src), asio::detached);
    }
    flow->last_seen = now;
    const Target target = Target::ip(asio::ip::address_v4(info.dst.addr), info.dst.port);
    flow->tunnel.send(target, packet.subspan(info.payload_offset, info.total_size - info.payload_offset));
  }

  // Every application source port is a flow (each DNS query a new one), so
  // their number is capped: the flow heard from least recently goes.
  void close_oldest_udp_flow() {
    if (!udp_cap_logged_) {
      logger()->warn(
          "udp flows on {} reached the limit of {}; the least recently used are closed for new ones", name_,
          options_.max_udp_flows);
      udp_cap_logged_ = true;
    }
    const auto oldest = std::min_element(
        udp_flows_.begin(), udp_flows_.end(),
        [](const auto& a, const auto& b) { return a.second->last_seen < b.second->last_seen; });
    if (oldest == udp_flows_.end()) return;
    oldest->second->closed = true;
    oldest->second->tunnel.close();
    udp_flows_.erase(oldest);
  }

  static asio::awaitable<void> udp_receive(std::shared_ptr<Core> self, std::shared_ptr<UdpFlow> flow,
                                           ip::Endpoint app) {
    try {
      for (;;) {
        UdpDatagram datagram = co_await flow->tunnel.receive();
        const auto* from = std::get_if<asio::ip::address>(&datagram.peer.host);
        if (!from || !from->is_v4()) continue; // the device carries IPv4 only
        flow->last_seen = TcpNat::Clock::now();
        const auto packet = ip::build_udp(ip::Endpoint{from->to_v4().to_uint(), datagram.peer.port}, app,
                                          datagram.payload, self->next_ip_id_++);
        self->write_packet(packet);
      }
    } catch (const std::exception& e) {
      if (!flow->closed) logger()->debug("udp flow ended: {}", e.what());
    }
    const auto it = self->udp_flows_.find(app);
    if (it != self->udp_flows_.end() && it->second == flow) self->udp_flows_.erase(it);
  }

  // Each wake-up takes all the listener holds, as far as the poller's turn
  // allows (and a batch at most, so the turn's other descriptors get their
  // share); with connections left it comes back in the next round, since
  // the listener is watched edge-triggered and reports nothing more of them.
  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(strand_);
    for (;;) {
      const Accepting outcome = accept_batch();
      if (outcome == Accepting::drained) {
        auto wait = poller_->wait(listener_key_, Poller::Ready::read);
        co_await std::move(wait);
      } else if (outcome == Accepting::more) {
        auto again = poller_->again(listener_key_);
        co_await std::move(again);
      } else {
        // Out of descriptors and the like: wait a little rather than spin.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  }

  enum class Accepting { drained, more, failed };

  Accepting accept_batch() {
    constexpr int k_accept_batch = 64;
    for (int taken = 0; taken < k_accept_batch; ++taken) {
      if (taken > 0 && poller_->turn_over()) return Accepting::more;
      sockaddr_in peer{};
      socklen_t peer_size = sizeof peer;
      const int fd = listener_ ? ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                                           SOCK_NONBLOCK | SOCK_CLOEXEC)
                               : -1;
      if (fd < 0) {
        if (!listener_) throw boost::system::system_error(asio::error::operation_aborted);
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return Accepting::drained;
        // A connection that went away while it waited, or a network error
        // that belongs to it: the next one may be fine.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT ||
            err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP ||
            err == ENETUNREACH)
          continue;
        logger()->warn("accepting a tcp flow on {} failed: {}", name_, std::strerror(err));
        return Accepting::failed;
      }
      relay_accepted(fd, peer, peer_size);
    }
    return Accepting::more;
  }

  // Relays an accepted connection to the target its flow named; owns `fd`.
  void relay_accepted(int fd, const sockaddr_in& peer, socklen_t peer_size) {
    const auto flow = peer_size >= sizeof peer && peer.sin_family == AF_INET &&
                              ntohl(peer.sin_addr.s_addr) == nat_.fake_peer()
                          ? nat_.lookup(ntohs(peer.sin_port))
                          : std::nullopt;
    if (!flow) {
      ::close(fd);
      return;
    }
    const Target target = Target::ip(asio::ip::address_v4(flow->target.addr), flow->target.port);
    std::shared_ptr<TcpRelay> relay;
    try {
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) throw_errno(errno);
      relay = std::make_shared<TcpRelay>(poller_, fd, *server_, target);
    } catch (const std::exception& e) {
      ::close(fd);
      logger()->warn("tcp flow to {} could not be relayed: {}", target.to_string(), e.what());
      return;
    }
    relays_[ntohs(peer.sin_port)] = relay;
    asio::co_spawn(strand_, run_relay(relay, server_, options_.connect_timeout), asio::detached);
  }

  asio::awaitable<void> sweep_loop() {
    asio::steady_timer timer(strand_);
    for (;;) {
      timer.expires_after(options_.sweep_interval);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = TcpNat::Clock::now();
      for (const std::uint16_t port : nat_.expire(now)) {
        const auto it = relays_.find(port);
        if (it == relays_.end()) continue;
        abort_relay(it->second);
        relays_.erase(it);
      }
      std::erase_if(relays_, [](const auto& entry) { return entry.second.expired(); });
      const auto expired = std::erase_if(udp_flows_, [&](const auto& entry) {
        if (now - entry.second->last_seen < options_.udp_idle) return false;
        entry.second->closed = true;
        entry.second->tunnel.close();
        return true;
      });
      if (udp_flows_.size() < options_.max_udp_flows) udp_cap_logged_ = false;
      // glibc keeps what a burst of flows freed in its arenas; give it back.
      if (expired >= k_trim_after_flows) ::malloc_trim(0);
    }
  }

  static void abort_relay(const std::weak_ptr<TcpRelay>& weak) {
    if (auto relay = weak.lock()) relay->abort();
  }

  void shutdown() {
    if (device_.fd() >= 0) poller_->remove(tun_key_, device_.fd());
    device_.close();
    if (listener_) poller_->remove(listener_key_, listener_.get());
    listener_.reset();
    for (auto& [app, flow] : udp_flows_) {
      flow->closed = true;
      flow->tunnel.close();
    }
    udp_flows_.clear();
    for (auto& [port, relay] : relays_) abort_relay(relay);
    relays_.clear();
  }

  asio::any_io_executor io_;
  Strand strand_;
  std::string name_;
  std::shared_ptr<Poller> poller_;
  TunDevice device_; // the kernel removes the device with its last descriptor
  std::uint64_t tun_key_ = 0;
  velk_lib::process::Fd listener_; // non-blocking
  std::uint64_t listener_key_ = 0;
  std::shared_ptr<const ServerEndpoint> server_;
  bool tcp_;
  bool udp_;
  ServiceOptions options_;
  std::uint32_t device_addr_;
  std::optional<ip::Endpoint> server_v4_;
  TcpNat nat_;
  std::unordered_map<std::uint16_t, std::weak_ptr<TcpRelay>> relays_;
  std::unordered_map<ip::Endpoint, std::shared_ptr<UdpFlow>, EndpointHash> udp_flows_;
  bool udp_cap_logged_ = false;
  static constexpr std::size_t k_trim_after_flows = 64;
  std::uint16_t next_ip_id_ = 1;
};

// Every relayed TCP flow holds two descriptors; the usual soft limit of
// 1024 would refuse flows past about five hundred. The hard limit is the
// administrator's word, so the soft one is raised to it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    logger()->warn("could not raise the descriptor limit: {}", std::strerror(errno));
}

} // namespace

asio::awaitable<std::expected<void, std::string>> run_client(const ClientConfig& config,
                                                             ServiceOptions options) {
  if (config.servers.empty()) co_return std::unexpected(std::string("no server configured"));
  if (config.locals.size() != 1)
    co_return std::unexpected(
        fmt::format("one local side is supported, {} configured", config.locals.size()));
  const ServerConfig& server = config.servers.front();
  const TunLocalConfig& local = config.locals.front();
  auto fake_peer = fake_peer_for(local);
  if (!fake_peer) co_return std::unexpected(fake_peer.error());

  auto executor = co_await asio::this_coro::executor;
  auto endpoint = std::make_shared<ServerEndpoint>();
  if (server.pinned_address) {
    endpoint->address = *server.pinned_address;
  } else {
    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(server.host, std::to_string(server.port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(fmt::format("resolve {}: {}", server.host, ec.message()));
    if (results.empty()) co_return std::unexpected(fmt::format("no address for {}", server.host));
    endpoint->address = results.begin()->endpoint().address();
  }
  endpoint->port = server.port;
  endpoint->method = server.method;
  endpoint->master_key = server.master_key;

  raise_descriptor_limit();
  auto device = TunDevice::open(local);
  if (!device) co_return std::unexpected(device.error());
  const std::string name = device->name();
  const bool offloads = device->offloads();
  std::shared_ptr<Core> core;
  try {
    core = std::make_shared<Core>(executor, std::move(*device), endpoint, local,
                                  server.relays_tcp() && local.mode != Mode::udp_only,
                                  server.relays_udp() && local.mode != Mode::tcp_only, *fake_peer, options);
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("tun device {}: local listener: {}", name, e.what()));
  }
  logger()->debug("serving {} via {}, checksum and segmentation offloads {}", name,
                  velk_lib::net::SocketAddress{endpoint->address, endpoint->port}.to_string(),
                  offloads ? "on" : "off");
  co_return co_await asio::co_spawn(core->strand(), core->serve(), asio::use_awaitable);
}

} // namespace velk_shadowsocks
