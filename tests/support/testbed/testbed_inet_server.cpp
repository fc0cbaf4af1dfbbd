// The "internet" of the network test bed: an HTTP server and a UDP echo on the
// addresses given on the command line. Runs until killed.
//
//   GET  /ip         the address the request came from, as text
//   GET  /bytes/N    N deterministic bytes (byte k is (k * 7 + 3) mod 251)
//   POST /sink       swallows the body, answers its length
//   UDP             every datagram is sent back unchanged
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "util/net_addr.hpp"
#include "util/text.hpp"

namespace {

// Uses the same formula as TestBed::pattern_byte, which the tests compare with, so the two must
// change together. Byte 0 is 3, byte 1 is 10, and byte 36 is (252 + 3) % 251 = 4.
std::string deterministic_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<char>((k * 7 + 3) % 251);
  return out;
}

// Blocks in listen(), so each HTTP address gets its own thread. The address is taken by value
// because the loop variable in main is gone while the thread still runs.
void serve_http(velk_lib::net::SocketAddress at) {
  httplib::Server server;
  server.Get("/ip", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr, "text/plain");
  });
  server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    auto n = velk_lib::text::parse_int<std::size_t>(req.matches[1].str());
    // The whole body is built in memory, hence the limit: 1073741824 bytes are still served, one
    // more gets a 400, as does a number that does not parse.
    if (!n || *n > (std::size_t{1} << 30)) {
      res.status = 400;
      return;
    }
    res.set_content(deterministic_bytes(*n), "application/octet-stream");
  });
  server.Post("/sink", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  const std::string host = velk_lib::net::to_string(at.ip);
  if (!server.listen(host.c_str(), at.port)) {
    std::fprintf(stderr, "cannot listen on %s\n", at.to_string().c_str());
    // Ends the whole program, not just this thread, so a bed never runs on with one of its
    // addresses unserved.
    std::exit(1);
  }
}

void serve_udp_echo(velk_lib::net::SocketAddress at) {
  const int family = at.ip.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM, 0);
  // Large enough for either family, and zeroed so that fields not set below, such as the IPv6
  // scope, are 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (at.ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(at.port);
    const auto b = at.ip.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(at.port);
    const auto b = at.ip.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // A failed socket() is caught here too; the || then skips bind().
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::fprintf(stderr, "cannot bind udp %s: %s\n", at.to_string().c_str(), std::strerror(errno));
    std::exit(1);
  }
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_storage from{};
    // recvfrom overwrites the length with that of the sender's address, so it is set anew for each
    // datagram.
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // An empty datagram (n is 0) is echoed as well; a failed receive is skipped and the loop goes
    // on.
    if (n >= 0)
      ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::thread> threads;
  // Arguments come in pairs of flag and address, and a flag may be repeated to serve several
  // addresses.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    auto at = velk_lib::net::parse_socket_address(argv[i + 1]);
    if (!at) {
      std::fprintf(stderr, "bad address %s\n", argv[i + 1]);
      return 2;
    }
    if (flag == "--http") {
      threads.emplace_back(serve_http, *at);
    } else if (flag == "--udp") {
      threads.emplace_back(serve_udp_echo, *at);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  // The echo loops never return, so this join keeps the program running until it is killed.
  for (auto& t : threads) t.join();
  return 0;
}
