// Framing against a raw peer: one end of a Unix socket pair runs
// read_frame / write_frame, the other end reads and writes plain bytes, so
// every test sees exactly what crossed the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "vpn/ipc.hpp"

namespace asio = boost::asio;
namespace ipc = velk_lib::vpn::ipc;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using Kind = ipc::FrameError::Kind;

namespace {

// The length as four bytes, most significant first: 1,048,576 is 0x00100000 and becomes 00 10 00
// 00. It is built here by hand so that the tests do not take the byte order from the code they
// check.
std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

// An Err reply whose body is exactly `body_len` bytes long.
ipc::Response err_of_body_len(std::size_t body_len) {
  // The body is measured without the filler, and the rest is made up with letters that take one
  // byte each in JSON. A body_len below that overhead would wrap around in the subtraction.
  const std::size_t overhead = ipc::to_json_text(ipc::response::Err{""}).size();
  return ipc::response::Err{std::string(body_len - overhead, 'a')};
}

// A connect request whose body is exactly `body_len` bytes long.
ipc::Request connect_of_body_len(std::size_t body_len) {
  velk_lib::vpn::OpenVpnConfig profile{"", "user", "pass"};
  const std::size_t overhead =
      ipc::to_json_text(ipc::request::Connect{velk_lib::vpn::VpnConfig{profile}}).size();
  // The filler goes into the profile text after the measurement; "x" needs no escaping, so each
  // letter adds exactly one byte to the body.
  profile.config.assign(body_len - overhead, 'x');
  return ipc::request::Connect{velk_lib::vpn::VpnConfig{profile}};
}

// Both ends share one io_context driven by the test's own thread, so coroutines move only while
// run() is turning it. A test can therefore queue the peer's work first and have it interleave
// with the call under test.
class Framing : public ::testing::Test {
protected:
  Framing() { asio::local::connect_pair(ours, peer); }

  // Runs one task to completion, bounded in time; nullopt means it hung.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit = 5s) {
    // Stays empty until the completion handler fills it, which is how the loop below tells a
    // finished task from a hung one. An exception from the task leaves through the io_context into
    // the test.
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    // An earlier run that ran out of work leaves the context stopped, and it would then run
    // nothing. The slices of 50 ms let the deadline be checked even when no handler is ready.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    // Returns as soon as the one task is done. Other coroutines may still be suspended, and they
    // carry on in the next run.
    return result;
  }

  // The peer writes raw bytes, concurrently with whatever runs next.
  void peer_sends(std::string bytes) {
    // Only queues the write. The bytes live in the lambda, which co_spawn keeps until the
    // coroutine ends, so the caller's string may go away before run() is called.
    asio::co_spawn(
        io,
        [this, bytes = std::move(bytes)]() -> asio::awaitable<void> {
          co_await asio::async_write(peer, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }

  // Everything the peer receives until `ours` shuts its sending side.
  asio::awaitable<std::string> peer_reads_to_end() {
    std::string all;
    std::array<char, 65536> chunk{};
    for (;;) {
      // The end of the stream is the normal way out, so it is taken as a value rather than thrown.
      // What arrived is appended before the error is looked at.
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      all.append(chunk.data(), n);
      if (ec) break;
    }
    co_return all;
  }

  // Must stay ahead of the sockets: they are built on it and have to be destroyed before it.
  asio::io_context io;
  Socket ours{io};
  Socket peer{io};
};

// Pins the exact bytes: no spaces, "kind" first, and a header that counts the body alone. This
// body has 41 bytes, so the header is 00 00 00 29 in hex.
TEST_F(Framing, WritesLengthThenCompactBody) {
  auto written = run(ipc::write_frame(ours, ipc::request::SetKillSwitch{true}));
  ASSERT_TRUE(written && *written) << (written ? written->error().message() : "hung");
  // Without the shutdown the peer would wait for more and the read below would run into its time
  // limit.
  ours.shutdown(Socket::shutdown_send);
  const std::string body = R"({"kind":"set_kill_switch","enabled":true})";
  EXPECT_EQ(run(peer_reads_to_end()), header(body.size()) + body);
}

TEST_F(Framing, BodyOfExactlyOneMebibyteCrossesBothWays) {
  // Written by us, seen whole by the peer.
  const ipc::Response big = err_of_body_len(ipc::kMaxFrameLen);
  // The writer is queued rather than run to its end: a frame this large can fill the socket
  // buffer, and the write then finishes only while the peer is reading.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await ipc::write_frame(ours, big);
        EXPECT_TRUE(r) << r.error().message();
        ours.shutdown(Socket::shutdown_send);
      },
      asio::detached);
  auto seen = run(peer_reads_to_end());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), ipc::kFrameHeaderLen + ipc::kMaxFrameLen);
  EXPECT_EQ(seen->substr(0, 4), header(1'048'576));

  // Sent by the peer, read by us.
  peer_sends(*seen);
  // Shutting down the sending side above leaves the receiving side of the same socket open, so the
  // frame can come back on it.
  auto read = run(ipc::read_frame<ipc::Response>(ours));
  ASSERT_TRUE(read && *read) << (read ? read->error().message() : "hung");
  ASSERT_TRUE(std::holds_alternative<ipc::response::Err>(**read));
  EXPECT_EQ(std::get<ipc::response::Err>(**read).message, std::get<ipc::response::Err>(big).message);
}

TEST_F(Framing, RequestOfExactlyOneMebibyteIsReadByTheService) {
  const ipc::Request big = connect_of_body_len(ipc::kMaxFrameLen);
  const std::string body = ipc::to_json_text(big);
  // Checks the helper itself, so that the test really stands on the limit and not just below it.
  ASSERT_EQ(body.size(), ipc::kMaxFrameLen);
  peer_sends(header(body.size()) + body);
  auto read = run(ipc::read_frame<ipc::Request>(ours));
  ASSERT_TRUE(read && *read) << (read ? read->error().message() : "hung");
  EXPECT_EQ(ipc::to_json_text(**read), body);
}

