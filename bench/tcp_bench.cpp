// TCP flows for the tunnel benchmarks: bulk transfers and many concurrent
// flows, directly or through a SOCKS5 proxy, against its own server.
//
//   tcp_bench serve ADDR PORT
//       the server; a connection opens with one command byte:
//       'e' echo every byte back, 'd' + 8-byte count: send that many bytes,
//       'u' + 8-byte count: swallow that many bytes, then answer one byte
//   tcp_bench transfer ADDR PORT down|up MEGABYTES [SOCKS_ADDR SOCKS_PORT]
//       one bulk transfer; prints its rate in Mbit/s
//   tcp_bench hold ADDR PORT COUNT SECONDS [SOCKS_ADDR SOCKS_PORT]
//       opens COUNT connections, checks an echo on each, holds them SECONDS,
//       checks an echo on each again; prints "held N of COUNT" and exits 0
//       only when all held
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Upper bound of one read or write in a bulk transfer, on both sides. Sending 1,000,000 bytes
// takes three full blocks of 262,144 and a last one of 213,568.
constexpr std::size_t block = 256 * 1024;

// Reads eight bytes, most significant first, the order in which transfer() writes its count. Bytes
// 0 0 0 0 0 0 1 2 give 1 * 256 + 2 = 258.
std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Serves one connection and owns its socket, which closes when the coroutine ends. Any first byte
// other than 'd' or 'u' selects the echo, and that byte itself is not sent back. A client that
// closes makes the pending read throw, which is how the echo loop ends; the catch keeps this to
// the one connection.
asio::awaitable<void> session(tcp::socket socket) {
  char data[4096];
  try {
    unsigned char head[9];
    co_await asio::async_read(socket, asio::buffer(head, 1), asio::use_awaitable);
    if (head[0] == 'd' || head[0] == 'u') {
      co_await asio::async_read(socket, asio::buffer(head + 1, 8), asio::use_awaitable);
      std::uint64_t left = load64(head + 1);
      std::vector<char> bulk(block, 'b');
      while (left > 0) {
        // Capped by what is left, so left, which is unsigned, reaches exactly zero and cannot
        // wrap.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block));
        if (head[0] == 'd')
          left -= co_await asio::async_write(socket, asio::buffer(bulk.data(), n), asio::use_awaitable);
        else
          left -= co_await socket.async_read_some(asio::buffer(bulk.data(), n), asio::use_awaitable);
      }
      // Sent only once the whole count has arrived, so the uploading client can time delivery and
      // not just its own writes.
      if (head[0] == 'u') co_await asio::async_write(socket, asio::buffer("k", 1), asio::use_awaitable);
      co_return;
    }
    for (;;) {
      const std::size_t n = co_await socket.async_read_some(asio::buffer(data), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(data, n), asio::use_awaitable);
    }
  } catch (...) {
  }
}

// Hands each accepted socket to a session of its own and goes straight back to accepting, so a
// slow client does not hold up the others.
asio::awaitable<void> serve(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

// Declared ahead because hold_one() uses it before its definition.
asio::awaitable<void> open(tcp::socket& socket, const tcp::endpoint& target,
                           const std::optional<tcp::endpoint>& socks);

// Needs a connection already switched to echo, with no unread bytes in it. A closed connection and
// a wrong byte both throw, so the caller sees one kind of failure.
asio::awaitable<void> ping(tcp::socket& socket) {
  const char out = 'x';
  char in = 0;
  co_await asio::async_write(socket, asio::buffer(&out, 1), asio::use_awaitable);
  co_await asio::async_read(socket, asio::buffer(&in, 1), asio::use_awaitable);
  if (in != out) throw std::runtime_error("wrong echo");
}

// Asks the proxy, over an already connected socket, to connect to the target. The request carries
// four address bytes, so an IPv6 target throws in to_v4(). The port goes high byte first: 8080
// becomes 31, 144.
asio::awaitable<void> socks5_connect(tcp::socket& socket, const tcp::endpoint& target) {
  // Offers a single method, 0, no authentication; the proxy must pick it or the greeting counts as
  // refused.
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[10];
  co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
  co_await asio::async_read(socket, asio::buffer(reply, 2), asio::use_awaitable);
  if (reply[0] != 5 || reply[1] != 0) throw std::runtime_error("SOCKS5 greeting refused");
  const auto addr = target.address().to_v4().to_bytes();
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   1,
                                   addr[0],
                                   addr[1],
                                   addr[2],
                                   addr[3],
                                   static_cast<unsigned char>(target.port() >> 8),
                                   static_cast<unsigned char>(target.port() & 0xFF)};
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  // Ten bytes is the length of a reply with an IPv4 address. All are read, since leftovers would
  // be taken for the target's first data.
  co_await asio::async_read(socket, asio::buffer(reply, 10), asio::use_awaitable);
  if (reply[1] != 0) throw std::runtime_error("SOCKS5 connect refused");
}

// Settings and tallies shared by all flows of a hold run. The flows keep a reference, so it must
// outlive io.run(); they all run on the one thread there, so the counters need no lock.
struct Holder {
  tcp::endpoint target;
  std::optional<tcp::endpoint> socks;
  int seconds = 0;
  int held = 0;
  int failed = 0;
  std::string first_error;
};

