// The DNS and kill-switch planners as tables (what each change writes or
// feeds, undoes, cleans up and logs), the applier's handling of a change
// whose write must succeed, over a resolver file in a temporary folder, and
// the journal it writes ahead: a kill at any command, repaired at the next
// start, over a stand-in `ip`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "vpn/in_process/host/dns.hpp"
#include "vpn/in_process/host/firewall.hpp"
#include "vpn/in_process/host/journal.hpp"
#include "vpn/in_process/host/routing.hpp"

using namespace velk_lib::vpn::in_process;
using velk_lib::net::IpAddress;
using velk_lib::net::parse_ip;
using Note = host_plan::Note;
using velk_lib::vpn::in_process::SplitRoutes;

namespace {

using velk_test::read_file;

// An empty text renders as "-" whatever its level, so "undone: -" in a table means that nothing is
// logged at that point.
std::string note(const Note& n) {
  if (n.text.empty()) return "-";
  return fmt::format("{}: {}", n.level == Note::Level::warn ? "warn" : "info", n.text);
}

// The arguments of a command are joined by blanks and the commands by commas; an empty list gives
// "-", so a row shows plainly that there is nothing to run.
std::string commands(const std::vector<host_plan::Command>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(fmt::format("{}", fmt::join(c, " ")));
  return out.empty() ? "-" : fmt::format("{}", fmt::join(out, ", "));
}

// One line per part of the change, so a table row reads like the log.
std::vector<std::string> render(const std::expected<host_plan::Change, Note>& planned) {
  // A refusal is one line with its note. A silent refusal, such as the empty server list, thus
  // reads "none: -", and one with a warning "none: warn: ...".
  if (!planned) return {"none: " + note(planned.error())};
  const auto& c = *planned;
  std::vector<std::string> lines;
  // The notes before the change, the commands, the write and the feed give lines only when
  // present. The five lines from "undo" to "failed" are there for every planned change, so each
  // such row in the tables must list them all.
  for (const auto& n : c.before) lines.push_back("before: " + note(n));
  if (!c.apply.empty()) lines.push_back("apply: " + commands(c.apply));
  if (c.write) {
    // `{:?}` quotes the bytes and escapes line ends, which keeps the content on one line. The
    // tables use raw strings for these rows so that their `\n` matches the two escaped characters.
    lines.push_back(fmt::format("write {}: {:?}", c.write->path, c.write->bytes));
    // `existed` decides between the two undo forms: put the previous bytes back, or remove a file
    // that was not there. An existing empty file gives `restore: ""` and not "remove".
    lines.push_back(c.write->existed ? fmt::format("restore: {:?}", c.write->previous) : "restore: remove");
  }
  if (c.feed) {
    // Only the length of the input is shown, to keep the line short; its content needs a check of
    // its own, as in the FirewallPlan test.
    lines.push_back(fmt::format("feed {} as `{}` ({}): {} bytes", fmt::join(c.feed->argv, " "), c.feed->shown,
                                c.feed->log_prefix, c.feed->input.size()));
  }
  lines.push_back("undo: " + commands(c.undo));
  lines.push_back("cleanup: " + commands(c.cleanup));
  lines.push_back("applied: " + note(c.applied));
  lines.push_back("undone: " + note(c.undone));
  lines.push_back("failed: " + note(c.failed));
  return lines;
}

const std::vector<IpAddress> k_two = {*parse_ip("10.2.0.1"), *parse_ip("2001:db8::53")};

} // namespace

