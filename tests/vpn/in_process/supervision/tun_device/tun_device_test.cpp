// The device check of a tunnel program, over folders laid out as /proc and
// /sys show a program and its devices: a name from the program's output is
// taken only for a TUN device the program itself holds open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vpn/in_process/supervision/tun_device.hpp"

namespace {

namespace sv = velk_lib::vpn::in_process::supervisor;

// Any number would do: it only names a folder under the fake root, and no real process is looked
// up.
constexpr pid_t k_pid = 4242;

struct Descriptor {
  std::string target; // what /proc/PID/fd/N links to
  std::string info;   // /proc/PID/fdinfo/N
};

// A root with /proc/4242/{fd,fdinfo} and /sys/class/net/<device>[/tun_flags].
struct FakeRoot {
  velk_test::TempDir dir;

  // Can be called once per descriptor number: existing folders are fine, but create_symlink throws
  // if the link is already there. The target need not exist, so "socket:[1234]" works as a
  // dangling link, as only its text matters.
  void descriptor(int fd, const Descriptor& d) {
    const auto proc = dir / "proc" / std::to_string(k_pid);
    std::filesystem::create_directories(proc / "fd");
    std::filesystem::create_directories(proc / "fdinfo");
    std::filesystem::create_symlink(d.target, proc / "fd" / std::to_string(fd));
    std::ofstream(proc / "fdinfo" / std::to_string(fd)) << d.info;
  }
  // The tun_flags file is the whole difference between a TUN device and another one; a physical
  // device gets just its folder.
  void device(const std::string& name, bool tun) {
    const auto sys = dir / "sys/class/net" / name;
    std::filesystem::create_directories(sys);
    if (tun) std::ofstream(sys / "tun_flags") << "0x1001\n";
  }
};

// The "iff" line is the one that names the attached device, after a tab: tun_info("tun0") ends in
// "iff:\ttun0\n". The lines before it are there to be skipped.
std::string tun_info(const std::string& device) {
  return "pos:\t0\nflags:\t02004002\nmnt_id:\t25\nino:\t1070\niff:\t" + device + "\n";
}

TEST(TunnelDevice, OnlyATunDeviceTheProgramHoldsOpen) {
  struct Case {
    std::string what;
    std::vector<Descriptor> fds;   // fd 3, 4, ... of the program
    std::vector<std::string> tuns; // TUN devices of the system
    std::vector<std::string> others;
    std::string named;  // what the output named
    std::string device; // the device taken, or
    std::string error;  // the error text
  };
  // Shared by two cases, as a device that is not TUN and one that does not exist get the same
  // answer.
  const std::string not_tun =
      "openvpn named \"eth0\" as its tunnel device, but that is not a TUN device; not using it";
  // A named device must pass three checks: a plain name, a TUN device of the system, and held open
  // by this program. Holding means that the link points to /dev/net/tun and the fdinfo names the
  // device; "/tmp/fake" with the right fdinfo fails on the link. With no name the held device is
  // taken, and with none held the result is an empty name, not an error. An empty "iff" line
  // counts as holding none.
  const std::vector<Case> cases = {
      {"its own TUN device", {{"/dev/net/tun", tun_info("tun0")}}, {"tun0"}, {"eth0"}, "tun0", "tun0", ""},
      {"the physical device", {{"/dev/net/tun", tun_info("tun0")}}, {"tun0"}, {"eth0"}, "eth0", "", not_tun},
      {"a device that does not exist",
       {{"/dev/net/tun", tun_info("tun0")}},
       {"tun0"},
       {},
       "eth0",
       "",
       not_tun},
      {"another program's TUN device",
       {{"/dev/net/tun", tun_info("tun0")}},
       {"tun0", "tun1"},
       {},
       "tun1",
       "",
       "openvpn named \"tun1\" as its tunnel device, but it did not open that device; not using it"},
      {"a TUN device while it holds none",
       {{"/dev/null", ""}, {"socket:[1234]", ""}},
       {"tun0"},
       {},
       "tun0",
       "",
       "openvpn named \"tun0\" as its tunnel device, but it did not open that device; not using it"},
      {"an fdinfo naming it on a descriptor that is not /dev/net/tun",
       {{"/tmp/fake", tun_info("tun0")}},
       {"tun0"},
       {},
       "tun0",
       "",
       "openvpn named \"tun0\" as its tunnel device, but it did not open that device; not using it"},
      {"a path for a name",
       {{"/dev/net/tun", tun_info("tun0")}},
       {"tun0"},
       {},
       "../../../proc",
       "",
       "openvpn named a tunnel device that is not a plain interface name; not using it"},
      {"no name: the device it holds",
       {{"/dev/null", ""}, {"/dev/net/tun", tun_info("tun3")}},
       {"tun3"},
       {},
       "",
       "tun3",
       ""},
      {"no name and no TUN device: none", {{"/dev/null", ""}}, {}, {"eth0"}, "", "", ""},
      {"a TUN descriptor not attached yet", {{"/dev/net/tun", "pos:\t0\niff:\t\n"}}, {}, {}, "", "", ""},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    int fd = 3;
    // Numbers start at 3, after the standard streams, and rise by one, so each descriptor of a
    // case gets its own entry.
    for (const auto& d : c.fds) root.descriptor(fd++, d);
    for (const auto& name : c.tuns) root.device(name, true);
    for (const auto& name : c.others) root.device(name, false);
    // The same name goes to both steps: read_tun_facts() looks it up under the root, and
    // tunnel_device() judges it from those facts alone.
    const auto got =
        sv::tunnel_device("openvpn", c.named, sv::read_tun_facts(root.dir.path(), k_pid, c.named));
    // An empty error text marks a case that must succeed, even where the expected device is empty
    // too.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, c.device) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what << ": " << *got;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
}

TEST(TunnelDevice, ProgramThatIsGoneHoldsNothing) {
  FakeRoot root;
  root.device("tun0", true);
  // No proc folder was made for the pid, as after a program's exit. That must read as holding
  // nothing instead of failing, while the device is still recognised as TUN from the sys side. A
  // named device is then refused, because nobody is known to hold it.
  const auto facts = sv::read_tun_facts(root.dir.path(), k_pid, "tun0");
  EXPECT_TRUE(facts.held.empty());
  EXPECT_TRUE(facts.named_is_tun);
  EXPECT_FALSE(sv::tunnel_device("openconnect", "tun0", facts));
}

TEST(TunnelDevice, PlainInterfaceNames) {
  // The last name has 15 characters, the longest Linux allows, as its limit of 16 includes the
  // terminating zero.
  for (const char* name : {"tun0", "vpn-1", "a.b_c", "abcdefghijklmno"})
    EXPECT_TRUE(sv::plain_interface_name(name)) << name;
  // The 16-letter name is one too long. Dots are fine inside a name, but "." and ".." alone would
  // lead to another folder when used in a path, as would a slash.
  for (const char* name : {"", ".", "..", "a/b", "tun 0", "abcdefghijklmnop", "eth0\n", "tun\"0"})
    EXPECT_FALSE(sv::plain_interface_name(name)) << name;
}

} // namespace
