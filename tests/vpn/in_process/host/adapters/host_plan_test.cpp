// The DNS and kill-switch planners as tables (what each change writes or
// feeds, undoes, cleans up and logs), and the applier's handling of a change
// whose write must succeed, over a resolver file in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "vpn/in_process/host/dns.hpp"
#include "vpn/in_process/host/firewall.hpp"
#include "vpn/in_process/host/journal.hpp"

using namespace velk_lib::vpn::in_process;
using velk_lib::net::IpAddress;
using velk_lib::net::parse_ip;
using Note = host_plan::Note;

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