TEST(DnsPlan, EachStateOfTheResolverFile) {
  using Kind = dns::Previous::Kind;
  // `previous` stands for the result of reading the resolver file: the kind, the bytes if it was
  // readable, and the error text if not. The plan depends on these values alone, so no row touches
  // a real file.
  struct Row {
    const char* name;
    std::vector<IpAddress> servers;
    dns::Previous previous;
    std::vector<std::string> plan;
  };
  const std::string overridden = "applied: info: VPN: Linux DNS overridden via /etc/resolv.conf";
  // The first row has a readable file but no servers, so it is the empty list that stops the plan.
  // In the third the file is missing, which is no obstacle: it is written and later removed. Only
  // the unreadable file is refused with a warning, as its content could not be put back.
  const std::vector<Row> rows = {
      {"empty server list: nothing, silently", {}, {Kind::content, "nameserver 1.1.1.1\n", ""}, {"none: -"}},
      {"readable file: its bytes come back",
       k_two,
       {Kind::content, "search lan\nnameserver 192.168.1.1\n", ""},
       {R"(write /etc/resolv.conf: "nameserver 10.2.0.1\nnameserver 2001:db8::53\n")",
        R"(restore: "search lan\nnameserver 192.168.1.1\n")", "undo: -", "cleanup: -", overridden,
        "undone: info: VPN: Linux DNS restored", "failed: -"}},
      {"missing file: removed again",
       {*parse_ip("1.1.1.1"), *parse_ip("1.1.1.1")},
       {Kind::missing, "", "No such file or directory"},
       {R"(write /etc/resolv.conf: "nameserver 1.1.1.1\nnameserver 1.1.1.1\n")", "restore: remove", "undo: -",
        "cleanup: -", overridden, "undone: info: VPN: Linux DNS restored", "failed: -"}},
      {"unreadable file: left alone with a warning",
       k_two,
       {Kind::unreadable, "", "Permission denied"},
       {"none: warn: VPN: cannot read /etc/resolv.conf: Permission denied — DNS not overridden"}},
  };
  // The row's name goes with the failure, as all rows share this one check.
  for (const auto& row : rows) {
    EXPECT_EQ(render(dns::plan(dns::k_resolver_file, row.servers, row.previous)), row.plan) << row.name;
  }
}

TEST(FirewallPlan, EngageAndReplace) {
  // These texts are the same for each engage row that is planned. Both the "undone" and the
  // "failed" note are part of the plan from the start; which of them gets logged is settled when
  // it is applied.
  const std::string lifted = "undone: info: VPN(ks): nftables lockdown lifted";
  const std::string not_engaged = "failed: warn: VPN(ks): nft load failed; kill switch not engaged";
  const std::string del = "nft delete table inet velk_ks";
  struct Row {
    const char* name;
    firewall::Allowance allowance;
    std::vector<std::string> plan;
  };
  const firewall::Allowance one{{*parse_ip("192.0.2.1")}, {}};
  // One list with a duplicate server and one with a name holding a quote, so a single row covers
  // both: the message counts 2 servers, and the quoted name leads to a "before" warning.
  const firewall::Allowance devices{{*parse_ip("192.0.2.1"), *parse_ip("192.0.2.1")}, {"wg0", "bad\"name"}};
  // Takes the expected byte count from the load text itself, so a change to the ruleset's wording
  // does not break the rows.
  const auto size = [](const firewall::Allowance& a) { return firewall::load_transaction(a).size(); };
  const std::vector<Row> rows = {
      {"no server: refused, nothing run",
       {{}, {"wg0"}},
       {"none: warn: VPN(ks): no server IPs to allow-list; refusing to engage kill switch"}},
      {"one server",
       one,
       {fmt::format("feed nft -f - as `nft` (VPN(ks): ): {} bytes", size(one)), "undo: " + del,
        "cleanup: " + del, "applied: info: VPN(ks): nftables lockdown engaged (1 server IP(s))", lifted,
        not_engaged}},
      {"a duplicate counts twice; a device name that is not plain is said and left out",
       devices,
       {"before: warn: VPN(ks): tunnel device name \"bad\"name\" is not a plain interface name; not "
        "allow-listed",
        fmt::format("feed nft -f - as `nft` (VPN(ks): ): {} bytes", size(devices)), "undo: " + del,
        "cleanup: " + del, "applied: info: VPN(ks): nftables lockdown engaged (2 server IP(s))", lifted,
        not_engaged}},
  };
  // Planning only builds the change, so these rows need neither nft nor root.
  for (const auto& row : rows) EXPECT_EQ(render(firewall::plan_engage(row.allowance)), row.plan) << row.name;

  // The transaction fed is exactly the load text.
  EXPECT_EQ(firewall::plan_engage(devices)->feed->input, firewall::load_transaction(devices));
  // Replacing has nothing of its own to undo or clean up.
  EXPECT_EQ(
      render(firewall::plan_replace(devices, "/usr/sbin/nft")),
      (std::vector<std::string>{
          fmt::format("feed /usr/sbin/nft -f - as `/usr/sbin/nft` (VPN(ks): ): {} bytes", size(devices)),
          "undo: -", "cleanup: -",
          "applied: info: VPN(ks): nftables lockdown updated (2 server IP(s), 2 tunnel device(s))",
          "undone: -", "failed: warn: VPN(ks): nft reload failed; previous lockdown kept"}));
}