// Ends as exactly one held or one failed. The seconds count from the flow's own first echo, so all
// flows are open together only if SECONDS outlasts the time needed to open them.
asio::awaitable<void> hold_one(Holder& h) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  try {
    co_await open(socket, h.target, h.socks);
    // The server consumes this byte without answering, so the first byte back belongs to ping().
    co_await asio::async_write(socket, asio::buffer("e", 1), asio::use_awaitable);
    co_await ping(socket);
    asio::steady_timer timer(executor, std::chrono::seconds(h.seconds));
    co_await timer.async_wait(asio::use_awaitable);
    co_await ping(socket);
    ++h.held;
  } catch (const std::exception& e) {
    // The old value is zero only for the first failure, whose text is kept.
    if (h.failed++ == 0) h.first_error = e.what();
  }
}

asio::awaitable<void> open(tcp::socket& socket, const tcp::endpoint& target,
                           const std::optional<tcp::endpoint>& socks) {
  co_await socket.async_connect(socks ? *socks : target, asio::use_awaitable);
  if (socks) co_await socks5_connect(socket, target);
  // Commands and pings are a few bytes each; without this they could be held back to be merged
  // with later data.
  socket.set_option(tcp::no_delay(true));
}

// Returns the rate in Mbit/s: 100 MB in 2 s gives 400. Connecting and the SOCKS5 exchange come
// before the clock starts and are not counted.
asio::awaitable<double> transfer(tcp::endpoint target, std::optional<tcp::endpoint> socks, bool down,
                                 std::uint64_t bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await open(socket, target, socks);
  unsigned char head[9] = {static_cast<unsigned char>(down ? 'd' : 'u')};
  // Most significant byte first, as load64() expects. For 1,000,000 the last three bytes are 15,
  // 66, 64 and the rest are zero.
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
  const auto start = std::chrono::steady_clock::now();
  co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
  std::vector<char> bulk(block, 'b');
  std::uint64_t left = bytes;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block));
    if (down)
      left -= co_await socket.async_read_some(asio::buffer(bulk.data(), n), asio::use_awaitable);
    else
      left -= co_await asio::async_write(socket, asio::buffer(bulk.data(), n), asio::use_awaitable);
  }
  // Waits for the server's answer. Without it the clock would stop while the last data was still
  // in socket buffers.
  if (!down) co_await asio::async_read(socket, asio::buffer(bulk.data(), 1), asio::use_awaitable);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return static_cast<double>(bytes) * 8 / seconds / 1e6;
}

} // namespace

int main(int argc, char** argv) {
  rlimit limit{};
  // Each connection takes a descriptor, so a large hold run can pass the usual soft limit. If
  // raising it fails, the run goes on with the old one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  asio::io_context io;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) {
    tcp::acceptor acceptor(
        io, tcp::endpoint(asio::ip::make_address(argv[2]), static_cast<unsigned short>(std::atoi(argv[3]))));
    // A long queue, since a hold run opens its connections all at once; the kernel may cap it
    // lower.
    acceptor.listen(4096);
    asio::co_spawn(io, serve(std::move(acceptor)), asio::detached);
    io.run();
    return 0;
  }
  if (mode == "hold" && (argc == 6 || argc == 8)) {
    Holder h;
    h.target =
        tcp::endpoint(asio::ip::make_address(argv[2]), static_cast<unsigned short>(std::atoi(argv[3])));
    const int count = std::atoi(argv[4]);
    h.seconds = std::atoi(argv[5]);
    if (argc == 8)
      h.socks =
          tcp::endpoint(asio::ip::make_address(argv[6]), static_cast<unsigned short>(std::atoi(argv[7])));
    // Nothing runs until io.run(), which returns when the last flow has ended.
    for (int i = 0; i < count; ++i) asio::co_spawn(io, hold_one(h), asio::detached);
    io.run();
    std::printf("held %d of %d\n", h.held, count);
    if (h.failed) std::printf("first failure: %s\n", h.first_error.c_str());
    return h.held == count ? 0 : 1;
  }
  if (mode == "transfer" && (argc == 6 || argc == 8)) {
    const tcp::endpoint target(asio::ip::make_address(argv[2]),
                               static_cast<unsigned short>(std::atoi(argv[3])));
    std::optional<tcp::endpoint> socks;
    if (argc == 8)
      socks = tcp::endpoint(asio::ip::make_address(argv[6]), static_cast<unsigned short>(std::atoi(argv[7])));
    const bool down = std::string(argv[4]) == "down";
    // Decimal megabytes, to match the rate's 1e6 divisor.
    const std::uint64_t bytes = std::strtoull(argv[5], nullptr, 10) * 1000 * 1000;
    // The future carries the rate or the exception. This thread also runs the coroutine, so get()
    // before io.run() would wait forever.
    auto rate = asio::co_spawn(io, transfer(target, socks, down, bytes), asio::use_future);
    io.run();
    try {
      std::printf("%.1f\n", rate.get());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tcp_bench: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: tcp_bench serve ADDR PORT | transfer ADDR PORT down|up MEGABYTES [SOCKS_ADDR SOCKS_PORT] |"
      " hold ADDR PORT COUNT SECONDS [SOCKS_ADDR SOCKS_PORT]\n");
  return 2;
}
