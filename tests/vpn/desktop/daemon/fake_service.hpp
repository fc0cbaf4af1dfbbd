// A scripted stand-in for the privileged service: a Unix socket listener in
// a test's folder, on an io_context and thread of its own, that runs the
// test's script for every accepted connection and records the request
// bodies exactly as they crossed the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vpn/ipc.hpp"

namespace velk_test {

namespace asio = boost::asio;

// A 4-byte big-endian length header.
inline std::string frame_header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}
inline std::string frame(std::string_view body) {
  return frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}
inline std::string reply_frame(const velk_lib::vpn::ipc::Response& reply) {
  return frame(velk_lib::vpn::ipc::to_json_text(reply));
}

class FakeService;

// One accepted connection, as the script sees it.
class Peer {
public:
  Peer(asio::local::stream_protocol::socket socket, int index, FakeService& service)
      : socket_(std::move(socket)), index_(index), service_(service) {}

  int index() const { return index_; } // arrival order, from 0

  // One request frame; nullopt when the client closed or sent a bad frame.
  asio::awaitable<std::optional<velk_lib::vpn::ipc::Request>> read_request();
  asio::awaitable<void> send(std::string bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  // Reads (and drops) until the client closes its end, at most `limit`.
  // Returns whether the client closed.
  asio::awaitable<bool> hold_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close() { socket_.close(); }

private:
  asio::local::stream_protocol::socket socket_;
  int index_;
  FakeService& service_;
};

class FakeService {
public:
  using Script = std::function<asio::awaitable<void>(Peer&)>;

  // Listens on `path` with the given backlog; accepts at once unless told not to.
  FakeService(std::filesystem::path path, Script script, int backlog = 64, bool accept_now = true)
      : path_(std::move(path)), script_(std::move(script)), acceptor_(io_) {
    acceptor_.open(asio::local::stream_protocol());
    acceptor_.bind(asio::local::stream_protocol::endpoint(path_.string()));
    acceptor_.listen(backlog);
    if (accept_now) start_accepting();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeService() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void start_accepting() { asio::co_spawn(io_, accept_loop(), asio::detached); }

  // Request bodies received so far, in order of arrival.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int accepted() const { return accepted_.load(); }
  int closed_by_client() const { return closed_by_client_.load(); }

  // Waits (on the service's thread) until `count` requests have arrived, at most 5 s.
  asio::awaitable<bool> wait_for_requests(std::size_t count) {
    asio::steady_timer timer(io_);
    for (int i = 0; i < 1000; ++i) {
      if (bodies().size() >= count) co_return true;
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return false;
  }

private:
  friend class Peer;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const int index = accepted_++;
      asio::co_spawn(io_, serve(std::move(socket), index), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::local::stream_protocol::socket socket, int index) {
    Peer peer(std::move(socket), index, *this);
    co_await script_(peer);
  }
  void record(std::string body) {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
  }

  std::filesystem::path path_;
  Script script_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_client_{0};
};

inline asio::awaitable<std::optional<velk_lib::vpn::ipc::Request>> Peer::read_request() {
  std::array<std::uint8_t, 4> header{};
  auto [ec, n] =
      co_await asio::async_read(socket_, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  const std::uint32_t length = velk_lib::vpn::ipc::decode_frame_length(header);
  if (length > velk_lib::vpn::ipc::kMaxFrameLen) co_return std::nullopt;
  std::string body(length, '\0');
  auto [body_ec, body_n] =
      co_await asio::async_read(socket_, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (body_ec) co_return std::nullopt;
  service_.record(body);
  auto request = velk_lib::vpn::ipc::request_from_json_text(body);
  if (!request) co_return std::nullopt;
  co_return std::move(*request);
}

inline asio::awaitable<bool> Peer::hold_until_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer poll(socket_.get_executor());
  std::array<char, 4096> sink{};
  // The socket is polled rather than awaited so the hold is bounded without a race of two waits.
  socket_.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      ++service_.closed_by_client_;
      co_return true;
    }
    if (ec && ec != asio::error::would_block) co_return false;
    if (!ec) continue;
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return false;
}

} // namespace velk_test
