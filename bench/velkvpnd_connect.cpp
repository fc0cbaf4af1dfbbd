// Times WireGuard connects through velkvpnd's service socket, as the desktop
// program makes them: from sending the connect request to the moment the
// status first counts received bytes, which is the server's handshake
// response arriving (nothing else reaches the tunnel before it). Each round
// disconnects first, so every connect makes a fresh tunnel and handshake.
//
//   velkvpnd_connect SOCKET ROUNDS PRIVATE_KEY PEER_PUBLIC_KEY ENDPOINT ADDRESS [--stay]
//   velkvpnd_connect SOCKET ROUNDS --shadowsocks SERVER:PORT METHOD PASSWORD [--stay]
//
// A Shadowsocks connect has no handshake of its own: its HANDSHAKE is the
// moment the status first says connected.
//
// Prints one line per round, "connect_ms REPLY HANDSHAKE IP", in
// milliseconds, then disconnects, unless --stay leaves the last connection
// up. ROUNDS 0 only disconnects. IP is what a connect cannot go below: the
// six `ip` runs its routes take one after the other (the gateway look-up,
// the endpoint route, two half routes, two IPv6 blackhole routes), timed
// here in the same round as six runs of `ip route show default`, started
// as the service starts them.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/process.hpp"
#include "support/service_call.hpp"
#include "vpn/ipc.hpp"

namespace {

namespace ipc = velk_lib::vpn::ipc;
using Clock = std::chrono::steady_clock;

using velk_test::call_service;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int k_route_commands = 6;

double route_commands_ms() {
  velk_lib::process::Options options;
  options.timeout = std::chrono::seconds(10);
  const auto start = Clock::now();
  for (int i = 0; i < k_route_commands; ++i)
    (void)velk_lib::process::run({"ip", "route", "show", "default"}, options);
  return ms_since(start);
}

} // namespace

int main(int argc, char** argv) {
  const bool stay = argc == 8 && std::string_view(argv[7]) == "--stay";
  if (argc != 7 && !stay) {
    std::fprintf(
        stderr,
        "usage: velkvpnd_connect SOCKET ROUNDS PRIVATE_KEY PEER_PUBLIC_KEY ENDPOINT ADDRESS [--stay]\n"
        "       velkvpnd_connect SOCKET ROUNDS --shadowsocks SERVER:PORT METHOD PASSWORD [--stay]\n");
    return 2;
  }
  const std::string socket = argv[1];
  const int rounds = std::stoi(argv[2]);
  const bool shadowsocks = std::string_view(argv[3]) == "--shadowsocks";
  auto endpoint = velk_lib::net::parse_socket_address(argv[shadowsocks ? 4 : 5]);
  if (!endpoint) {
    std::fprintf(stderr, "velkvpnd_connect: endpoint: %s\n", endpoint.error().c_str());
    return 2;
  }
  std::optional<velk_lib::vpn::VpnConfig> config;
  if (shadowsocks) {
    velk_lib::vpn::SsConfig ss;
    ss.server = velk_lib::net::to_string(endpoint->ip);
    ss.server_port = endpoint->port;
    ss.method = argv[5];
    ss.password = argv[6];
    config.emplace(ss);
  } else {
    velk_lib::vpn::WgConfig wg;
    wg.private_key = argv[3];
    wg.peer.public_key = argv[4];
    wg.peer.endpoint = *endpoint;
    wg.addresses = {argv[6]};
    config.emplace(wg);
  }
  const ipc::Request connect = ipc::request::Connect{*config};

  for (int round = 0; round < rounds; ++round) {
    if (!call_service(socket, ipc::request::Disconnect{})) {
      std::fprintf(stderr, "velkvpnd_connect: no answer to disconnect\n");
      return 1;
    }
    const auto start = Clock::now();
    const auto reply = call_service(socket, connect);
    const double reply_ms = ms_since(start);
    if (!reply || !std::holds_alternative<ipc::response::Ok>(*reply)) {
      std::fprintf(stderr, "velkvpnd_connect: connect failed: %s\n",
                   reply ? ipc::debug_string(*reply).c_str() : "no answer");
      return 1;
    }
    // Bounded by count and time: 5 s of status calls at most.
    std::optional<double> handshake_ms;
    while (!handshake_ms && ms_since(start) < 5000) {
      const auto status = call_service(socket, ipc::request::Status{});
      const auto* s = status ? std::get_if<ipc::response::Status>(&*status) : nullptr;
      if (s && (shadowsocks ? s->status.state == velk_lib::vpn::VpnState::Connected : s->status.bytes_rx > 0))
        handshake_ms = ms_since(start);
      else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!handshake_ms) {
      std::fprintf(stderr, "velkvpnd_connect: no handshake within 5 s\n");
      return 1;
    }
    std::printf("connect_ms %.2f %.2f %.2f\n", reply_ms, *handshake_ms, route_commands_ms());
    std::fflush(stdout);
  }
  if (stay && rounds > 0) return 0;
  return call_service(socket, ipc::request::Disconnect{}) ? 0 : 1;
}
