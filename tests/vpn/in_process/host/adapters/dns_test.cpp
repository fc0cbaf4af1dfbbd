// DNS override against the real /etc/resolv.conf path, inside a private mount
// namespace: each case runs on a thread of its own that unshares its mounts
// and bind-mounts a temporary folder over /etc, so the host's resolver file
// is never touched.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "vpn/in_process/host/dns.hpp"

using namespace velk_lib::vpn::in_process;
using velk_lib::net::parse_ip;
namespace fs = std::filesystem;

namespace {

using velk_test::read_file;

// Truncating first means the file ends up holding `bytes` and nothing else. The stream closes on
// return, so the data has reached the file before a case mounts or reads it.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs body on a thread whose /etc is `etc`; the mounts vanish with the thread.
// Returns a setup failure, or empty.
std::string with_private_etc(const fs::path& etc, const std::function<void()>& body) {
  // Written by the worker and read only after join, so it needs no lock.
  std::string failure;
  std::thread worker([&] {
    // Unsharing affects the calling thread alone, which is why the body gets its own thread: the
    // test's main thread keeps seeing the host's mounts.
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // A new mount namespace starts as a copy whose mounts may still share events with the host's.
    // Without this step the bind below could spread back and cover the host's /etc.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("make private: ") + std::strerror(errno);
      return;
    }
    // From here /etc and `etc` are the same folder under two names, so what body writes to /etc
    // can still be checked through `etc` after the thread has ended.
    if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      failure = std::string("bind /etc: ") + std::strerror(errno);
      return;
    }
    // A failed ASSERT inside body only leaves body. It is reported by gtest and not through the
    // returned string, which covers the setup steps alone.
    body();
  });
  worker.join();
  return failure;
}

// k_override is the text expected for exactly these servers in this order, so the two constants
// must change together.
const std::vector<velk_lib::net::IpAddress> k_servers{*parse_ip("10.2.0.1"), *parse_ip("2001:db8::53")};
const std::string k_override = "nameserver 10.2.0.1\nnameserver 2001:db8::53\n";

class Dns : public ::testing::Test {
protected:
  // Checked before each case of the fixture because unshare and mount need root. DnsText works on
  // strings only and so does without the fixture.
  void SetUp() override { VELK_REQUIRE_ROOT(); }
  velk_test::TempDir etc;
};

} // namespace

TEST(DnsText, OneNameserverLinePerServerInOrder) {
  EXPECT_EQ(dns::resolver_text(k_servers), k_override);
  // The text is built from the parsed address and not from the spelling given, so upper-case hex
  // digits come out in lower case.
  EXPECT_EQ(dns::resolver_text({*parse_ip("2001:DB8::1")}), "nameserver 2001:db8::1\n");
  // Duplicates are kept: two equal servers give two equal lines.
  EXPECT_EQ(dns::resolver_text({*parse_ip("1.1.1.1"), *parse_ip("1.1.1.1")}),
            "nameserver 1.1.1.1\nnameserver 1.1.1.1\n");
}

TEST_F(Dns, RestoresTheExactBytes) {
  // Not text at all: invalid UTF-8, CR LF, no final line end.
  const std::string original = "# managed\r\nsearch lan\r\nnameserver 192.168.1.1\xff\xfe\toptions edns0";
  write_file(etc / "resolv.conf", original);
  ::chmod((etc / "resolv.conf").c_str(), 0640);
  velk_test::LogCapture log("velk_lib::vpn::in_process::dns");
  auto failure = with_private_etc(etc.path(), [&] {
    EXPECT_FALSE(dns::install({})); // an empty list changes nothing
    EXPECT_EQ(read_file("/etc/resolv.conf"), original);

    auto undo = dns::install(k_servers);
    ASSERT_TRUE(undo);
    EXPECT_EQ(read_file("/etc/resolv.conf"), k_override);
    std::move(*undo).run();
    EXPECT_EQ(read_file("/etc/resolv.conf"), original);
  });
  // Checked before the file's state, since after a setup failure the body never ran and the checks
  // below would say nothing about install.
  ASSERT_EQ(failure, "");
  struct stat info {};
  ASSERT_EQ(::stat((etc / "resolv.conf").c_str(), &info), 0);
  // The mask drops the file-type bits: a regular file's 0100640 becomes 0640. Override and restore
  // together must leave the mode as it was.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_TRUE(log.contains("info VPN: Linux DNS overridden via /etc/resolv.conf"));
  EXPECT_TRUE(log.contains("info VPN: Linux DNS restored"));
}