TEST(HostPlanApply, WriteIsJournalledUntilUndoneAndAFailedWriteLeavesNothing) {
  velk_test::TempDir dir;
  const auto file = dir / "resolv.conf";
  const auto journal_file = dir / "journal.json";
  std::ofstream(file) << "nameserver 192.168.1.1\n";
  velk_test::LogCapture log("velk_lib::vpn::in_process::dns");
  // The journal is state shared by the whole process. It has to be open before install_at for the
  // change to be recorded, and it is closed at the end so that later cases do not write to this
  // folder.
  journal::open(journal_file);

  // Takes the path as an argument, which lets the case run on a temporary file without root or a
  // mount namespace.
  auto undo = dns::install_at(file, k_two);
  ASSERT_TRUE(undo);
  EXPECT_EQ(read_file(file), "nameserver 10.2.0.1\nnameserver 2001:db8::53\n");
  // Read from disk while the override is in force, which is the state a crash at this moment would
  // leave behind.
  auto recorded = journal::from_text(read_file(journal_file));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  // The entry holds the bytes from before the override, because those are what an undo after a
  // crash has to write back.
  EXPECT_EQ(recorded->at(0),
            (journal::Change{journal::resolver(file.string(), true, "nameserver 192.168.1.1\n")}));
  std::move(*undo).run();
  EXPECT_EQ(read_file(file), "nameserver 192.168.1.1\n");
  // Undoing the only recorded change empties the journal, and an empty journal has no file.
  EXPECT_FALSE(std::filesystem::exists(journal_file));
  EXPECT_TRUE(log.contains("info VPN: Linux DNS restored"));

  // A folder in the file's place: the write fails, nothing is journalled.
  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  // The plan is made by hand with the kind `content`. Reading a folder would give `unreadable`,
  // and the plan would be refused before the write that this part is about.
  auto change = dns::plan(folder.string(), k_two, {dns::Previous::Kind::content, "", ""});
  ASSERT_TRUE(change);
  auto logger = velk_lib::log::get("velk_lib::vpn::in_process::dns");
  // An empty result means there is nothing to undo, so the caller cannot mistake the failed write
  // for an active override.
  EXPECT_FALSE(host_plan::apply_change(*change, {logger.get()}));
  EXPECT_TRUE(log.contains(fmt::format("warning VPN: cannot write {}: Is a directory", folder.string())))
      << log.text();
  // The "applied" note belongs to a successful write and must not show up beside the warning.
  EXPECT_FALSE(log.contains("overridden via " + folder.string()));
  EXPECT_FALSE(std::filesystem::exists(journal_file));
  journal::close();
}

namespace {

// A stand-in for `ip` that holds a routing table: an add of a route that is
// there fails as `ip` does ("File exists"), so does a delete of one that is
// not ("No such process"), and deletes of what is there can be refused. Armed, it
// "crashes" (throws Crash) at apply command number crash_at, before running
// it or right after, as a kill -9 there would stop the engine.
struct Crash {};

struct FakeIp {
  std::set<std::string> routes; // "4 10.0.0.0/8", "6 ::/1"
  int crash_at = -1;
  bool crash_after = false;
  bool refuse_deletes = false;
  int adds = 0;

