// A connect with a real Shadowsocks configuration through InProcessBackend in
// the test bed's client namespace: TCP and UDP reach the internet namespace
// via ss-server, DNS is overridden, a lost service shows as "connection
// lost", and a disconnect removes the device, the routes and the override.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "ss_peer.hpp"
#include "support/netns.hpp"
#include "support/files.hpp"

using velk_test::Peer;
using Role = velk_test::TestBed::Role;
using namespace std::chrono_literals;

namespace {

using velk_test::read_file;

// Runs ss_engine_client as a child process in the client namespace and deals with it through files
// in the peer's directory: start() writes the password and waits for a first status, events(),
// status() and log() reread their file on each call, and stop() sends SIGTERM. The peer is held by
// reference, so it has to outlive the Engine.
struct Engine {
  Peer& peer;
  // Empty until start() has launched the client, so stop() has nothing to signal after a failed
  // launch.
  std::optional<velk_test::BackgroundProcess> process;

  std::filesystem::path file(const char* name) const { return peer.dir.path() / name; }

  // The ASSERT macros in here return from start() alone, not from the test, so callers check
  // HasFatalFailure() before they go on.
  void start(const std::string& method, const std::string& password, std::vector<std::string> dns = {}) {
    // The unnamed stream closes at the end of this statement, so the password is on disk before
    // the client is launched to read it.
    std::ofstream(file("password")) << password;
    std::filesystem::permissions(file("password"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto argv = peer.bed.exec_prefix(Role::client);
    for (const std::string& a : std::initializer_list<std::string>{
             SS_ENGINE_CLIENT, "--server", std::string(velk_test::TestBed::server_addr), "--port",
             std::to_string(Peer::ss_port), "--method", method, "--password-file", file("password").string(),
             "--status", file("status").string(), "--events", file("events").string()})
      argv.push_back(a);
    // The option is repeated for each address; an empty list adds no --dns at all.
    for (const auto& d : dns) {
      argv.push_back("--dns");
      argv.push_back(d);
    }
    auto started = velk_test::BackgroundProcess::start(argv, file("engine.log"));
    ASSERT_TRUE(started) << started.error();
    process.emplace(std::move(*started));
    // An existing status file is the sign that the client is up. Callers read the events file
    // right after this, so they rely on the connect result being written before the first status.
    // A file left by an earlier run would end the wait at once.
    ASSERT_TRUE(velk_test::eventually([&] { return std::filesystem::exists(file("status")); }, 15s)) << log();
  }
  std::string events() const { return read_file(file("events")); }
  std::string status() const { return read_file(file("status")); }
  std::string log() const { return read_file(file("engine.log")); }
  void stop() {
    if (process) process->stop(SIGTERM, 15s);
  }
};

} // namespace

TEST(SsEngine, ConnectCarriesTcpAndUdpAndDisconnectCleansUp) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("chacha20-ietf-poly1305");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  // Taken before the engine starts, as the content that has to be back after the disconnect.
  const std::string resolv_before = read_file(p.bed.client_resolv_conf());
  Engine engine{p, {}};
  engine.start(p.method, Peer::password, {"10.77.3.1"});
  if (HasFatalFailure()) return;
  ASSERT_EQ(engine.events(), "connect ok\n") << engine.log();
  EXPECT_TRUE(engine.status().starts_with("connected")) << engine.status();
  // Compares the whole file: the override replaces the previous name servers instead of adding to
  // them.
  EXPECT_EQ(read_file(p.bed.client_resolv_conf()), "nameserver 10.77.3.1\n");
  for (const char* line :
       {"VPN(ss): [1/6] preparing config",
        "VPN(ss): [5/6] routing installed (iface=velkss0 "
        "server_ip=10.77.2.2)",
        "VPN(ss): [6/6] DNS installed ([10.77.3.1]); done", "VPN(ss): startup complete — connected"})
    EXPECT_NE(engine.log().find(line), std::string::npos) << line << "\n" << engine.log();

