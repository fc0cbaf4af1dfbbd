// Per-application split, decided from fixtures: whose processes it moves and
// where each one comes from, where the processes found in the group go back
// to, and the whole apply and teardown against a fake /proc and cgroup folders
// (stand-in `ip` and `nft` first on the search path).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vpn/in_process/host/app_split.hpp"

namespace app_split = velk_lib::vpn::in_process::app_split;
using app_split::Moved;
using app_split::Process;
using velk_lib::vpn::SplitAction;
using velk_lib::vpn::SplitApp;
using velk_test::read_file;

namespace {

const app_split::CgroupMount k_unified{"/sys/fs/cgroup/velkvpn.split", "velkvpn.split", 1, "/"};

Process process(pid_t pid, std::vector<uid_t> uids, std::string exe, std::string cgroup) {
  Process p;
  p.pid = pid;
  p.parent = 1;
  p.start = 1000 + static_cast<std::uint64_t>(pid);
  p.uids = std::move(uids);
  p.exe = std::move(exe);
  p.cgroup = std::move(cgroup);
  return p;
}

std::vector<uid_t> all(uid_t uid) { return {uid, uid, uid, uid}; }

// Several users run the same program; one runs another; some cannot be moved.
const std::vector<Process> k_processes = {
    process(100, all(1000), "/opt/app/bin/app", "/user.slice/user-1000.slice/app-1.scope"),
    process(101, all(1000), "/opt/app/bin/app", "/user.slice/user-1000.slice/app-2.scope"),
    process(200, all(1001), "/opt/app/bin/app", "/user.slice/user-1001.slice/app-1.scope"),
    process(300, all(0), "/opt/app/bin/app", "/system.slice/app.service"),
    // Started by user 1000 from a set-user-id program: not theirs to move.
    process(400, {1000, 0, 0, 0}, "/opt/app/bin/app", "/user.slice/user-1000.slice/app-3.scope"),
    process(500, all(1000), "/usr/bin/other", "/user.slice/user-1000.slice/other.scope"),
    process(600, all(1000), "/opt/app/bin/app", "/velkvpn.split"), // in the group already
    process(700, all(1000), "/opt/app/bin/app", ""),               // no cgroup v2 line
};

} // namespace

