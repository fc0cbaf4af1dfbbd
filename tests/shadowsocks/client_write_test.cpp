// Writes to a socket that cannot take everything at once: a peer that reads
// late and small socket buffers force partial writes and waits for room.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include "shadowsocks/client.hpp"

using namespace velk_shadowsocks;
using boost::asio::ip::tcp;

namespace {

struct LoopbackPair {
  explicit LoopbackPair(boost::asio::io_context& io) : writer(io), reader(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    writer.open(tcp::v4());
    writer.set_option(tcp::socket::send_buffer_size(4096)); // before connecting, so it holds
    writer.connect(acceptor.local_endpoint());
    reader = acceptor.accept();
    writer.non_blocking(true);
  }
  tcp::socket writer;
  tcp::socket reader;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

} // namespace

TEST(ShadowsocksWriteAll, EveryByteArrivesInOrderThroughAFullSocket) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{0x3FFF}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    boost::asio::io_context io;
    LoopbackPair pair(io);
    const auto sent = pattern(size);
    auto done = boost::asio::co_spawn(io, write_all(pair.writer, sent), boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    // The writer fills its buffers and has to wait before the reader starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::uint8_t> received(size);
    boost::system::error_code ec;
    boost::asio::read(pair.reader, boost::asio::buffer(received), ec);
    runner.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_NO_THROW(done.get());
    EXPECT_EQ(received, sent);
  }
}

TEST(ShadowsocksWriteAll, APeerThatWentAwayIsAnError) {
  boost::asio::io_context io;
  LoopbackPair pair(io);
  pair.reader.set_option(boost::asio::socket_base::linger(true, 0));
  pair.reader.close();
  const auto sent = pattern(std::size_t{4} << 20);
  auto done = boost::asio::co_spawn(io, write_all(pair.writer, sent), boost::asio::use_future);
  io.run();
  EXPECT_THROW(done.get(), boost::system::system_error);
}
