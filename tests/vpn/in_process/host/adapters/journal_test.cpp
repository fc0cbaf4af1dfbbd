// The crash journal: its file form, what recording leaves on disk, and what
// a start after a crash undoes (and refuses to, passes over or keeps).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "util/process.hpp"
#include "vpn/in_process/host/journal.hpp"

namespace {

using velk_test::read_file;

namespace journal = velk_lib::vpn::in_process::journal;
using velk_lib::vpn::in_process::UndoStep;

// The list is written to text and read back, and the result must compare equal as a whole, so a
// lost field, a swapped step or a reordered change fails here. The third change holds two steps,
// which checks that steps stay grouped under their change.
TEST(Journal, TextFormKeepsEveryKindAndOrder) {
  // The first resolver's bytes carry an explicit length because they hold a NUL, which would
  // otherwise end the string early. The 22 covers the 21 bytes written out plus the literal's own
  // terminator.
  const std::vector<journal::Change> changes = {
      {journal::command({"ip", "route", "del", "10.0.0.0/8"})},
      {journal::resolver("/etc/resolv.conf", true, std::string("nameserver 1.1.1.1\n\0\xff", 22))},
      {journal::command({"ip", "rule", "del", "fwmark", "0x766c6b", "lookup", "0x766c6b"}),
       journal::cgroup("/sys/fs/cgroup/velkvpn.split")},
      {journal::resolver("/etc/resolv.conf", false, "")},
      {journal::moved(
          "/sys/fs/cgroup/velkvpn.split",
          {{4242, 987654321, "/sys/fs/cgroup/user.slice/user-1000.slice"}, {7, 1, "/sys/fs/cgroup"}})},
  };
  auto back = journal::from_text(journal::to_text(changes));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, changes);
  // Each text must be refused outright: an empty one, an object without changes, an unknown kind,
  // bytes that do not decode, and a moved process with a pid and an origin but no start time.
  for (const auto* bad :
       {"", "{}", R"({"changes":[{"undo":[{"kind":"shell","argv":["rm"]}]}]})",
        R"({"changes":[{"undo":[{"kind":"resolver","path":"/x","existed":true,"bytes":"!!"}]}]})",
        R"({"changes":[{"undo":[{"kind":"moved","path":"/x","processes":[{"pid":1,"origin":"/"}]}]}]})"}) {
    EXPECT_FALSE(journal::from_text(bad)) << bad;
  }
  // The first index picks the change, the second the step within it. For a resolver the existed
  // flag picks the wording: changes[1] has true and reads "restore", changes[3] has false and
  // reads "remove".
  EXPECT_EQ(journal::describe(changes[0][0]), "ip route del 10.0.0.0/8");
  EXPECT_EQ(journal::describe(changes[1][0]), "restore /etc/resolv.conf");
  EXPECT_EQ(journal::describe(changes[3][0]), "remove /etc/resolv.conf");
  EXPECT_EQ(journal::describe(changes[2][1]), "remove cgroup /sys/fs/cgroup/velkvpn.split");
  EXPECT_EQ(journal::describe(changes[4][0]),
            "move 2 process(es) out of cgroup /sys/fs/cgroup/velkvpn.split");
}

TEST(Journal, RecordsWhatIsAppliedUntilItsUndoHasRun) {
  velk_test::TempDir dir;
  const auto path = dir / "journal.json";
  EXPECT_EQ(journal::record({journal::command({"ip", "route", "del", "10.1.0.0/16"})}),
            0u); // not open: nothing
  journal::open(path);
  // Opening alone creates no file; one appears only once a change is recorded.
  EXPECT_FALSE(std::filesystem::exists(path));
  int undone = 0;
  // track ties a journal entry to its undo step: running the returned step calls the wrapped
  // callback and takes the entry out of the file.
  auto first =
      journal::track({journal::command({"ip", "route", "del", "10.1.0.0/16"})}, UndoStep([&] { ++undone; }));
  auto second = journal::track({journal::command({"nft", "delete", "table", "inet", "velk_ks"})},
                               UndoStep([&] { ++undone; }));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Recovery refuses a journal that others can write, so a wider mode here would make the file
  // useless after a crash.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto recorded = journal::from_text(read_file(path));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 2u);
  // Index 1 is the change tracked second: the file keeps the order of application, which recovery
  // walks backwards.
  EXPECT_EQ(journal::describe(recorded->at(1)[0]), "nft delete table inet velk_ks");

  // The older change is undone first, so its entry has to go while the later one stays.
  std::move(first).run();
  recorded = journal::from_text(read_file(path));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  std::move(second).run();
  EXPECT_EQ(undone, 2);
  EXPECT_FALSE(std::filesystem::exists(path)); // nothing left to undo: no file
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  // The open journal is state shared by the whole process; left open, it would let later tests
  // record into this test's temporary folder.
  journal::close();
}

