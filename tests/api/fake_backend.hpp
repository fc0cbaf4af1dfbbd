// Fake backends on 127.0.0.1 for the account client's tests: an HTTP(S)
// server that records every request and answers from a table, and a raw TCP
// server for replies no real server would send (cut short, never finished).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <httplib.h>

namespace velk_test {

struct Recorded {
  std::string method;
  std::string path;
  std::string target; // path and query as sent
  std::string body;
  httplib::Headers headers;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds stall{0}; // delay before the head is sent
};

class FakeBackend {
public:
  // Plain HTTP, or HTTPS with the given certificate and key files.
  explicit FakeBackend(const std::string& cert = {}, const std::string& key = {}) {
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Exclusive use of the port. The library's default sets SO_REUSEPORT,
    // which lets any other socket of the same user bind the same port and
    // take a share of our connections in a parallel test run (a server that
    // binds a port picked earlier and released, for instance).
    server_->set_socket_options([](int fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeBackend() {
    released_ = true;
    server_->stop();
    thread_.join();
  }

  // Answers requests for `path` (without query) with `reply` ("{nonce}" in
  // its body is replaced by the request's device_id parameter). Without an
  // entry, "/ping.php" echoes its query and every other path gives 404.
  void on(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  std::string base(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + "/";
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      // The server adds the connection's addresses as pseudo headers.
      httplib::Headers sent = req.headers;
      for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) sent.erase(name);
      requests_.push_back(Recorded{req.method, req.path, req.target, req.body, std::move(sent)});
      if (auto it = replies_.find(req.path); it != replies_.end()) {
        reply = it->second;
        found = true;
      }
    }
    if (!found && req.path == "/ping.php") {
      reply.body = "ok " + req.get_param_value("device_id");
      found = true;
    }
    if (!found) reply = Reply{404, "not found", "text/plain"};
    // "{nonce}" in a reply stands for the probe's nonce.
    if (auto at = reply.body.find("{nonce}"); at != std::string::npos) {
      reply.body.replace(at, 7, req.get_param_value("device_id"));
    }
    auto until = std::chrono::steady_clock::now() + reply.stall;
    while (!released_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Recorded> requests_;
};

// Accepts connections one after another, reads the request head, writes
// `response`, then after `hold` writes `late` (if any) and closes.
class RawServer {
public:
  RawServer(std::string response, std::chrono::milliseconds hold, std::string late = {})
      : response_(std::move(response)), hold_(hold), late_(std::move(late)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
  void serve() {
    for (int served = 0; served < 8 && !stopping_; ++served) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      auto until = std::chrono::steady_clock::now() + hold_;
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!late_.empty()) (void)!::send(c, late_.data(), late_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string response_;
  std::chrono::milliseconds hold_;
  std::string late_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback address where nothing listens (connections are refused).
inline std::string dead_base() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    if (e)
      failure = e;
    else
      out = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

} // namespace velk_test
