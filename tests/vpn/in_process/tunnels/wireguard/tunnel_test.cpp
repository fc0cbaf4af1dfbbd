// Key decoding, the choice of the device address and the loop buffer size;
// the packet loop while it has nothing to move.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <sodium.h>

#include "support/runtime.hpp"
#include "util/base64.hpp"
#include "vpn/in_process/tunnels/wireguard/tunnel.hpp"
#include "wireguard/constants.hpp"
#include "wireguard/crypto.hpp"

namespace velk_lib::vpn::in_process::tunnel {
namespace {

using namespace std::chrono_literals;

// Every byte is 0x42, so a decoded key can be checked byte by byte. For n = 32 the text is 44
// characters long, the last one being '=' padding.
std::string b64_of(std::size_t n) { return base64::encode(std::string(n, '\x42')); }

TEST(DecodeKey, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // White space is dropped at both ends before decoding, and the length is checked after it. That
  // is why empty text reports 0 bytes and not a base64 fault.
  const Case cases[] = {
      {b64_of(32), std::nullopt},
      {" \t" + b64_of(32) + "\n", std::nullopt},
      {"\u00a0" + b64_of(32) + "\u2003", std::nullopt}, // Unicode white space too
      {b64_of(31), "expected 32-byte key, got 31"},
      {b64_of(33), "expected 32-byte key, got 33"},
      {"", "expected 32-byte key, got 0"},
  };
  for (const auto& c : cases) {
    auto key = decode_key(c.text);
    if (c.error) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), *c.error);
    } else {
      ASSERT_TRUE(key) << c.text << ": " << key.error();
      EXPECT_EQ((*key)[0], 0x42);
      EXPECT_EQ((*key)[31], 0x42);
    }
  }
  // These fail in the decoder, before any length check: characters outside the alphabet, a key cut
  // to 43 of its 44 characters so that the padding is gone, and a line break between two groups,
  // since white space is accepted at the ends only. Just the prefix of the message is compared.
  for (const std::string& bad :
       std::vector<std::string>{"not base64!", b64_of(32).substr(0, 43), "QUJD\nREVG"}) {
    auto key = decode_key(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_TRUE(key.error().starts_with("base64 key: ")) << key.error();
  }
}

TEST(DeviceAddress, FirstIpv4EntryWins) {
  struct Case {
    std::vector<std::string> addresses;
    std::optional<std::string> address;
  };
  // The prefix length is cut off and may be absent. IPv6 entries and text that does not parse are
  // passed over, so an error comes only when no entry is left.
  const Case cases[] = {
      {{"fd00::2/64", "10.7.0.2/24"}, "10.7.0.2"},
      {{"10.7.0.9"}, "10.7.0.9"},
      {{"10.1.0.1/32", "10.2.0.1/32"}, "10.1.0.1"},
      {{"garbage", "10.3.0.1/16"}, "10.3.0.1"},
      {{"fd00::2/64"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = device_address(c.addresses);
    if (c.address) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->to_string(), *c.address);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "no IPv4 address in [Interface]");
    }
  }
}

TEST(BufferSize, MaxOfMtuAnd1500Plus64) {
  // An MTU below 1500 does not shrink the buffer: 1420 gives 1500 + 64 = 1564, while 9000 gives
  // 9000 + 64 = 9064.
  EXPECT_EQ(buffer_size(1420), 1564u);
  EXPECT_EQ(buffer_size(1500), 1564u);
  EXPECT_EQ(buffer_size(9000), 9064u);
}

TEST(Setup, KeyFaultsFailBeforeAnythingIsMade) {
  // Never run here; it only supplies the executor that setup takes.
  boost::asio::io_context io;
  WgConfig config;
  config.private_key = b64_of(32);
  config.peer.public_key = b64_of(32);
  config.addresses = {"10.7.0.2/24"};
  config.peer.endpoint = {*net::parse_ip("192.0.2.1"), 51820};
  // Shared by both hooks and by all cases, and checked once after the loop, so a single call in
  // any case fails the test.
  bool host_touched = false;
  HostChanges host;
  host.install_routes = [&](auto&&...) {
    host_touched = true;
    return std::optional<UndoStep>();
  };
  host.install_dns = [&](auto&&...) {
    host_touched = true;
    return std::optional<UndoStep>();
  };

  struct Case {
    std::function<void(WgConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](WgConfig& c) { c.private_key = b64_of(31); }, "expected 32-byte key, got 31"},
      {[](WgConfig& c) { c.peer.public_key = "#"; }, "base64 key: "},
      {[](WgConfig& c) { c.peer.preshared_key = b64_of(16); }, "expected 32-byte key, got 16"},
      {[](WgConfig& c) { c.addresses = {"fd00::2/64"}; }, "no IPv4 address in [Interface]"},
  };
  for (const auto& c : cases) {
    // Each case spoils one field of a fresh copy, so the error can only come from that field.
    WgConfig changed = config;
    c.change(changed);
    auto record = setup(changed, {}, io.get_executor(), host);
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().starts_with(c.error)) << record.error();
  }
  EXPECT_FALSE(host_touched);
}

// The loop with a pipe nobody writes to for its device and, for its peer, a
// loopback socket that never answers: it sleeps from its first handshake on
// and has only its stop signal and its tick to wake it.
class IdleLoop : public ::testing::Test {
protected:
  using Clock = std::chrono::steady_clock;
  using udp = boost::asio::ip::udp;

