// Per-application split: the traffic of chosen programs goes the other way
// than the connection's default (around a full tunnel, or into an include-mode
// tunnel).
//
// Mechanism: a cgroup v2 group "velkvpn.split" holds the programs' running
// processes; the nftables table `inet velkvpn_split` marks every packet their
// sockets send with 0x766c6b (and masquerades marked packets, whose source
// address was picked for the other path); a routing rule sends marked packets
// to table 0x766c6b, whose default route leads the other way. The undo step
// removes the rule, the table's routes, the nftables table and the group.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/in_process/base/undo.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process::app_split {

inline constexpr std::string_view k_cgroup_name = "velkvpn.split";
inline constexpr std::string_view k_table = "velkvpn_split";
inline constexpr std::string_view k_mark = "0x766c6b";

struct Input {
  std::string tun_name;
  std::vector<SplitApp> apps;
  std::string gateway; // the IPv4 default gateway, as `ip` printed it
  bool full_tunnel = false;
};

// Where the cgroup v2 hierarchy is, as this process sees it.
struct CgroupMount {
  std::filesystem::path folder; // the group's folder
  std::string nft_path;         // the group's path as nft names it (relative to /sys/fs/cgroup)
  int level = 1;                // the group's depth in the hierarchy
};

// The application ids selected for the other path: trimmed, non-empty,
// sorted, without duplicates.
std::vector<std::string> select_apps(const Input& input);

// Finds the cgroup2 mount in mountinfo text (format of /proc/self/mountinfo).
// None when no cgroup2 is mounted or nft could not name a group in it.
std::optional<CgroupMount> find_cgroup2(std::string_view mountinfo);

// The setup commands, program first.
std::vector<std::vector<std::string>> linux_setup_cmds(const Input& input, const CgroupMount& cgroup);
std::vector<std::vector<std::string>> linux_setup_cmds(const Input& input);
// The teardown commands, program first.
std::vector<std::vector<std::string>> linux_teardown_cmds();

// None when no application is selected, no cgroup v2 hierarchy exists or the
// group cannot be created; otherwise the teardown step.
std::optional<UndoStep> apply(const Input& input);

namespace linux {

// Runs one command (program first); logs a failure; an empty command does
// nothing.
void run(const std::vector<std::string>& command);

// The work behind apply(), with the group's place given.
std::optional<UndoStep> apply(const Input& input, const std::vector<std::string>& selected,
                              const CgroupMount& cgroup, const std::filesystem::path& proc = "/proc");

} // namespace linux
} // namespace velk_lib::vpn::in_process::app_split
