// Batched UDP over loopback: every datagram arrives whole, in order, with its
// own length, whether runs go as segmented sends or one by one, and whether
// the receiver takes them joined (UDP_GRO) or one by one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "util/udp_batch.hpp"

namespace velk_lib::udp_batch {
namespace {

struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Socket() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  }
  ~Socket() { ::close(fd); }
};

// Datagram k: `length` bytes, each k.
std::vector<std::uint8_t> datagram(std::size_t k, std::size_t length) {
  return std::vector<std::uint8_t>(length, static_cast<std::uint8_t>(k));
}

void send_and_check(const std::vector<std::size_t>& lengths, bool offload, bool receive_offload) {
  Socket from, to;
  SendBatch out(1600, lengths.size());
  if (!offload) out.disable_segmentation_offload();
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    auto slot = out.slot();
    auto bytes = datagram(k, lengths[k]);
    std::copy(bytes.begin(), bytes.end(), slot.begin());
    out.commit(bytes.size());
  }
  ASSERT_FALSE(out.send(from.fd, reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address));
  EXPECT_FALSE(out.pending());

  RecvBatch in(1600, 16);
  // Where the kernel joins a segmented send into one message, the batch
  // still hands out every datagram with its own length.
  if (receive_offload) {
    ASSERT_TRUE(in.enable_receive_offload(to.fd, 4)) << "no UDP_GRO in this kernel";
  }
  std::size_t k = 0;
  for (int rounds = 0; k < lengths.size() && rounds < 100; ++rounds) {
    pollfd ready{to.fd, POLLIN, 0};
    ::poll(&ready, 1, 100);
    std::size_t count = 0;
    if (in.receive(to.fd, count)) continue;
    for (std::size_t i = 0; i < count; ++i, ++k) {
      ASSERT_LT(k, lengths.size());
      EXPECT_EQ(std::vector<std::uint8_t>(in.datagram(i).begin(), in.datagram(i).end()),
                datagram(k, lengths[k]))
          << k;
      auto* source = reinterpret_cast<const sockaddr_in*>(in.source(i));
      EXPECT_EQ(source->sin_port, from.address.sin_port);
    }
  }
  EXPECT_EQ(k, lengths.size());
}

TEST(UdpBatch, DatagramsArriveWholeAndInOrder) {
  const std::vector<std::vector<std::size_t>> cases = {
      {1452},
      std::vector<std::size_t>(64, 1452),                // one full run
      {1452, 1452, 1452, 100, 1452, 1452, 60, 60, 1452}, // runs cut by shorter ones
      {100, 1452, 1452, 1452},                           // a longer one starts a new run
      {148, 92, 32, 32, 32, 1452},                       // handshake, response, keepalives
  };
  for (bool offload : {true, false})
    for (bool receive_offload : {true, false})
      for (const auto& lengths : cases) {
        SCOPED_TRACE(testing::Message() << "offload " << offload << ", receive offload " << receive_offload
                                        << ", " << lengths.size() << " datagrams");
        send_and_check(lengths, offload, receive_offload);
      }
}

TEST(UdpBatch, NothingQueuedIsWouldBlock) {
  Socket s;
  RecvBatch in(1600, 4);
  std::size_t count = 7;
  const auto ec = in.receive(s.fd, count);
  EXPECT_TRUE(ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block)
      << ec.message();
}

TEST(UdpBatch, ClearedBatchStartsAgainAtTheFront) {
  SendBatch out(100, 2);
  const auto first = out.slot().data();
  out.commit(50);
  EXPECT_EQ(out.slot().data(), first + 50); // packed, not slot-aligned
  out.commit(100);
  EXPECT_TRUE(out.full());
  out.clear();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.slot().data(), first);
}

} // namespace
} // namespace velk_lib::udp_batch
