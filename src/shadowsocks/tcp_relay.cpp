#include "shadowsocks/tcp_relay.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "shadowsocks/log.hpp"

namespace velk_shadowsocks {

using namespace asio::experimental::awaitable_operators;

TcpRelay::TcpRelay(std::shared_ptr<Poller> watcher, int local, const ServerEndpoint& server, Target target)
    : watcher(std::move(watcher)),
      poller(*this->watcher),
      local(local),
      local_key(poller.add(local)),
      sealer(server, target),
      opener(server.method, server.master_key.span()),
      target(std::move(target)) {}

void TcpRelay::attach_remote(int fd) {
  remote = fd;
  remote_key = poller.add(fd);
}

void TcpRelay::abort() {
  if (local >= 0) {
    const linger reset{1, 0};
    ::setsockopt(local, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  close();
}

void TcpRelay::close() {
  closed = true;
  for (auto [fd, key] : {std::pair{&local, local_key}, std::pair{&remote, remote_key}}) {
    if (*fd < 0) continue;
    poller.remove(key, *fd);
    ::close(std::exchange(*fd, -1));
  }
}

[[noreturn]] void throw_errno(int err) {
  throw boost::system::system_error(err, boost::system::system_category());
}

namespace {

// Reads what `fd` has, `most` bytes at most, into the poller's scratch
// buffer, waiting when it has nothing; empty at its end. The bytes are to
// be used before the next suspension.
asio::awaitable<std::span<std::uint8_t>> read_some(Poller& poller, const int& fd, std::uint64_t key,
                                                   std::size_t most, IdleTracker& idle,
                                                   const std::function<void()>& release) {
  for (;;) {
    const auto whole = poller.scratch();
    const auto scratch = whole.first(std::min(most, whole.size()));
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
//
// The sizes of the reads, as measured in bench/shadowsocks_bench.sh:
// - From the application, eight chunks' payload at most (128 KiB), sealed
//   and written at once. The server socket keeps little unsent data
//   (connect_server), so a write goes out in whole 64 KiB segments while
//   the relay makes it, rather than waiting in the kernel until the
//   server's acknowledgements send it. Uploads ran 6-10 % faster than with
//   reads of one chunk and a deep unsent queue; reads of four chunks cost
//   a fifth more CPU per byte than eight, for the wake-ups.
// - From the server, half a sealed chunk at most. The server writes a
//   chunk at a time, and reads of one whole chunk kept step with those
//   writes; half-chunk reads ran downloads 2-4 % faster for the same CPU.
//   Reads of several chunks (or, before, of a quarter megabyte) ran both
//   ways slower: the window of either sender opens again later.
constexpr std::size_t k_upstream_read = 8 * protocol::max_chunk_payload;
static_assert(k_upstream_read <= Poller::k_scratch_size);
const std::size_t k_downstream_read = TcpSealer::sealed_size(protocol::max_chunk_payload) / 2;

asio::awaitable<void> relay_upstream(TcpRelay& relay) {
  IdleTracker idle;
  const std::function<void()> release = [&] {
    if (relay.sealed.empty()) std::vector<std::uint8_t>().swap(relay.sealed);
  };
  for (;;) {
    auto reading = read_some(relay.poller, relay.local, relay.local_key, k_upstream_read, idle, release);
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
    auto reading = read_some(relay.poller, relay.remote, relay.remote_key, k_downstream_read, idle, release);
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

} // namespace

asio::awaitable<void> run_relay(std::shared_ptr<TcpRelay> relay, std::shared_ptr<const ServerEndpoint> server,
                                std::chrono::milliseconds connect_timeout) {
  try {
    auto connecting = connect_server(*server, connect_timeout);
    asio::ip::tcp::socket socket = co_await std::move(connecting);
    if (relay->closed) co_return;
    relay->attach_remote(socket.release());
    // The target is announced at once, with whatever the application has
    // sent already: protocols where the server speaks first must not wait.
    const auto scratch = relay->poller.scratch();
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

} // namespace velk_shadowsocks
