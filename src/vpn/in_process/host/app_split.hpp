// Per-application split: the traffic of chosen programs goes the other way
// than the connection's default (around a full tunnel, or into an include-mode
// tunnel).
//
// Mechanism: a cgroup v2 group "velkvpn.split" holds the programs' running
// processes; the nftables table `inet velkvpn_split` marks every packet their
// sockets send with 0x766c6b (and masquerades marked packets, whose source
// address was picked for the other path); a routing rule sends marked packets
// to table 0x766c6b, whose default route leads the other way. The undo step
// removes the rule, the table's routes and the nftables table, moves every
// process in the group back to the cgroup it came from, and removes the group.
//
// Whose processes. An application entry moves only processes of its owner,
// the user who set the policy (the service fills it in from the client's peer
// credentials; without one, the user running the engine): every user id of
// the process (real, effective, saved, file system) must be the owner's. This
// holds for root as well: a policy that root sets moves root's processes, not
// every user's; a set-user-id program a user started is not theirs to move.
//
// Moving back. Each move is recorded (pid, start time, previous cgroup) in the
// crash journal before it is made. Teardown, and the repair after a crash,
// act on the processes found in the group then: a recorded one (same pid and
// start time) goes back where it came from; one born in the group goes where
// its nearest recorded ancestor came from, or, with none left, where the
// first recorded process came from; a cgroup that has gone meanwhile is
// replaced by the nearest folder above it that takes the process. A process
// that has ended is no error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vpn/in_process/base/undo.hpp"
#include "vpn/in_process/host/journal.hpp"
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
  // The hierarchy's folder that this mount shows at its mount point (the
  // parent of folder); the root of the paths in /proc/PID/cgroup lies there.
  std::filesystem::path root = "/";
};

// The application ids selected for the other path: trimmed, non-empty,
// sorted, without duplicates.
std::vector<std::string> select_apps(const Input& input);

// One selected application and the user whose processes it may move.
struct Target {
  std::string exe;
  uid_t owner = 0;
  bool operator==(const Target&) const = default;
};

// The selected applications with their owners (an entry without one is
// self's), sorted, without duplicates.
std::vector<Target> select_targets(const Input& input, uid_t self);

// One process as /proc shows it.
struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  std::uint64_t start = 0; // start time, clock ticks after boot
  std::vector<uid_t> uids; // real, effective, saved, file system
  std::string exe;         // the target of /proc/PID/exe
  std::string cgroup;      // its cgroup v2 path ("0::PATH" of /proc/PID/cgroup); empty: unknown
};

using Moved = journal::MovedProcess;

// The cgroup folder of a path of /proc/PID/cgroup; none when it lies outside
// what the mount shows.
std::optional<std::filesystem::path> cgroup_folder(const CgroupMount& cgroup, std::string_view proc_path);

// Which processes to move into the group, and where each comes from: those
// running a target's executable whose user ids all are the target's owner,
// that are not in the group already and whose cgroup is known.
std::vector<Moved> choose(const std::vector<Process>& processes, const std::vector<Target>& targets,
                          const CgroupMount& cgroup);

// Where each process found in the group goes back to (see above); members
// without a place are left out.
std::vector<std::pair<pid_t, std::filesystem::path>> plan_return(const std::vector<Process>& members,
                                                                 const std::vector<Moved>& moved);

// Where a process whose origin was that folder may go back to, in the order
// to try: the origin, then, should it be gone, the folders above it, all
// inside the group's hierarchy (the hierarchy's root only when it was the
// origin itself, since it limits nothing) and outside the group; none for an
// origin elsewhere.
std::vector<std::filesystem::path> return_folders(const std::filesystem::path& origin,
                                                  const std::filesystem::path& group);

// Moves the processes now in the group at folder back (plan_return and
// return_folders), and logs what failed. Blocking; used by teardown and by
// the crash repair.
void move_back(const std::filesystem::path& folder, const std::vector<Moved>& moved,
               const std::filesystem::path& proc = "/proc");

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