TEST_F(Dns, KeepsASymbolicLink) {
  write_file(etc / "stub-resolv.conf", "nameserver 127.0.0.53\n");
  // The target is an absolute path, so it leads to the temporary folder only inside the private
  // namespace; outside it would name the host's /etc. That is why the link is followed only within
  // the body.
  fs::create_symlink("/etc/stub-resolv.conf", etc / "resolv.conf");
  auto failure = with_private_etc(etc.path(), [&] {
    auto undo = dns::install(k_servers);
    ASSERT_TRUE(undo);
    // is_symlink looks at the link itself, so it would catch an override that swapped the link for
    // a regular file with the right content.
    EXPECT_TRUE(fs::is_symlink("/etc/resolv.conf"));
    EXPECT_EQ(read_file("/etc/stub-resolv.conf"), k_override);
    std::move(*undo).run();
    EXPECT_TRUE(fs::is_symlink("/etc/resolv.conf"));
    EXPECT_EQ(read_file("/etc/stub-resolv.conf"), "nameserver 127.0.0.53\n");
  });
  ASSERT_EQ(failure, "");
}

TEST_F(Dns, ReadOnlyFileWarnsAndStaysUnchanged) {
  write_file(etc / "resolv.conf", "nameserver 192.0.2.53\n");
  velk_test::LogCapture log("velk_lib::vpn::in_process::dns");
  auto failure = with_private_etc(etc.path(), [&] {
    // Binding the file onto itself makes it a mount of its own, which can then be read-only while
    // the rest of /etc stays writable. Removing write permission would not do, as root is not held
    // back by it.
    ASSERT_EQ(::mount("/etc/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    // The read-only flag needs this second call, because a plain bind mount ignores it.
    ASSERT_EQ(::mount(nullptr, "/etc/resolv.conf", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(dns::install(k_servers));
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(log.contains("warning VPN: cannot write /etc/resolv.conf: Read-only file system"))
      << log.text();
}

TEST_F(Dns, MissingFileIsRemovedAgainAndAnUnreadableOneIsLeftAlone) {
  velk_test::LogCapture log("velk_lib::vpn::in_process::dns");
  auto failure = with_private_etc(etc.path(), [&] {
    // Nothing was written to `etc` in this case, so the resolver file is missing at this point.
    auto undo = dns::install(k_servers);
    ASSERT_TRUE(undo);
    EXPECT_EQ(read_file("/etc/resolv.conf"), k_override);
    std::move(*undo).run();
    EXPECT_FALSE(fs::exists("/etc/resolv.conf"));

    // A dangling link: the file created through it goes again, the link stays.
    fs::create_symlink("/etc/nowhere.conf", "/etc/resolv.conf");
    undo = dns::install(k_servers);
    ASSERT_TRUE(undo);
    EXPECT_EQ(read_file("/etc/nowhere.conf"), k_override);
    std::move(*undo).run();
    // exists follows links, so it checks the file behind the link, while the next line checks the
    // link itself.
    EXPECT_FALSE(fs::exists("/etc/nowhere.conf"));
    EXPECT_TRUE(fs::is_symlink("/etc/resolv.conf"));
    // Takes away the link and not its target, freeing the name for the folder made next.
    fs::remove("/etc/resolv.conf");

    // Something that cannot be read (here a folder) is never overridden.
    fs::create_directory("/etc/resolv.conf");
    EXPECT_FALSE(dns::install(k_servers));
    EXPECT_TRUE(fs::is_directory("/etc/resolv.conf"));
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(log.contains("warning VPN: cannot read /etc/resolv.conf: Is a directory — DNS not overridden"))
      << log.text();
}
