#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ranges>

#include <fmt/format.h>

#include "support/background.hpp"
#include "support/netns.hpp"
#include "support/testbed.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/firewall.hpp"

using velk_test::TestBed;
using Role = TestBed::Role;

namespace {

// A failure is recorded but does not stop the test; the caller then compares whatever curl
// printed, or "" if it could not be run.
std::string curl(const TestBed& bed, Role from, const std::string& url) {
  auto r = bed.run(from, {"curl", "-sS", "--max-time", "5", url});
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
  return r ? r->out : "";
}

// Whether the process still runs (one that has ended but is not reaped yet
// does not).
bool running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto end_of_name = line.rfind(") ");
  return end_of_name != std::string::npos && line.compare(end_of_name + 2, 1, "Z") != 0;
}

} // namespace

TEST(TestBed, WiresClientServerAndInternet) {
  VELK_REQUIRE_ROOT();
  auto bed = TestBed::create();
  ASSERT_TRUE(bed) << bed.error();
  const std::string host = std::string(TestBed::internet_host);

  // The internet sees each side by its own address (no tunnel yet).
  EXPECT_EQ(curl(*bed, Role::client, "http://" + host + "/ip"), TestBed::client_addr);
  EXPECT_EQ(curl(*bed, Role::server, "http://" + host + "/ip"), TestBed::server_addr);
  EXPECT_EQ(curl(*bed, Role::client, "http://[" + std::string(TestBed::internet_host6) + "]/ip"),
            TestBed::client_addr6);

  const std::string body = curl(*bed, Role::client, "http://" + host + "/bytes/1000");
  // Fatal, so the loop below does not report on a body of the wrong length.
  ASSERT_EQ(body.size(), 1000u);
  for (std::size_t k = 0; k < body.size(); ++k) ASSERT_EQ(body[k], TestBed::pattern_byte(k)) << k;

  // Client and server reach each other through the internet namespace.
  auto ping = bed->run(Role::client, {"ping", "-c", "1", "-W", "2", std::string(TestBed::server_addr)});
  EXPECT_TRUE(ping && ping->success());

  velk_lib::process::Options udp;
  udp.stdin_data = "echo me";
  udp.timeout = std::chrono::seconds(5);
  // UDP has no end of stream: -T2 makes socat quit after two seconds of silence, well within the 5
  // second limit.
  auto echo = bed->run(Role::client, {"socat", "-T2", "-", "UDP:" + host + ":7"}, udp);
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->out, "echo me");

  // The client resolves through its own resolver file, not this machine's.
  auto resolv = bed->run(Role::client, {"cat", "/etc/resolv.conf"});
  ASSERT_TRUE(resolv && resolv->success());
  EXPECT_EQ(resolv->out, "nameserver " + host + "\n");
}

// The internet host lies beyond the local networks that the kill switch lets
// through, so a test (or a trial) sees the switch hold: with the client's
// lockdown loaded and no tunnel, the host is out of reach while the VPN
// server is not. The journey's backend address stays inside them.
TEST(TestBed, TheKillSwitchBlocksTheInternetHost) {
  VELK_REQUIRE_ROOT();
  auto bed = TestBed::create();
  ASSERT_TRUE(bed) << bed.error();
  namespace in_process = velk_lib::vpn::in_process;
  const auto server = velk_lib::net::parse_ip(TestBed::server_addr);
  ASSERT_TRUE(server);
  velk_lib::process::Options lockdown;
  lockdown.stdin_data =
      in_process::firewall::load_transaction(in_process::firewall::Allowance{{*server}, {}});
  auto loaded = bed->run(Role::client, {"nft", "-f", "-"}, lockdown);
  ASSERT_TRUE(loaded && loaded->success()) << (loaded ? loaded->err : loaded.error());

  auto blocked = bed->run(Role::client, {"curl", "-sS", "--max-time", "2",
                                         "http://" + std::string(TestBed::internet_host) + "/ip"});
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_FALSE(blocked->success()) << "reached " << TestBed::internet_host << " through the lockdown";
  auto ping = bed->run(Role::client, {"ping", "-c", "1", "-W", "2", std::string(TestBed::server_addr)});
  EXPECT_TRUE(ping && ping->success());
  auto backend = bed->run(Role::client, {"ping", "-c", "1", "-W", "2", std::string(TestBed::backend_host)});
  EXPECT_TRUE(backend && backend->success());
}

