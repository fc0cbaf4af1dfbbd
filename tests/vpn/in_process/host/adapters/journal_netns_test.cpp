// The crash journal with the real `ip`, inside a network namespace made for
// the test: the engine is "killed" right after its last route command (the
// second IPv6 blackhole), before anything more is recorded, and the repair at
// the next start removes every route it had made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/journal.hpp"
#include "vpn/in_process/host/routing.hpp"

using namespace velk_lib::vpn::in_process;

namespace {

struct Crash {};

std::string routes(const velk_test::NetNamespace& ns, const char* family) {
  auto out = ns.run({"ip", family, "route", "show"});
  return out ? velk_lib::text::utf8_lossy(out->out) : "(ip failed: " + out.error() + ")";
}

} // namespace

TEST(JournalNetns, AKillRightAfterTheBlackholesIsRepairedAtTheNextStart) {
  VELK_REQUIRE_ROOT();
  auto ns = velk_test::NetNamespace::create("jrnl");
  ASSERT_TRUE(ns) << ns.error();
  // The tunnel device and a gateway on its link stand in for the real ones.
  for (const std::vector<std::string>& setup :
       {std::vector<std::string>{"ip", "link", "add", "tun7", "type", "veth", "peer", "name", "tun7p"},
        {"ip", "link", "set", "tun7", "up"},
        {"ip", "addr", "add", "192.0.2.2/24", "dev", "tun7"}}) {
    auto out = ns->run(setup);
    ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error());
  }
  const std::string before4 = routes(*ns, "-4"), before6 = routes(*ns, "-6");

  // `ip` itself, in the namespace; killed once the last command has run.
  const auto exec = [&ns](const std::vector<std::string>& argv, const std::string& input) {
    std::vector<std::string> in_ns{argv.front(), "-n", ns->name()};
    in_ns.insert(in_ns.end(), argv.begin() + 1, argv.end());
    velk_lib::process::Options options;
    options.stdin_data = input;
    auto result = velk_lib::process::run(in_ns, options);
    if (argv == std::vector<std::string>{"ip", "-6", "route", "add", "blackhole", "8000::/1"}) throw Crash{};
    return result;
  };
  SplitRoutes split;
  split.full_tunnel = true;
  split.exclude_v4 = {"198.51.100.0/24"};
  const auto plan = routing::plan("tun7", *velk_lib::net::parse_ip("203.0.113.9"), split, "192.0.2.1");

  velk_test::TempDir dir;
  const auto path = dir / "velkvpn-journal.json";
  journal::open(path);
  auto log = velk_lib::log::get("velk_lib::vpn::in_process::routing");
  EXPECT_THROW((void)host_plan::apply(plan, host_plan::Runner{log.get(), {}, true, exec}), Crash);
  journal::close(); // gone: no undo step ran, the journal stays
  const std::string left6 = routes(*ns, "-6");
  EXPECT_NE(left6.find("blackhole ::/1"), std::string::npos) << left6;
  EXPECT_NE(left6.find("blackhole 8000::/1"), std::string::npos) << left6;

  journal::recover(path, exec);
  EXPECT_EQ(routes(*ns, "-6"), before6);
  EXPECT_EQ(routes(*ns, "-4"), before4);
  EXPECT_FALSE(std::filesystem::exists(path));
}
