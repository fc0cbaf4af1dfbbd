// The test bed with ss-server running in its server namespace, for the tests
// of our Shadowsocks client and of the engine's Shadowsocks tunnel.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "peer_support.hpp"
#include "shadowsocks/client.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed.hpp"
#include "util/text.hpp"

namespace velk_test {

using namespace std::chrono_literals;

// One test bed with ss-server for one method.
struct Peer {
  using Role = TestBed::Role;
  static constexpr int ss_port = 8388;
  inline static const std::string password = "test bed password";
  inline static const std::string inet = std::string(TestBed::internet_host);

  // Members are destroyed in reverse order: the ss-server process goes first, then the directory
  // holding its log, then the bed it runs in. The braced initialiser in create() also relies on
  // this order.
  TestBed bed;
  velk_test::TempDir dir;
  std::optional<velk_test::BackgroundProcess> server;
  std::string method;

  // Builds the bed, then starts the server in it. If the start fails, the unique_ptr tears the
  // half-built peer down on return, and the caller gets only the error text.
  static std::expected<std::unique_ptr<Peer>, std::string> create(const std::string& method) {
    auto bed = TestBed::create();
    if (!bed) return std::unexpected(bed.error());
    auto peer = std::unique_ptr<Peer>(new Peer{std::move(*bed), {}, std::nullopt, method});
    if (auto started = peer->start_server(); !started) return std::unexpected(started.error());
    return peer;
  }

  std::expected<void, std::string> start_server() {
    auto argv = bed.exec_prefix(Role::server);
    // The -u flag makes ss-server relay UDP as well as TCP, which udp_echo() and the readiness
    // check below depend on.
    for (const std::string& a :
         std::initializer_list<std::string>{"ss-server", "-s", std::string(TestBed::server_addr), "-p",
                                            std::to_string(ss_port), "-k", password, "-m", method, "-u"})
      argv.push_back(a);
    auto process = velk_test::BackgroundProcess::start(argv, dir.path() / "ss-server.log");
    if (!process) return std::unexpected(process.error());
    server.emplace(std::move(*process));
    // A started process may not have bound its sockets yet, so this polls until both protocols
    // show one on port 8388. With -H, ss prints no header, so empty output means no socket.
    const bool up = velk_test::eventually([&] {
      auto tcp = bed.run(Role::server, {"ss", "-Htln", fmt::format("sport = :{}", ss_port)});
      auto udp = bed.run(Role::server, {"ss", "-Huln", fmt::format("sport = :{}", ss_port)});
      return tcp && udp && !velk_lib::text::trim(tcp->out).empty() && !velk_lib::text::trim(udp->out).empty();
    });
    if (!up) return std::unexpected("ss-server did not come up: " + log());
    return {};
  }

  // Reads the file afresh on each call, so it shows what has been written so far; a file that
  // can't be opened gives an empty string.
  std::string log() const {
    std::ifstream in(dir.path() / "ss-server.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Describes the server as our client needs it. The default password matches the one ss-server
  // was started with; another one yields a different master key for the same address. The method
  // must be a name that method_from_name knows, since its result is dereferenced.
  std::shared_ptr<const velk_shadowsocks::ServerEndpoint> endpoint(const std::string& pass = password) const {
    auto e = std::make_shared<velk_shadowsocks::ServerEndpoint>();
    e->address = boost::asio::ip::make_address(TestBed::server_addr);
    e->port = ss_port;
    e->method = *velk_shadowsocks::method_from_name(method);
    e->master_key = velk_shadowsocks::derive_master_key(pass, velk_shadowsocks::key_size(e->method));
    return e;
  }

  // Throws only when bed.run itself reports an error. A command that ran and failed is returned as
  // Output, so callers judge its exit status themselves.
  velk_lib::process::Output client(std::vector<std::string> argv, const std::string& input = "",
                                   std::chrono::milliseconds limit = 20s) const {
    velk_lib::process::Options options;
    options.timeout = limit;
    options.stdin_data = input;
    auto r = bed.run(Role::client, std::move(argv), options);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }

  // The default of 10 seconds for curl is below the 20 seconds client() allows, so a stalled
  // transfer ends with curl's own error. A max_time of 20 or more loses that.
  velk_lib::process::Output curl(const std::string& path, int max_time = 10) const {
    return client({"curl", "-sS", "--max-time", std::to_string(max_time), "http://" + inet + path});
  }

  // The text goes in through stdin and the echoed reply comes out in the output. UDP has no end of
  // stream, so -T2 ends socat after two seconds without traffic.
  velk_lib::process::Output udp_echo(const std::string& text) const {
    return client({"socat", "-T2", "-", fmt::format("UDP:{}:{}", inet, TestBed::udp_echo_port)}, text, 10s);
  }

  bool device_exists() const { return client({"ip", "link", "show", "velkss0"}).success(); }
};

inline bool body_matches_pattern(std::string_view body, std::size_t size) {
  // Checking the length first keeps body[k] in range and catches truncated or overlong bodies.
  if (body.size() != size) return false;
  for (std::size_t k = 0; k < size; ++k)
    if (body[k] != TestBed::pattern_byte(k)) return false;
  return true;
}

} // namespace velk_test
