// Per-application split with the machine's real cgroup v2 hierarchy (and
// stand-in `ip` and `nft`, so no network state changes): one program run by
// the requesting user, by another user and by root; only the requester's
// process moves, and teardown, or the repair after a crash, hands it and the
// child it started meanwhile back and removes the group. The test moves only
// processes it started, and puts them back and ends them whatever happens.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "vpn/in_process/host/app_split.hpp"
#include "vpn/in_process/host/journal.hpp"

namespace app_split = velk_lib::vpn::in_process::app_split;
namespace journal = velk_lib::vpn::in_process::journal;
using velk_lib::vpn::SplitAction;
using velk_lib::vpn::SplitApp;
using velk_test::read_file;

namespace {

constexpr uid_t k_requester = 65534;
constexpr uid_t k_other = 65533;

std::string cgroup_of(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) { // at most 5 s
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The children of pid (from /proc/PID/task/PID/children).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

class AppSplitCgroup : public ::testing::Test {
protected:
  void SetUp() override {
    if (!velk_test::is_root()) GTEST_SKIP() << "needs root";
    cgroup_ = app_split::find_cgroup2(read_file("/proc/self/mountinfo"));
    if (!cgroup_ || !std::filesystem::exists(cgroup_->folder.parent_path() / "cgroup.procs")) {
      GTEST_SKIP() << "no cgroup v2 hierarchy on this machine";
    }
    if (std::filesystem::exists(cgroup_->folder)) {
      cgroup_.reset(); // somebody else's: leave it alone
      FAIL() << "a group of that name is in use";
    }
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (std::string(VELK_ROUTING_STUBS) + ":" + old_path_).c_str(), 1);
    setenv("STUB_LOG", (dir_ / "log").c_str(), 1);
    // Every user may run the program from here.
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::copy_file("/bin/bash", app_);
    ::chmod(app_.c_str(), 0755);
  }

  void TearDown() override {
    // End what was started, its children with it (each leads its own
    // process group), so the group empties whatever the test did.
    for (pid_t pid : started_) ::kill(-pid, SIGKILL);
    for (pid_t pid : started_) ::waitpid(pid, nullptr, 0);
    if (cgroup_) {
      wait_until([&] { return read_file(cgroup_->folder / "cgroup.procs").empty(); });
      ::rmdir(cgroup_->folder.c_str());
    }
    journal::close();
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }

  // The program as uid (none: as root), with a script that starts a child
  // after a while: `sleep 60` is forked, not exec'd, as a command follows.
  pid_t start(std::optional<uid_t> uid) {
    const std::string script = "sleep 1; sleep 60; true";
    std::vector<std::string> argv;
    if (uid) {
      argv = {"/usr/bin/setpriv",
              "--reuid",
              std::to_string(*uid),
              "--regid",
              std::to_string(*uid),
              "--clear-groups",
              app_.string(),
              "-c",
              script};
    } else {
      argv = {app_.string(), "-c", script};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    started_.push_back(pid);
    const auto exe = "/proc/" + std::to_string(pid) + "/exe";
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      return std::filesystem::read_symlink(exe, ec) == app_;
    })) << "the program did not start";
    return pid;
  }

  bool in_group(pid_t pid) const {
    return app_split::cgroup_folder(*cgroup_, cgroup_of(pid)) == cgroup_->folder;
  }

  app_split::Input input() const {
    return app_split::Input{
        "tun7", {SplitApp{app_.string(), SplitAction::Bypass, k_requester}}, "192.0.2.1", true};
  }

  velk_test::TempDir dir_;
  std::filesystem::path app_ = dir_ / "app";
  std::optional<app_split::CgroupMount> cgroup_;
  std::string old_path_;
  std::vector<pid_t> started_;
};

} // namespace

TEST_F(AppSplitCgroup, MovesOnlyTheRequestersProcessesAndTeardownHandsThemBack) {
  const pid_t mine = start(k_requester), other = start(k_other), roots = start(std::nullopt);
  const std::string mine_from = cgroup_of(mine), other_from = cgroup_of(other), roots_from = cgroup_of(roots);

  auto undo = app_split::apply(input());
  ASSERT_TRUE(undo);
  EXPECT_TRUE(in_group(mine));
  EXPECT_EQ(cgroup_of(other), other_from);
  EXPECT_EQ(cgroup_of(roots), roots_from);

  // The child it starts now is born in the group.
  pid_t child = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto kids = children_of(mine);
    child = kids.empty() ? 0 : kids.front();
    return child != 0 && in_group(child) &&
           read_file("/proc/" + std::to_string(child) + "/cmdline")
               .starts_with(std::string("sleep\0"
                                        "60",
                                        8));
  }));

  std::move(*undo).run();
  EXPECT_EQ(cgroup_of(mine), mine_from);
  EXPECT_EQ(cgroup_of(child), mine_from);
  EXPECT_EQ(cgroup_of(other), other_from);
  EXPECT_FALSE(std::filesystem::exists(cgroup_->folder));
}

TEST_F(AppSplitCgroup, RepairAfterACrashHandsTheProcessesBackFromTheJournal) {
  const auto path = dir_ / "journal.json";
  journal::open(path);
  const pid_t mine = start(k_requester), other = start(k_other);
  const std::string mine_from = cgroup_of(mine), other_from = cgroup_of(other);

  {
    auto undo = app_split::apply(input());
    ASSERT_TRUE(undo);
    EXPECT_TRUE(in_group(mine));
    EXPECT_EQ(cgroup_of(other), other_from);
    // The engine dies here: the journal stays, the undo step never runs.
    journal::close();
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(std::filesystem::exists(cgroup_->folder));

  journal::recover(path);
  EXPECT_EQ(cgroup_of(mine), mine_from);
  EXPECT_EQ(cgroup_of(other), other_from);
  EXPECT_FALSE(std::filesystem::exists(cgroup_->folder));
  EXPECT_FALSE(std::filesystem::exists(path));
}