TEST(AppSplitChoice, MovesOnlyTheOwnersProcessesAndRecordsWhereEachCameFrom) {
  struct Row {
    std::vector<app_split::Target> targets;
    std::vector<Moved> chosen;
  };
  const std::vector<Row> rows = {
      {{{"/opt/app/bin/app", 1000}},
       {{100, 1100, "/sys/fs/cgroup/user.slice/user-1000.slice/app-1.scope"},
        {101, 1101, "/sys/fs/cgroup/user.slice/user-1000.slice/app-2.scope"}}},
      {{{"/opt/app/bin/app", 1001}}, {{200, 1200, "/sys/fs/cgroup/user.slice/user-1001.slice/app-1.scope"}}},
      // Root's policy moves root's processes, not everybody's.
      {{{"/opt/app/bin/app", 0}}, {{300, 1300, "/sys/fs/cgroup/system.slice/app.service"}}},
      {{{"/opt/app/bin/app", 1002}}, {}},
      {{{"/usr/bin/other", 1001}}, {}},
      {{{"app", 1000}}, {}}, // a name without its path matches nothing
      {{{"/usr/bin/other", 1000}, {"/opt/app/bin/app", 1001}},
       {{200, 1200, "/sys/fs/cgroup/user.slice/user-1001.slice/app-1.scope"},
        {500, 1500, "/sys/fs/cgroup/user.slice/user-1000.slice/other.scope"}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(app_split::choose(k_processes, row.targets, k_unified), row.chosen)
        << row.targets.front().exe << " of " << row.targets.front().owner;
  }

  // A hierarchy mounted from one of its folders shows only what lies below it.
  const app_split::CgroupMount boxed{"/sys/fs/cgroup/velkvpn.split", "velkvpn.split", 2, "/box"};
  const std::vector<Process> boxed_processes = {process(1, all(5), "/a", "/box/inner"),
                                                process(2, all(5), "/a", "/elsewhere")};
  EXPECT_EQ(app_split::choose(boxed_processes, {{"/a", 5}}, boxed),
            (std::vector<Moved>{{1, 1001, "/sys/fs/cgroup/inner"}}));
  EXPECT_EQ(app_split::cgroup_folder(boxed, "/box"), std::filesystem::path("/sys/fs/cgroup"));
  EXPECT_FALSE(app_split::cgroup_folder(k_unified, "/a/../b"));
  EXPECT_FALSE(app_split::cgroup_folder(k_unified, "relative"));
}

TEST(AppSplitChoice, TargetsCarryTheirOwnerOrTheEnginesUser) {
  app_split::Input in;
  in.full_tunnel = true;
  in.apps = {SplitApp{" /opt/b ", SplitAction::Bypass, 1000}, SplitApp{"/opt/b", SplitAction::Bypass, 1000},
             SplitApp{"/opt/a", SplitAction::Bypass, std::nullopt},
             SplitApp{"/opt/t", SplitAction::Tunnel, 1000}};
  EXPECT_EQ(app_split::select_targets(in, 42),
            (std::vector<app_split::Target>{{"/opt/a", 42}, {"/opt/b", 1000}}));
}

TEST(AppSplitChoice, EveryProcessInTheGroupGoesBackWhereItOrItsAncestorCameFrom) {
  const std::vector<Moved> moved = {{100, 5000, "/cg/a"}, {200, 6000, "/cg/b"}, {500, 9000, "/cg/c"}};
  auto member = [](pid_t pid, pid_t parent, std::uint64_t start) {
    Process p;
    p.pid = pid;
    p.parent = parent;
    p.start = start;
    return p;
  };
  const std::vector<Process> members = {
      member(301, 300, 7001),                         // a grandchild, listed before its parent
      member(100, 1, 5000),                           // moved in
      member(200, 1, 6000),   member(300, 200, 7000), // born in the group
      member(400, 1, 8000),                           // born in the group, its parent gone: the first origin
      member(500, 200, 9999),                         // a reused pid: not the process that came from /cg/c
      member(600, 100, 9100),                         // born of a moved process that has left the group since
  };
  const std::vector<Process> members_without_100(members.begin() + 2, members.end());
  using Plan = std::vector<std::pair<pid_t, std::filesystem::path>>;
  EXPECT_EQ(app_split::plan_return(members, moved), (Plan{{301, "/cg/b"},
                                                          {100, "/cg/a"},
                                                          {200, "/cg/b"},
                                                          {300, "/cg/b"},
                                                          {400, "/cg/a"},
                                                          {500, "/cg/b"},
                                                          {600, "/cg/a"}}));
  EXPECT_EQ(app_split::plan_return(members_without_100, {{200, 6000, "/cg/b"}, {100, 5000, "/cg/a"}}),
            (Plan{{200, "/cg/b"}, {300, "/cg/b"}, {400, "/cg/b"}, {500, "/cg/b"}, {600, "/cg/a"}}));
  EXPECT_TRUE(app_split::plan_return(members, {}).empty()); // nothing was moved: nothing to place
}

TEST(AppSplitChoice, AProcessGoesBackToItsCgroupOrTheNearestOneAboveItInsideTheHierarchy) {
  const std::filesystem::path group = "/sys/fs/cgroup/velkvpn.split";
  using Folders = std::vector<std::filesystem::path>;
  const std::vector<std::pair<std::string, Folders>> rows = {
      {"/sys/fs/cgroup/user.slice/user-1000.slice/app.scope",
       {"/sys/fs/cgroup/user.slice/user-1000.slice/app.scope", "/sys/fs/cgroup/user.slice/user-1000.slice",
        "/sys/fs/cgroup/user.slice"}},
      {"/sys/fs/cgroup", {"/sys/fs/cgroup"}}, // the root only when it was the origin
      {"/sys/fs/cgroup/velkvpn.split", {}},
      {"/sys/fs/cgroup/velkvpn.split/inner", {}},
      {"/sys/fs/cgroup/a/../../etc", {}},
      {"/etc", {}},
      {"sys/fs/cgroup/user.slice", {}},
  };
  for (const auto& [origin, folders] : rows) {
    EXPECT_EQ(app_split::return_folders(origin, group), folders) << origin;
  }
}

// A fake /proc and cgroup folders; stand-in `ip` and `nft` first on the path.
class AppSplitFakeHost : public ::testing::Test {
protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (std::string(VELK_ROUTING_STUBS) + ":" + old_path_).c_str(), 1);
    setenv("STUB_LOG", (dir_ / "log").c_str(), 1);
    std::filesystem::create_directories(cg_.folder);
    std::ofstream(cg_.folder / "cgroup.procs").close();
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  void make_process(pid_t pid, uid_t uid, const std::string& cgroup) {
    const auto d = proc_ / std::to_string(pid);
    std::filesystem::create_directories(d);
    std::filesystem::create_symlink("/opt/app/bin/app", d / "exe");
    std::ofstream(d / "status") << "Name:\tapp\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid
                                << "\nGid:\t0\t0\t0\t0\n";
    std::ofstream(d / "stat") << pid << " (my app) S 1 " << pid << " 0 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 "
                              << 4000 + pid << " 0 0\n";
    std::ofstream(d / "cgroup") << "0::" << cgroup << "\n";
  }
  void make_cgroup(const std::string& folder) {
    std::filesystem::create_directories(mount_ / folder);
    std::ofstream(mount_ / folder / "cgroup.procs").close();
  }
  std::optional<velk_lib::vpn::in_process::UndoStep> apply() {
    app_split::Input in{"tun7", {SplitApp{"/opt/app/bin/app", SplitAction::Bypass, 1000}}, "192.0.2.1", true};
    return app_split::linux::apply(in, app_split::select_apps(in), cg_, proc_);
  }

  velk_test::TempDir dir_;
  std::string old_path_;
  std::filesystem::path proc_ = dir_ / "proc";
  std::filesystem::path mount_ = dir_ / "cgroup";
  app_split::CgroupMount cg_{mount_ / "velkvpn.split", "velkvpn.split", 1, "/"};
};

TEST_F(AppSplitFakeHost, MovesTheOwnersProcessAndHandsItBackAtTeardown) {
  // The requester's process and another user's, same program.
  make_process(100, 1000, "/user.slice/one");
  make_process(200, 1001, "/user.slice/two");
  make_cgroup("user.slice/one");
  make_cgroup("user.slice/two");
  auto undo = apply();
  ASSERT_TRUE(undo);
  EXPECT_EQ(read_file(cg_.folder / "cgroup.procs"), "100");
  EXPECT_EQ(read_file(mount_ / "user.slice/two/cgroup.procs"), "");

  std::move(*undo).run();
  EXPECT_EQ(read_file(mount_ / "user.slice/one/cgroup.procs"), "100");
  EXPECT_EQ(read_file(mount_ / "user.slice/two/cgroup.procs"), "");
}

TEST_F(AppSplitFakeHost, AProcessWhoseCgroupWentGoesToTheOneAboveIt) {
  make_process(100, 1000, "/user.slice/one/app.scope");
  make_cgroup("user.slice/one");
  auto undo = apply();
  ASSERT_TRUE(undo);
  EXPECT_EQ(read_file(cg_.folder / "cgroup.procs"), "100");
  std::move(*undo).run();
  EXPECT_EQ(read_file(mount_ / "user.slice/one/cgroup.procs"), "100");
  EXPECT_FALSE(std::filesystem::exists(mount_ / "user.slice/one/app.scope"));
}
