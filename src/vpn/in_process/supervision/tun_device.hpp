// Which network device a supervised tunnel program's traffic leaves through.
//
// The kill switch lets traffic out through that device, so a name the
// program's output gives is taken only when the system confirms it: the
// device exists, is a TUN/TAP device, and one of the program's own open
// /dev/net/tun descriptors is attached to it. Text in the output can come
// from the server (openvpn logs what a server pushes; openconnect prints a
// gateway's banner and messages), so a name alone proves nothing.
//
// tunnel_device() decides from what read_tun_facts() saw; the reading is kept
// apart and takes the root of /proc and /sys as a parameter.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk_lib::vpn::in_process::supervisor {

// What the system shows about a program's TUN devices.
struct TunFacts {
  // The devices the program's /dev/net/tun descriptors are attached to
  // ("iff:" of /proc/PID/fdinfo/N), in descriptor order.
  std::vector<std::string> held;
  // The named device exists and is a TUN/TAP device (/sys/class/net/NAME/tun_flags).
  bool named_is_tun = false;
};

// 1 to 15 of A-Z a-z 0-9 _ - . and not "." or "..".
bool plain_interface_name(std::string_view name);

// The device to let through, or the error text that ends the bring-up.
//   * named (the device the output named) must be a plain interface name,
//     a TUN/TAP device and held by the program;
//   * without a name, the first device the program holds, or none ("").
std::expected<std::string, std::string> tunnel_device(std::string_view program, std::string_view named,
                                                      const TunFacts& facts);

// Reads the facts for process pid from root ("/" on a live system):
// root/proc/PID/fd, root/proc/PID/fdinfo and root/sys/class/net/NAMED.
TunFacts read_tun_facts(const std::filesystem::path& root, pid_t pid, std::string_view named);

} // namespace velk_lib::vpn::in_process::supervisor