  // The answer is the address the request came from. Through the tunnel that is ss-server's; after
  // the disconnect the same request shows the client's own.
  const auto ip = p.curl("/ip");
  ASSERT_TRUE(ip.success()) << ip.err << "\n" << engine.log();
  EXPECT_EQ(ip.out, velk_test::TestBed::server_addr);
  const auto big = p.curl("/bytes/2000000", 20);
  EXPECT_TRUE(velk_test::body_matches_pattern(big.out, 2000000));
  EXPECT_EQ(p.udp_echo("through the engine").out, "through the engine");

  engine.stop();
  EXPECT_NE(engine.events().find("disconnected"), std::string::npos) << engine.log();
  EXPECT_FALSE(p.device_exists());
  const auto routes = p.client({"ip", "route", "show"});
  EXPECT_EQ(routes.out.find("0.0.0.0/1"), std::string::npos) << routes.out;
  EXPECT_EQ(routes.out.find("128.0.0.0/1"), std::string::npos) << routes.out;
  EXPECT_EQ(read_file(p.bed.client_resolv_conf()), resolv_before);
  EXPECT_EQ(p.curl("/ip").out, velk_test::TestBed::client_addr); // straight out again
}

TEST(SsEngine, RefusedMethodAndTakenDeviceFailTheConnect) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-256-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  {
    Engine engine{p, {}};
    // The peer's own method is valid; the one passed here is refused by the configuration check,
    // so the error names the config field and not the service.
    engine.start("aes-256-cfb", Peer::password);
    if (HasFatalFailure()) return;
    EXPECT_EQ(engine.events(),
              "connect failed: shadowsocks config: servers[0].method: method \"aes-256-cfb\" is "
              "not supported (only AEAD methods are)\n");
    EXPECT_TRUE(engine.status().starts_with("error shadowsocks config: ")) << engine.status();
    engine.stop();
  }
  // velkss0 held by someone else: the service fails within the wait.
  ASSERT_TRUE(p.client({"ip", "tuntap", "add", "dev", "velkss0", "mode", "tap"}).success());
  // Both engines use the same directory. With the first run's status file still there, start()
  // would return at once and the test would read the old events.
  std::filesystem::remove(p.dir.path() / "events");
  std::filesystem::remove(p.dir.path() / "status");
  Engine engine{p, {}};
  engine.start(p.method, Peer::password);
  if (HasFatalFailure()) return;
  // Only the start of the message is fixed here; what follows the device name is left open.
  EXPECT_TRUE(engine.events().starts_with("connect failed: shadowsocks service failed: tun device velkss0: "))
      << engine.events();
  engine.stop();
}

TEST(SsEngine, AServiceThatEndsShowsAsConnectionLost) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-128-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  const std::string resolv_before = read_file(p.bed.client_resolv_conf());
  Engine engine{p, {}};
  engine.start(p.method, Peer::password, {"10.77.3.1"});
  if (HasFatalFailure()) return;
  ASSERT_EQ(engine.events(), "connect ok\n") << engine.log();
  // Deleting the link takes the device away from a service that is already connected, so the
  // failure comes after the startup wait and has to be noticed by the running engine.
  ASSERT_TRUE(p.client({"ip", "link", "delete", "velkss0"}).success());
  // Polled, because the engine first has to see the service end and the client writes its status
  // only every 250 ms.
  EXPECT_TRUE(velk_test::eventually([&] { return engine.status() == "error connection lost\n"; }, 5s))
      << engine.status();
  // The lost tunnel's routes and DNS override are gone with it.
  EXPECT_EQ(read_file(p.bed.client_resolv_conf()), resolv_before);
  // The kernel drops routes over a deleted device by itself, so the resolv.conf check is the one
  // that depends on the engine's own cleanup.
  EXPECT_EQ(p.client({"ip", "route", "show"}).out.find("0.0.0.0/1"), std::string::npos);
  engine.stop();
}
