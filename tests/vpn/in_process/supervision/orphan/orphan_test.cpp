// The start-up reaping of tunnel programs left running, with
// fake orphans: detached processes whose command line looks like ours.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "vpn/in_process/supervision/orphan.hpp"

namespace orphan = velk_lib::vpn::in_process::orphan;

namespace {

// Gives each test its own folder, its own pidfile path and a capture of the log messages, so a
// test drives the reaper through the pidfile and judges it by the log, the file and the state of a
// real process.
class OrphanTest : public ::testing::Test {
protected:
  void SetUp() override {
    pidfile_ = dir_ / "velkvpn-openvpn.pid";
    // The variable points the reaper at this test's pidfile, so it must be set before any call to
    // reap; the last argument replaces a value inherited from the environment.
    setenv("VELKVPN_OPENVPN_PIDFILE", pidfile_.c_str(), 1);
    auto log = velk_lib::log::get("velk_lib::vpn::in_process::orphan");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    // Only the message text is kept, with no time or level, so tests can search for exact phrases.
    sink_->set_pattern("%v");
    log->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = velk_lib::log::get("velk_lib::vpn::in_process::orphan")->sinks();
    // The logger is shared and refers to a stream owned by this fixture, so the sink has to come
    // off before that stream is destroyed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    unsetenv("VELKVPN_OPENVPN_PIDFILE");
    // SIGKILL, because a fake started with ignore_term would shrug off SIGTERM.
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  void write_pidfile(const std::string& text) { std::ofstream(pidfile_) << text; }
  std::string logged() const { return lines_.str(); }

  // A detached fake tunnel program. Its command line is `argv0 30` (it runs
  // sleep); a small shell waits for it so that it leaves no zombie behind
  // when it ends. Returns its process id.
  pid_t start_fake(const std::string& argv0, bool ignore_term) {
    const auto pid_file = dir_ / ("fake" + std::to_string(started_.size()));
    // An ignored signal stays ignored across exec, so the sleep inherits it; a trap with a handler
    // would be reset.
    const std::string trap = ignore_term ? "trap '' TERM; " : "";
    // The subshell's id is what $! yields, and exec keeps that id, so the number written is the id
    // of the sleep itself. The inner quotes make argv0, spaces included, one argument, and the
    // redirections keep the background processes from holding inherited output open.
    const std::string script = "exec </dev/null >/dev/null 2>&1; (" + trap + "exec -a '" + argv0 +
                               "' sleep 30) & echo $! > " + pid_file.string() + "; wait";
    // With -f, setsid forks and returns at once, so the id has to be polled from the file below.
    EXPECT_TRUE(velk_lib::process::run({"setsid", "-f", "bash", "-c", script})->success());
    pid_t pid = 0;
    // Up to 50 tries of 20 ms, about one second; a missing or still empty file leaves pid at 0 and
    // the loop goes on.
    for (int i = 0; i < 50 && pid == 0; ++i) {
      std::ifstream in(pid_file);
      if (!(in >> pid)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Wait until the exec has happened (ps shows the new command line).
    for (int i = 0; i < 50; ++i) {
      auto ps = velk_lib::process::run({"ps", "-p", std::to_string(pid), "-o", "command="});
      if (ps && ps->out.find(argv0.substr(0, 7)) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    started_.push_back(pid);
    return pid;
  }

  // A zombie counts as dead, though kill with signal 0 would still find it: "State: S (sleeping)"
  // gives true, "State: Z (zombie)" false. Without a status file no line is read and the answer is
  // false.
  static bool alive(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    }
    return false;
  }

  velk_test::TempDir dir_;
  std::filesystem::path pidfile_;
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<pid_t> started_;
};

} // namespace

TEST(OrphanPid, ParsesOnlyPlausibleProcessIds) {
  EXPECT_EQ(orphan::parse_pid(" 1234\n", 4194304), 1234);
  EXPECT_EQ(orphan::parse_pid("+77", 4194304), 77);
  // The second argument is the upper limit, which is why 99999 fails against 32768. 4294967295
  // would become -1 in a signed 32-bit id, and 4294967296 would wrap to 0; kill treats both as
  // groups of processes, not one.
  for (const char* bad : {"", " ", "abc", "-5", "+", "0", "1", "12a", "4294967295", "4294967296", "99999"}) {
    EXPECT_FALSE(orphan::parse_pid(bad, 32768)) << bad;
  }
}

TEST_F(OrphanTest, NoPidfileDoesNothing) {
  orphan::reap(orphan::k_openvpn);
  EXPECT_EQ(logged(), "");
}

TEST_F(OrphanTest, MalformedPidfilesAreDiscarded) {
  for (const char* text : {"letters", "-12", "0", "4294967295"}) {
    write_pidfile(text);
    orphan::reap(orphan::k_openvpn);
    EXPECT_FALSE(std::filesystem::exists(pidfile_)) << text;
  }
  // The log gathers over the whole loop, so this asks for the message at least once, not once per
  // text.
  EXPECT_NE(logged().find("VPN(ovpn): discarding malformed pidfile \"" + pidfile_.string() + "\""),
            std::string::npos);
}

TEST_F(OrphanTest, DeadPidIsAStalePidfile) {
  const pid_t pid = start_fake("openvpn --cd /tmp/velkvpn-ovpn-x", false);
  ::kill(pid, SIGKILL);
  // Death after SIGKILL is not immediate, and the reaper would otherwise meet a live process whose
  // command line looks like ours.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_pidfile(std::to_string(pid));
  orphan::reap(orphan::k_openvpn);
  EXPECT_NE(logged().find("stale pidfile"), std::string::npos) << logged();
  EXPECT_FALSE(std::filesystem::exists(pidfile_));
}

TEST_F(OrphanTest, ProcessWithoutOurMarkerIsLeftAlive) {
  const pid_t pid = start_fake("openvpn --config /etc/other.conf", false);
  write_pidfile(std::to_string(pid));
  orphan::reap(orphan::k_openvpn);
  EXPECT_NE(logged().find("(pid " + std::to_string(pid) + " is not a live openvpn of ours)"),
            std::string::npos)
      << logged();
  EXPECT_TRUE(alive(pid));
  // The process is spared but the pidfile still goes, since the id in it no longer names a tunnel
  // of ours.
  EXPECT_FALSE(std::filesystem::exists(pidfile_));
}

TEST_F(OrphanTest, OrphanThatHonoursSigtermEndsQuickly) {
  const pid_t pid = start_fake("openvpn --cd /tmp/velkvpn-ovpn-abc", false);
  write_pidfile(std::to_string(pid));
  const auto start = std::chrono::steady_clock::now();
  orphan::reap(orphan::k_openvpn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(logged().find("VPN(ovpn): orphaned openvpn pid " + std::to_string(pid) +
                          " survived a previous unclean exit — terminating"),
            std::string::npos);
  EXPECT_NE(logged().find("VPN(ovpn): orphan " + std::to_string(pid) + " exited after SIGTERM"),
            std::string::npos);
  // No polling here: reap must return only once the process has ended.
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(std::filesystem::exists(pidfile_));
}

TEST_F(OrphanTest, SlowOrphanThatIgnoresSigtermIsKilled) {
  const pid_t pid = start_fake("openvpn --cd /tmp/velkvpn-ovpn-abc", true);
  write_pidfile(std::to_string(pid));
  orphan::reap(orphan::k_openvpn);
  EXPECT_NE(logged().find("ignored SIGTERM within grace — sending SIGKILL"), std::string::npos) << logged();
  // Unlike the SIGTERM case, the end may come shortly after reap returns, so up to two seconds are
  // allowed.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid));
}

TEST_F(OrphanTest, LeftPrivateFoldersAreRemovedButNotThroughLinks) {
  const auto tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp / "velkvpn-ovpn-abc");
  std::ofstream(tmp / "velkvpn-ovpn-abc" / "auth.txt") << "user\npass\n";
  std::filesystem::create_directories(tmp / "velkvpn-occ-def");
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "precious") << "x";
  // The link's name matches the prefix of a private folder, but its target lies outside tmp;
  // following it would delete the file checked below.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", tmp / "velkvpn-ovpn-link");
  std::filesystem::create_directories(tmp / "other-folder");
  orphan::remove_private_folders(tmp);
  EXPECT_FALSE(std::filesystem::exists(tmp / "velkvpn-ovpn-abc"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "velkvpn-occ-def"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "elsewhere" / "precious"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "other-folder"));
}
