// Pidfiles of the external tunnel programs: where they live, what they hold,
// and that a link planted at the path is never followed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "vpn/in_process/supervision/pidfile.hpp"

using namespace velk_lib::vpn::in_process::orphan;
namespace fs = std::filesystem;

namespace {

using velk_test::read_file;

// Drives pidfile_path, write_pidfile and remove_pidfile against real files in a temporary folder,
// steering them through environment variables. Each test starts with the three variables cleared,
// sets the ones it needs, and compares paths, file contents, mode bits and captured log text. The
// environment belongs to the whole process, so the fixture clears it again afterwards, and these
// tests must not run at the same time in one process.
class Pidfiles : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name :
         {"VELKVPN_SOCKET_PATH", "VELKVPN_OPENVPN_PIDFILE", "VELKVPN_OPENCONNECT_PIDFILE"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
  velk_test::TempDir dir;
};

} // namespace

TEST_F(Pidfiles, PathsFollowTheSocketUnlessOverridden) {
  EXPECT_EQ(pidfile_path(k_openvpn), "/var/run/velkvpn-openvpn.pid");
  EXPECT_EQ(pidfile_path(k_openconnect), "/var/run/velkvpn-openconnect.pid");

  ::setenv("VELKVPN_SOCKET_PATH", (dir / "sock" / "velkvpnd.sock").c_str(), 1);
  EXPECT_EQ(pidfile_path(k_openvpn), dir / "sock" / "velkvpn-openvpn.pid");
  EXPECT_EQ(pidfile_path(k_openconnect), dir / "sock" / "velkvpn-openconnect.pid");

  ::setenv("VELKVPN_OPENCONNECT_PIDFILE", (dir / "occ.pid").c_str(), 1);
  EXPECT_EQ(pidfile_path(k_openconnect), dir / "occ.pid");
  EXPECT_EQ(pidfile_path(k_openvpn), dir / "sock" / "velkvpn-openvpn.pid");
  ::setenv("VELKVPN_OPENCONNECT_PIDFILE", "", 1);
  EXPECT_EQ(pidfile_path(k_openconnect), ""); // used as it is, and names no usable file

  ::setenv("VELKVPN_SOCKET_PATH", "velkvpnd.sock", 1);
  // A bare file name has no folder part, so the pidfile path comes out relative too.
  EXPECT_EQ(pidfile_path(k_openvpn), "velkvpn-openvpn.pid");

  const char* old_tmp = std::getenv("TMPDIR");
  // Copied at once, because the setenv below may invalidate what getenv returned. After that, the
  // pointer only tells "was set" from "was unset".
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // Neither value gives a socket file with a folder of its own, so the path falls back to TMPDIR.
  for (const char* socket : {"", "/"}) {
    ::setenv("VELKVPN_SOCKET_PATH", socket, 1);
    EXPECT_EQ(pidfile_path(k_openvpn), dir / "velkvpn-openvpn.pid") << "socket path '" << socket << "'";
  }
  if (old_tmp)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(Pidfiles, WriteHoldsJustTheDigitsAndRemoveIsQuiet) {
  ::setenv("VELKVPN_SOCKET_PATH", (dir / "velkvpnd.sock").c_str(), 1);
  velk_test::LogCapture log("velk_lib::vpn::in_process::orphan");
  // With no umask, the 0644 checked below must come from write_pidfile itself. Under a umask of
  // 022, a requested 0666 would also end up as 0644.
  const mode_t old_mask = ::umask(0);
  write_pidfile(k_openvpn, 731);
  ::umask(old_mask);
  const auto path = dir / "velkvpn-openvpn.pid";
  EXPECT_EQ(read_file(path), "731");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Shorter than the 731 already there: without truncation the file would read "421".
  write_pidfile(k_openvpn, 42); // truncates
  EXPECT_EQ(read_file(path), "42");
  remove_pidfile(k_openvpn);
  EXPECT_FALSE(fs::exists(path));
  remove_pidfile(k_openvpn); // nothing there: no message
  EXPECT_EQ(log.text(), "");

  ::setenv("VELKVPN_OPENVPN_PIDFILE", (dir / "missing" / "x.pid").c_str(), 1);
  // The parent folder does not exist, so the write fails, and the failure shows up just as a
  // warning.
  write_pidfile(k_openvpn, 1);
  EXPECT_TRUE(log.contains("warning VPN(ovpn): could not write pidfile \"" +
                           (dir / "missing" / "x.pid").string() + "\": No such file or directory"))
      << log.text();
}

TEST_F(Pidfiles, LinkAtThePathIsNeverFollowed) {
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "precious"; }
  const auto path = dir / "velkvpn-openconnect.pid";
  fs::create_symlink(victim, path);
  ::setenv("VELKVPN_OPENCONNECT_PIDFILE", path.c_str(), 1);
  velk_test::LogCapture log("velk_lib::vpn::in_process::orphan");
  write_pidfile(k_openconnect, 999);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(log.contains("warning VPN(occ): could not write pidfile")) << log.text();
  remove_pidfile(k_openconnect); // removes the link itself, not its target
  // is_symlink looks at the link itself, while exists would follow it to the victim.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(victim), "precious");
}