  void SetUp() override {
    // O_NONBLOCK belongs to the open pipe end, so the duplicate that start() hands to the loop is
    // non-blocking too.
    ASSERT_EQ(::pipe2(device_, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_GE(peer_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Port 0 was bound, so the kernel chose the port; it has to be read back before the loop can
    // be pointed at it.
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(peer_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    peer_endpoint_ = udp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port));
  }
  void TearDown() override {
    ::close(device_[0]);
    ::close(device_[1]);
    ::close(peer_);
  }

  // Starts the loop; the peer has its first handshake initiation when this returns.
  void start(StopReceiver stop) {
    std::array<std::uint8_t, 32> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    velk_wireguard::SessionConfig config;
    config.private_key = velk_wireguard::Key(std::span<const std::uint8_t, 32>(bytes));
    // The second draw makes the peer's key pair. Only its public half goes into the session.
    randombytes_buf(bytes.data(), bytes.size());
    config.peer_public_key = velk_wireguard::public_key_of(velk_wireguard::Key(std::span(bytes)));
    config.index = 7;
    auto socket = std::make_shared<udp::socket>(rt_.executor(), udp::endpoint(udp::v4(), 0));
    socket->non_blocking(true);
    // The record owns a duplicate of the pipe's read end, so TearDown can close the fixture's own
    // descriptor without closing the loop's.
    Record record{boost::asio::posix::stream_descriptor(rt_.executor(), ::dup(device_[0])), "pipe",
                  peer_endpoint_, std::make_shared<Guarded<velk_wireguard::Session>>(config),
                  std::move(socket)};
    task_ = spawn_task(rt_.executor(), run(std::move(record), received_, sent_, std::move(stop)));
    // A failed ASSERT leaves only this helper, so callers must check HasFatalFailure() before
    // going on.
    ASSERT_TRUE(initiation_within(2s));
    first_initiation_ = Clock::now();
  }

  bool initiation_within(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    std::array<std::uint8_t, 512> datagram;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      pollfd p{peer_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      // The cast rounds down, so one is added: with 0.4 ms left poll waits 1 ms instead of
      // spinning on a zero timeout.
      if (::poll(&p, 1, static_cast<int>(left) + 1) != 1) continue;
      const ssize_t n = ::recv(peer_, datagram.data(), datagram.size(), 0);
      // The buffer is larger than an initiation, so a longer datagram fails the length test rather
      // than being cut to fit. Other datagrams are read and skipped until the limit.
      if (n == static_cast<ssize_t>(velk_wireguard::HANDSHAKE_INITIATION_LEN) && datagram[0] == 1)
        return true;
    }
    return false;
  }

  bool finished_within(Clock::duration limit) {
    for (const auto until = Clock::now() + limit; Clock::now() < until;)
      if (task_.is_finished())
        return true;
      else
        std::this_thread::sleep_for(2ms);
    // Catches a task that ended during the last sleep.
    return task_.is_finished();
  }

  // Declared first and so destroyed last: the task handle goes while its runtime still exists.
  velk_test::Runtime rt_;
  int device_[2] = {-1, -1};
  int peer_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  udp::endpoint peer_endpoint_;
  Counter received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  Counter sent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  TaskHandle task_;
  Clock::time_point first_initiation_;
};

// However the stop comes, the sleeping loop ends at once, not at its next
// tick: the stop falls just after a tick (ticks start with the first
// initiation and come every 250 ms), and the loop must be gone well before
// the one after.
TEST_F(IdleLoop, StopEndsItAtOnceWhetherSentOrBySendersGoing) {
  const struct {
    const char* name;
    std::function<void(StopSender&)> stop;
  } cases[] = {
      {"sent", [](StopSender& s) { s.send(); }},
      {"sender dropped", [](StopSender& s) { StopSender gone = std::move(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_stop_signal(rt_.executor());
    start(std::move(receiver));
    if (HasFatalFailure()) return;
    // This is 280 ms after the initiation, with the next tick due at 500 ms. The 120 ms limit
    // below runs out near 400 ms, so a loop that noticed the stop only at its tick would miss it.
    std::this_thread::sleep_until(first_initiation_ + 250ms + 30ms);
    ASSERT_FALSE(task_.is_finished());
    c.stop(sender);
    EXPECT_TRUE(finished_within(120ms));
    // The longer wait is fatal because the outcome is dereferenced next; a loop that is merely
    // slow still gets its outcome checked.
    ASSERT_TRUE(finished_within(2s));
    EXPECT_EQ(task_.outcome()->end, TaskOutcome::End::completed) << task_.outcome()->message;
  }
}

// Asleep, the loop still ticks: the unanswered handshake goes out again
// after the retry time and counts as sent.
TEST_F(IdleLoop, TicksWhileAsleep) {
  // The sender has to stay in scope, because dropping it would stop the loop as well.
  auto [sender, receiver] = make_stop_signal(rt_.executor());
  start(std::move(receiver));
  if (HasFatalFailure()) return;
  EXPECT_FALSE(initiation_within(velk_wireguard::REKEY_TIMEOUT - 500ms)) << "no retry before its time";
  EXPECT_TRUE(initiation_within(3s));
  // Exactly two initiations, the first and its retry; the counter is shared with the loop, so an
  // extra send would show here.
  EXPECT_EQ(sent_->load(), 2 * velk_wireguard::HANDSHAKE_INITIATION_LEN);
  sender.send();
  EXPECT_TRUE(finished_within(2s));
}

} // namespace
} // namespace velk_lib::vpn::in_process::tunnel