TEST(Journal, RecoveryUndoesLastFirstAndOnlyFromAPrivateFileOfOurs) {
  velk_test::TempDir dir;
  velk_test::LogCapture logs("velk_lib::vpn::in_process::journal");
  const auto resolver = dir / "resolv.conf";
  const auto created = dir / "created.conf";
  // Both files start with the same content, so only the existed flag in the journal decides that
  // one is restored and the other removed.
  std::ofstream(resolver) << "nameserver 10.99.0.1\n";
  std::ofstream(created) << "nameserver 10.99.0.1\n";
  const std::vector<journal::Change> left = {
      {journal::resolver(resolver.string(), true, "search lan\nnameserver 192.0.2.1\n")},
      {journal::resolver(created.string(), false, "")},
      {journal::command({"/bin/sh", "-c", "touch " + (dir / "ran").string()})},
  };
  const auto path = dir / "journal.json";
  // Rewrites the same journal with the given mode. The mode is set by chmod after writing because
  // the umask can narrow what a newly created file gets, and an existing file keeps its old mode.
  auto write = [&](mode_t mode) {
    std::ofstream(path) << journal::to_text(left);
    ::chmod(path.c_str(), mode);
  };

  // Writable by others: anybody could have written it. Left alone.
  write(0622);
  journal::recover(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(resolver), "nameserver 10.99.0.1\n");
  EXPECT_TRUE(logs.contains("it is not a private file of ours"));

  // Only the mode differs from the refused attempt, so the mode alone decides whether the journal
  // is used.
  write(0600);
  journal::recover(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(resolver), "search lan\nnameserver 192.0.2.1\n");
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran")); // only ip and nft ever run
  // The positions of the messages in the log stand for the order of the steps: the shell command
  // was recorded last and so comes up first, then the created file, then the restored one.
  const std::string text = logs.text();
  const auto skipped = text.find("is not an ip or nft command; skipped");
  const auto removed = text.find("VPN: undoing what an unclean exit left: remove " + created.string());
  const auto restored = text.find("VPN: undoing what an unclean exit left: restore " + resolver.string());
  // These must stop the test: npos is the largest value, so a missing later message would still
  // pass the less-than checks below.
  ASSERT_NE(skipped, std::string::npos) << text;
  ASSERT_NE(removed, std::string::npos) << text;
  ASSERT_NE(restored, std::string::npos) << text;
  EXPECT_LT(skipped, removed);
  EXPECT_LT(removed, restored);

  journal::recover(dir / "missing.json"); // the normal start: nothing to do
}

// The commands a repair runs, answered from a table by their text.
struct Answers {
  std::map<std::string, std::pair<int, std::string>> by_command; // exit code, stderr; missing: success
  std::vector<std::string> ran;

  // The returned function holds a pointer to this object, which must therefore outlive it.
  // Standard input is ignored.
  velk_lib::vpn::in_process::host_plan::Exec exec() {
    return [this](const std::vector<std::string>& argv, const std::string&) {
      // The joined command line is the lookup key, so the keys in by_command must match its text
      // exactly.
      const auto shown = velk_lib::process::command_line(argv);
      ran.push_back(shown);
      velk_lib::process::Output out;
      out.exit_code = 0;
      if (const auto it = by_command.find(shown); it != by_command.end()) {
        out.exit_code = it->second.first;
        out.err = it->second.second;
      }
      // The result always holds an output, so a failure shows up as an exit code with stderr, not
      // as a command that could not be started.
      return velk_lib::vpn::in_process::host_command::Result(std::move(out));
    };
  }
};