  static velk_lib::process::Output ended(int code, std::string err = {}) {
    velk_lib::process::Output out;
    out.exit_code = code;
    out.err = std::move(err);
    return out;
  }

  host_command::Result run(const host_plan::Command& argv) {
    std::size_t i = 1;
    std::string family = "4";
    if (argv.at(i) == "-6") {
      family = "6";
      ++i;
    }
    EXPECT_EQ(argv.at(i), "route");
    const std::string verb = argv.at(i + 1);
    std::string prefix = argv.at(i + 2);
    if (prefix == "blackhole") prefix = argv.at(i + 3);
    const std::string key = family + " " + prefix;
    if (verb == "del") {
      if (!routes.contains(key)) return ended(2, "RTNETLINK answers: No such process\n");
      if (refuse_deletes) return ended(2, "RTNETLINK answers: Operation not permitted\n");
      routes.erase(key);
      return ended(0);
    }
    EXPECT_EQ(verb, "add");
    const int number = adds++;
    if (number == crash_at && !crash_after) throw Crash{};
    const bool added = routes.insert(key).second;
    if (number == crash_at) throw Crash{};
    return added ? ended(0) : ended(2, "RTNETLINK answers: File exists\n");
  }

  host_plan::Exec exec() {
    return [this](const host_plan::Command& argv, const std::string&) { return run(argv); };
  }
};

int command_count(const host_plan::Plan& plan) {
  int n = 0;
  for (const auto& change : plan) n += static_cast<int>(change.apply.size());
  return n;
}

const IpAddress k_endpoint = *parse_ip("203.0.113.9");

SplitRoutes full_tunnel(std::vector<std::string> exclude) {
  SplitRoutes routes;
  routes.full_tunnel = true;
  routes.exclude_v4 = std::move(exclude);
  return routes;
}

SplitRoutes include_mode(std::vector<std::string> include) {
  SplitRoutes routes;
  routes.include_v4 = std::move(include);
  return routes;
}

class JournalledApply : public ::testing::Test {
protected:
  void TearDown() override { journal::close(); }

  host_plan::Runner runner() { return host_plan::Runner{log_.get(), {}, true, ip_.exec()}; }

  // What the journal on disk would have the repair undo, one line per entry.
  std::vector<std::string> journalled() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(path_)) return lines;
    auto changes = journal::from_text(read_file(path_));
    EXPECT_TRUE(changes) << read_file(path_);
    if (!changes) return lines;
    for (const auto& change : *changes)
      for (const auto& entry : change) lines.push_back(journal::describe(entry));
    return lines;
  }

  velk_test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "velkvpn-journal.json";
  std::shared_ptr<spdlog::logger> log_ = velk_lib::log::get("velk_lib::vpn::in_process::routing");
  FakeIp ip_;
};

} // namespace

TEST_F(JournalledApply, AKillAtEachJournalledStepLeavesNothingAfterTheRestart) {
  struct Row {
    const char* name;
    host_plan::Plan plan;
  };
  const std::vector<Row> rows = {
      {"full tunnel with a bypass range and the IPv6 blackholes",
       routing::plan("tun7", k_endpoint, full_tunnel({"10.9.0.0/16"}), "192.0.2.1")},
      {"include mode",
       routing::plan("tun7", k_endpoint, include_mode({"10.1.0.0/16", "10.2.0.0/16"}), "192.0.2.1")},
  };
  const std::set<std::string> host = {"4 default", "6 default"};
  for (const auto& row : rows) {
    for (int step = 0; step < command_count(row.plan); ++step) {
      for (const bool after : {false, true}) {
        const auto where =
            fmt::format("{}: killed {} command {}", row.name, after ? "after" : "before", step);
        ip_ = FakeIp{host, step, after};
        journal::open(path_);
        EXPECT_THROW((void)host_plan::apply(row.plan, runner()), Crash) << where;
        journal::close(); // the process is gone: its undo steps never run, its journal stays

        velk_test::LogCapture logs("velk_lib::vpn::in_process::journal");
        journal::recover(path_, ip_.exec());
        EXPECT_EQ(ip_.routes, host) << where;
        EXPECT_FALSE(std::filesystem::exists(path_)) << where;
        // Removing what was never applied is no failure.
        EXPECT_FALSE(logs.contains("warning VPN: `")) << where << "\n" << logs.text();
      }
    }
    // Without a kill, teardown removes everything and the journal goes.
    ip_ = FakeIp{host};
    journal::open(path_);
    auto undo = host_plan::apply(row.plan, runner());
    EXPECT_EQ(ip_.routes.size(), host.size() + static_cast<std::size_t>(command_count(row.plan))) << row.name;
    undo.run_all();
    EXPECT_EQ(ip_.routes, host) << row.name;
    EXPECT_FALSE(std::filesystem::exists(path_)) << row.name;
    journal::close();
  }
}