// The limit holds for the body without its header, and for both message types. Each pass has its
// own socket pair because it ends by shutting the writer down.
TEST_F(Framing, WriterRefusesOneByteOverTheLimitAndSendsNothing) {
  for (const bool as_request : {true, false}) {
    SCOPED_TRACE(as_request ? "request" : "response");
    Socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    auto written = as_request ? run(ipc::write_frame(writer, connect_of_body_len(ipc::kMaxFrameLen + 1)))
                              : run(ipc::write_frame(writer, err_of_body_len(ipc::kMaxFrameLen + 1)));
    ASSERT_TRUE(written);
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().kind, Kind::frame_too_large);
    EXPECT_EQ(written->error().message(), "frame too large");
    writer.shutdown(Socket::shutdown_send);
    std::array<char, 16> byte{};
    boost::system::error_code ec;
    // End of stream with zero bytes shows that not even the header went out. The shutdown keeps
    // this blocking read from waiting.
    const std::size_t n = reader.read_some(asio::buffer(byte), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

TEST_F(Framing, ReaderRefusesAnnouncedOversizeWithoutReadingTheBody) {
  // One byte over the limit, and the largest value that the header can hold, which would be -1 if
  // taken as a signed number.
  for (const std::uint32_t announced : {1'048'577u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(announced);
    Socket reader(io), sender(io);
    asio::local::connect_pair(reader, sender);
    // The header promises a huge body that never comes; the socket stays
    // open, so reading any of it would hang.
    asio::write(sender, asio::buffer(header(announced) + "sentinel"));
    auto read = run(ipc::read_frame<ipc::Request>(reader), 2s);
    ASSERT_TRUE(read) << "read_frame hung on an oversize header";
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().kind, Kind::frame_too_large);
    EXPECT_EQ(read->error().message(), "frame too large");
    std::array<char, 8> rest{};
    // All eight bytes are still in the socket, so the reader took the header and nothing after it.
    EXPECT_EQ(asio::read(reader, asio::buffer(rest)), 8u);
    EXPECT_EQ(std::string(rest.data(), rest.size()), "sentinel");
  }
}

// A zero length is no special case for the framing: the empty body goes to the JSON parser, which
// refuses it, so the error is invalid data and not an unexpected end.
TEST_F(Framing, ZeroLengthIsReadThenRefusedAsJson) {
  peer_sends(header(0));
  auto read = run(ipc::read_frame<ipc::Request>(ours));
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().kind, Kind::invalid_data);
  EXPECT_FALSE(read->error().message().empty());
}

// The cases give two of the four header bytes, then seven of sixteen announced body bytes. A close
// between frames gets the same error kind as one in the middle, so a caller cannot tell them apart
// by it.
TEST_F(Framing, EndOfStreamAnywhereInAFrameIsAnUnexpectedEnd) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"at a frame boundary", ""},
      {"inside the header", std::string("\0\0", 2)},
      {"inside the body", header(16) + R"({"kind")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket reader(io), sender(io);
    asio::local::connect_pair(reader, sender);
    if (!c.bytes.empty()) asio::write(sender, asio::buffer(c.bytes));
    // Bytes already written are still delivered after the close; the reader meets the end only
    // behind them.
    sender.close();
    auto read = run(ipc::read_frame<ipc::Response>(reader));
    ASSERT_TRUE(read);
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().kind, Kind::unexpected_eof);
    EXPECT_TRUE(read->error().is_end_of_stream());
  }
}

// Both frames may be waiting before the first read. The second read succeeds only if the first
// stopped exactly at the end of its own frame.
TEST_F(Framing, BackToBackFramesAreReadInOrder) {
  const std::string a = R"({"kind":"status"})";
  const std::string b = R"({"secs":5,"kind":"set_connect_timeout"})";
  peer_sends(header(a.size()) + a + header(b.size()) + b);
  auto first = run(ipc::read_frame<ipc::Request>(ours));
  auto second = run(ipc::read_frame<ipc::Request>(ours));
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_TRUE(std::holds_alternative<ipc::request::Status>(**first));
  ASSERT_TRUE(std::holds_alternative<ipc::request::SetConnectTimeout>(**second));
  EXPECT_EQ(std::get<ipc::request::SetConnectTimeout>(**second).secs, 5u);
}

// White space after the JSON value is accepted and anything else is refused. The cases share one
// socket pair: a refused body has still been consumed whole, so the next frame starts on its
// boundary.
TEST_F(Framing, BodyEndingsAreCheckedThroughTheFrame) {
  const struct {
    std::string body;
    bool valid;
  } cases[] = {
      {"{\"kind\":\"ping\"}\n", true},
      {"{\"kind\":\"ping\"} \t\r\n", true},
      {"{\"kind\":\"ping\"}x", false},
      {"{\"kind\":\"ping\"}{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer_sends(header(c.body.size()) + c.body);
    auto read = run(ipc::read_frame<ipc::Request>(ours));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(read->error().kind, Kind::invalid_data);
    }
  }
}

// A failed write is an io error even though the peer has gone, and is_end_of_stream() stays false
// for it.
TEST_F(Framing, WriteToAPeerThatLeftIsASystemError) {
  peer.close();
  auto written = run(ipc::write_frame(ours, ipc::response::Pong{}));
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().kind, Kind::io);
  EXPECT_FALSE(written->error().is_end_of_stream());
  EXPECT_FALSE(written->error().message().empty());
}

} // namespace