TEST(TestBed, RemovesEverythingItMade) {
  VELK_REQUIRE_ROOT();
  std::string client, server, internet;
  std::filesystem::path resolv;
  {
    // The inner scope runs the destructor before the checks, so the names are copied out first.
    auto bed = TestBed::create();
    ASSERT_TRUE(bed) << bed.error();
    client = bed->ns(Role::client);
    server = bed->ns(Role::server);
    internet = bed->ns(Role::internet);
    resolv = bed->client_resolv_conf();
    EXPECT_TRUE(std::filesystem::exists(resolv));
  }
  for (const auto& ns : {client, server, internet}) EXPECT_FALSE(velk_test::netns_exists(ns)) << ns;
  EXPECT_FALSE(std::filesystem::exists(resolv.parent_path()));
}

TEST(TestBed, ScriptRefusesBadIdsAndDuplicateBeds) {
  VELK_REQUIRE_ROOT();
  auto bad = velk_lib::process::run({"bash", TestBed::script().string(), "up", "../x"});
  // Only says that bash could be run; the refusal itself is the unsuccessful exit checked next.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->success());
  auto bed = TestBed::create();
  ASSERT_TRUE(bed) << bed.error();
  auto again = velk_lib::process::run({"bash", TestBed::script().string(), "up", bed->id()});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->success());
  // The refused second "up" must not have torn down the first bed.
  EXPECT_TRUE(velk_test::netns_exists(bed->ns(Role::client)));
}

// What a test killed at its time-out leaves behind, its beds and namespaces
// with the processes inside, goes at the next sweep; what belongs to a
// process that still runs stays. A sleeping program stands in for the test
// that owns them.
TEST(TestBed, SweepRemovesWhatAnEndedOwnerLeftBehind) {
  VELK_REQUIRE_ROOT();
  const auto script = TestBed::script().string();
  const auto run_script = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"bash", script});
    auto r = velk_lib::process::run(args);
    EXPECT_TRUE(r && r->success()) << velk_lib::process::command_line(args) << ": "
                                   << (r ? r->err : r.error());
  };
  auto owner = velk_lib::process::spawn({.argv = {"sleep", "60"}});
  ASSERT_TRUE(owner) << owner.error();
  const std::string owner_pid = std::to_string(owner->pid);
  const std::string id = fmt::format("k{}", ::getpid() % 100000);
  const std::string lone = velk_test::unique_name("swp");
  run_script({"up", id, TestBed::internet_server().string(), owner_pid});
  run_script({"own", lone, owner_pid});
  ASSERT_TRUE(velk_lib::process::run({"ip", "netns", "add", lone})->success());
  auto live = TestBed::create(); // owned by this test, which runs on
  ASSERT_TRUE(live) << live.error();

  const std::vector<std::string> owned = {id + "c", id + "s", id + "i", lone};
  run_script({"sweep"});
  for (const auto& ns : owned) EXPECT_TRUE(velk_test::netns_exists(ns)) << ns << " went while its owner ran";

  // The internet server runs inside the bed, started by the script, which
  // has ended: only the sweep can stop it.
  auto inside = velk_lib::process::run({"ip", "netns", "pids", id + "i"});
  ASSERT_TRUE(inside && inside->success() && !inside->out.empty());
  std::vector<std::string> pids;
  for (auto pid : inside->out | std::views::split('\n'))
    if (!pid.empty()) pids.emplace_back(pid.begin(), pid.end());

  ::kill(owner->pid, SIGKILL);
  ASSERT_TRUE(velk_lib::process::reap(owner->pidfd.get(), true));
  run_script({"sweep"});
  for (const auto& ns : owned) EXPECT_FALSE(velk_test::netns_exists(ns)) << ns << " outlived its owner";
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + id + "c"));
  EXPECT_FALSE(std::filesystem::exists("/run/velk-testbed/" + id));
  EXPECT_FALSE(std::filesystem::exists("/run/velk-testbed/netns-owners/" + lone));
  // A process killed goes a moment later.
  for (const auto& pid : pids)
    EXPECT_TRUE(velk_test::wait_until([&] { return !running(pid); }, std::chrono::seconds(5)))
        << "process " << pid << " outlived the swept bed";
  EXPECT_TRUE(velk_test::netns_exists(live->ns(Role::internet)));
  EXPECT_EQ(curl(*live, Role::client, "http://" + std::string(TestBed::internet_host) + "/ip"),
            TestBed::client_addr);
}