TEST_F(JournalledApply, AFailedAddLeavesTheJournalAndARouteOfTheHostStays) {
  // The host has a route to its LAN already, and one of the half routes (of
  // some other program): those adds fail, and neither teardown nor the
  // repair of a later crash may remove them.
  const std::set<std::string> host = {"4 default", "4 10.9.0.0/16", "4 0.0.0.0/1"};
  const auto plan = routing::plan("tun7", k_endpoint, full_tunnel({"10.9.0.0/16"}), "192.0.2.1");
  ip_ = FakeIp{host};
  journal::open(path_);
  auto undo = host_plan::apply(plan, runner());
  EXPECT_EQ(journalled(), (std::vector<std::string>{"ip route del 203.0.113.9", "ip route del 128.0.0.0/1",
                                                    "ip -6 route del ::/1", "ip -6 route del 8000::/1"}));
  journal::close(); // killed now
  journal::recover(path_, ip_.exec());
  EXPECT_EQ(ip_.routes, host);
}

TEST_F(JournalledApply, AnAddThatFindsWhatTheRepairCouldNotRemoveTakesItOver) {
  // A kill -9 right after the blackholes left them; the repair at the next
  // start could not delete them.
  const std::vector<journal::Change> left = {
      {journal::command({"ip", "route", "del", "203.0.113.9"})},
      {journal::command({"ip", "-6", "route", "del", "::/1"}),
       journal::command({"ip", "-6", "route", "del", "8000::/1"})},
  };
  std::ofstream(path_) << journal::to_text(left);
  ::chmod(path_.c_str(), 0600);
  ip_ = FakeIp{{"4 default", "4 10.9.0.0/16", "6 ::/1", "6 8000::/1"}};
  ip_.refuse_deletes = true;
  journal::recover_and_record(path_, ip_.exec());
  // Kept for the next start (the endpoint route was not there: gone).
  EXPECT_EQ(journalled(), (std::vector<std::string>{"ip -6 route del ::/1", "ip -6 route del 8000::/1"}));

  // The next connect's adds find them: ours again, removed at teardown. The
  // host's own LAN route is not among what the repair left, so it stays.
  ip_.refuse_deletes = false;
  velk_test::LogCapture logs("velk_lib::vpn::in_process::routing");
  auto undo = host_plan::apply(routing::plan("tun7", k_endpoint, full_tunnel({"10.9.0.0/16"}), "192.0.2.1"),
                               runner());
  EXPECT_TRUE(logs.contains(
      "info VPN: `ip -6 route add blackhole ::/1` found what an unclean exit left; it is undone at teardown"))
      << logs.text();
  EXPECT_FALSE(logs.contains("`ip route add 10.9.0.0/16 via 192.0.2.1` found what")) << logs.text();
  undo.run_all();
  EXPECT_EQ(ip_.routes, (std::set<std::string>{"4 default", "4 10.9.0.0/16"}));
  EXPECT_FALSE(std::filesystem::exists(path_));
}