TEST(Journal, RecoveryPassesOverWhatIsGoneAndKeepsWhatCouldNotBeUndone) {
  velk_test::TempDir dir;
  velk_test::LogCapture logs("velk_lib::vpn::in_process::journal");
  const auto path = dir / "journal.json";
  const std::vector<journal::Change> left = {
      {journal::command({"ip", "route", "del", "203.0.113.9"})},
      {journal::command({"ip", "-6", "route", "del", "::/1"}),
       journal::command({"ip", "-6", "route", "del", "8000::/1"})},
      {journal::command({"nft", "delete", "table", "inet", "velk_ks"})},
  };
  std::ofstream(path) << journal::to_text(left);
  ::chmod(path.c_str(), 0600);
  Answers ip;
  // Three of these errors say in different words that the object no longer exists, and count as
  // done. "Operation not permitted" is the one real failure.
  ip.by_command = {
      {"ip -6 route del 8000::/1", {2, "RTNETLINK answers: No such process\n"}},
      {"nft delete table inet velk_ks", {1, "Error: No such file or directory; did you mean table"}},
      {"ip -6 route del ::/1", {2, "RTNETLINK answers: Operation not permitted\n"}},
      {"ip route del 203.0.113.9", {2, "Error: FIB table does not exist.\n"}}, // no IPv4 route at all
  };
  const auto kept = journal::recover(path, ip.exec());
  // Changes are undone last first, but the steps inside one change run in their stored order: ::/1
  // comes before 8000::/1. The failure of ::/1 stops neither its sibling nor the older change.
  EXPECT_EQ(ip.ran, (std::vector<std::string>{"nft delete table inet velk_ks", "ip -6 route del ::/1",
                                              "ip -6 route del 8000::/1", "ip route del 203.0.113.9"}));
  // A change with several steps is cut down to those that failed, so 8000::/1 is not in the
  // returned list.
  EXPECT_EQ(kept, (std::vector<journal::Change>{{journal::command({"ip", "-6", "route", "del", "::/1"})}}));
  EXPECT_TRUE(
      logs.contains("info VPN: `ip -6 route del 8000::/1`: already gone (RTNETLINK answers: No such "
                    "process)"))
      << logs.text();
  EXPECT_TRUE(logs.contains("info VPN: `nft delete table inet velk_ks`: already gone")) << logs.text();
  EXPECT_TRUE(
      logs.contains("warning VPN: `ip -6 route del ::/1` exited exit status: 2: RTNETLINK answers: "
                    "Operation not permitted"))
      << logs.text();
  EXPECT_TRUE(logs.contains("info VPN: `ip route del 203.0.113.9`: already gone")) << logs.text();
  // The first and last match being the same means there is exactly one such warning, since the
  // check above has already found one.
  EXPECT_EQ(logs.text().find("warning VPN: `"), logs.text().rfind("warning VPN: `")) << logs.text();
  // The file goes even though a step failed, so the returned list is what still carries that step.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Journal, ATemporaryFileACrashLeftIsRemovedAndNeverRead) {
  velk_test::TempDir dir;
  const auto path = dir / "velkvpn-journal.json";
  const auto temp = dir / "velkvpn-journal.json.tmp";
  const auto left = [](const char* cidr) {
    return journal::to_text({{journal::command({"ip", "route", "del", cidr})}});
  };
  Answers ip;
  // With no journal beside it, the leftover is deleted without running a command.
  std::ofstream(temp) << left("10.1.0.0/16").substr(0, 20); // cut short
  journal::recover(path, ip.exec());
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(ip.ran.empty());

  // Beside a journal: only the journal is undone.
  std::ofstream(temp) << left("10.1.0.0/16");
  ::chmod(temp.c_str(), 0600);
  std::ofstream(path) << left("10.2.0.0/16");
  ::chmod(path.c_str(), 0600);
  // The table is empty, so the delete succeeds, nothing is kept and no journal file remains
  // afterwards.
  journal::recover_and_record(path, ip.exec());
  EXPECT_EQ(ip.ran, std::vector<std::string>{"ip route del 10.2.0.0/16"});
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(path));
  journal::close();
}

} // namespace
