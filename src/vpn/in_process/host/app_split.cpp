/*
 * Turns a list of chosen programs into a cgroup, a set of nft and ip commands and one undo step
 * that reverses both. The public apply filters the programs, finds the cgroup v2 mount in this
 * process's own mountinfo and hands both to linux::apply. That one creates the group, writes the
 * pids of running processes into it and only then applies the commands that mark and route the
 * group's traffic. Teardown is built from constants alone, so it needs nothing remembered from
 * setup.
 */
#include "vpn/in_process/host/app_split.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/host_command.hpp"
#include "vpn/in_process/host/host_plan.hpp"
#include "vpn/in_process/host/journal.hpp"

namespace velk_lib::vpn::in_process::app_split {
namespace {

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::app_split::linux");
  return *log;
}

constexpr std::string_view k_sysfs_cgroup = "/sys/fs/cgroup";

// mountinfo escapes blanks and backslashes in paths as octal (\040).
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three characters must follow the backslash; one nearer to the end is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto digits = s.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // Octal digits weigh 64, 8 and 1: "\040" gives 0 + 4 * 8 + 0 = 32, a blank.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Counts the named parts below the root: "/" gives 0 and "/a/b" gives 2. The empty part that a
// trailing slash leaves is not counted.
int depth_of(const std::filesystem::path& p) {
  int depth = 0;
  for (const auto& part : p.relative_path()) {
    if (!part.empty()) ++depth;
  }
  return depth;
}

// Finds processes by the target of their exe link, so exe has to equal the full path that the
// kernel reports. A folder that cannot be opened gives an empty list, and a process that ends or
// cannot be inspected during the scan is skipped.
std::vector<pid_t> pids_running(const std::filesystem::path& proc, const std::string& exe) {
  std::vector<pid_t> pids;
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec), end;
  if (ec) return pids;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto pid = text::parse_int<std::uint32_t>(name);
    // Only numeric names are processes; entries such as "self" fail the parse. A leading '+' is
    // turned down apart from the parse.
    if (!pid || name.front() == '+') continue;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    if (link_ec) continue;
    if (text::utf8_lossy(target.string()) == exe) pids.push_back(static_cast<pid_t>(*pid));
  }
  return pids;
}

// Writing a pid to cgroup.procs moves the whole process into the group, and children it forks
// later start there too. Without O_CREAT a missing file is a failure, not a new file. The pid has
// to go out in a single write, so a short write counts as failed.
bool write_pid(const std::filesystem::path& procs_file, pid_t pid) {
  const int fd = ::open(procs_file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const std::string text = std::to_string(pid);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

} // namespace

std::vector<std::string> select_apps(const Input& input) {
  // Only the action opposite to the connection's default selects an app: Bypass with a full
  // tunnel, Tunnel without one. An app that asks for the default already goes the right way.
  const SplitAction off_default = input.full_tunnel ? SplitAction::Bypass : SplitAction::Tunnel;
  std::vector<std::string> ids;
  for (const auto& app : input.apps) {
    if (app.action != off_default) continue;
    const auto id = text::trim(app.id);
    if (!id.empty()) ids.emplace_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // unique drops only equal neighbours, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<CgroupMount> find_cgroup2(std::string_view mountinfo) {
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    const auto words = text::split_whitespace(line);
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const auto sep = std::find(words.begin(), words.end(), "-");
    // The number of optional fields varies, so the type is looked up behind the "-", while root
    // and mount point have fixed places before it. The size test guards the reads of words[3] and
    // words[4].
    if (sep == words.end() || sep + 1 == words.end() || *(sep + 1) != "cgroup2" || words.size() < 5) continue;
    const std::filesystem::path root = unescape_mount_path(words[3]);
    const std::filesystem::path mount = unescape_mount_path(words[4]);
    CgroupMount m;
    m.folder = mount / k_cgroup_name;
    // The level counts from the root of the hierarchy, not from the mount point: with root "/" the
    // group is at level 1, with root "/a/b" at level 3.
    m.level = depth_of(root) + 1;
    // nft resolves a group path below /sys/fs/cgroup; a hierarchy mounted
    // elsewhere cannot be named to it.
    const auto rel = mount.lexically_relative(std::string(k_sysfs_cgroup));
    // A mount at /sys/fs/cgroup gives "." and the bare group name; one at /sys/fs/cgroup/unified
    // gives "unified/velkvpn.split". A mount elsewhere starts with ".." and the search goes on
    // with the next line.
    if (rel.empty() || rel.native().starts_with("..")) continue;
    m.nft_path = rel == "." ? std::string(k_cgroup_name) : (rel / k_cgroup_name).string();
    return m;
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> linux_setup_cmds(const Input& input, const CgroupMount& cgroup) {
  // The mark is also the number of the routing table, so the rule, the routes and the teardown
  // must all use the same text.
  const std::string table(k_table), mark(k_mark);
  // The order matters: a table before its chains, a chain before its rules. mangle_out has to be
  // of type route, because that type makes the kernel look up the route again once the mark has
  // changed; in a filter chain the packet would keep its first route.
  std::vector<std::vector<std::string>> cmds{
      {"nft", "add", "table", "inet", table},
      {"nft", "add", "chain", "inet", table, "mangle_out", "{", "type", "route", "hook", "output", "priority",
       "mangle", ";", "}"},
      {"nft", "add", "rule", "inet", table, "mangle_out", "socket", "cgroupv2", "level",
       std::to_string(cgroup.level), cgroup.nft_path, "meta", "mark", "set", mark},
      // The source address of a marked packet was picked for the path it
      // was about to take; rewrite it for the path the mark sends it on.
      {"nft", "add", "chain", "inet", table, "nat_post", "{", "type", "nat", "hook", "postrouting",
       "priority", "srcnat", ";", "}"},
      {"nft", "add", "rule", "inet", table, "nat_post", "meta", "mark", mark, "masquerade"},
      {"ip", "rule", "add", "fwmark", mark, "lookup", mark},
  };
  // With a full tunnel the marked programs leave through the gateway, around the tunnel; otherwise
  // they are the ones sent into the tunnel device.
  if (input.full_tunnel) {
    cmds.push_back({"ip", "route", "add", "default", "via", input.gateway, "table", mark});
  } else {
    cmds.push_back({"ip", "route", "add", "default", "dev", input.tun_name, "table", mark});
  }
  return cmds;
}

// Assumes the plain case, a hierarchy mounted at /sys/fs/cgroup with root "/", and passes the same
// values that find_cgroup2 finds for it.
std::vector<std::vector<std::string>> linux_setup_cmds(const Input& input) {
  return linux_setup_cmds(input, CgroupMount{std::filesystem::path(k_sysfs_cgroup) / k_cgroup_name,
                                             std::string(k_cgroup_name), 1});
}

std::vector<std::vector<std::string>> linux_teardown_cmds() {
  const std::string mark(k_mark);
  // Deleting the nft table takes its chains and rules along, so they need no commands of their
  // own.
  return {
      {"ip", "rule", "del", "fwmark", mark, "lookup", mark},
      {"ip", "route", "flush", "table", mark},
      {"nft", "delete", "table", "inet", std::string(k_table)},
  };
}

std::optional<UndoStep> apply(const Input& input) {
  const auto selected = select_apps(input);
  if (selected.empty()) return std::nullopt;
  // If the file cannot be opened the text stays empty, find_cgroup2 finds nothing and the split is
  // skipped.
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::stringstream text;
  text << mountinfo.rdbuf();
  const auto cgroup = find_cgroup2(text.str());
  if (!cgroup) {
    logger().warn("VPN: per-app split: no cgroup v2 hierarchy under {} — skipping", k_sysfs_cgroup);
    return std::nullopt;
  }
  return linux::apply(input, selected, *cgroup);
}

namespace linux {

void run(const std::vector<std::string>& command) {
  if (command.empty()) return;
  (void)host_command::run(command, logger(), host_command::OnStartFailure::warn);
}

std::optional<UndoStep> apply(const Input& input, const std::vector<std::string>& selected,
                              const CgroupMount& cgroup, const std::filesystem::path& proc) {
  auto& log = logger();
  const auto setup = linux_setup_cmds(input, cgroup);
  std::error_code ec;
  // A folder that is already there is no error, so a group left behind by an earlier run is used
  // again.
  std::filesystem::create_directories(cgroup.folder, ec);
  if (ec) {
    log.warn("VPN: per-app split: cannot create cgroup \"{}\": {} — skipping", cgroup.folder.string(),
             ec.message());
    return std::nullopt;
  }
  std::size_t classified = 0;
  const auto procs_file = cgroup.folder / "cgroup.procs";
  // Processes are looked up once, here. A program started later is in the group only if a member
  // forks it.
  for (const auto& exe : selected) {
    for (pid_t pid : pids_running(proc, exe)) {
      // A process may end between the scan and the write; that only keeps it out of the count.
      if (write_pid(procs_file, pid)) ++classified;
    }
  }
  log.info("VPN: per-app split (Linux) — {} app(s), {} live pid(s) classified", selected.size(), classified);

  // The folder goes last, after the commands that route through it: pushed
  // first, undone last.
  UndoList undo;
  undo.push(journal::track({journal::cgroup(cgroup.folder.string())}, UndoStep([folder = cgroup.folder] {
                             // rmdir is the way to remove a cgroup: the control files inside
                             // belong to the kernel and cannot be deleted singly. The kernel
                             // refuses while a process is still in the group.
                             if (::rmdir(folder.c_str()) != 0) {
                               const std::error_code rm_ec(errno, std::generic_category());
                               logger().warn("VPN: per-app split: cgroup cleanup failed: {}",
                                             rm_ec.message());
                             }
                             logger().info("VPN: per-app split (Linux) torn down");
                           })));
  const host_plan::Plan plan{
      host_plan::Change{setup, linux_teardown_cmds(), host_plan::Change::Undo::always, {}, {}}};
  undo.append(host_plan::apply(plan, host_plan::Runner{&log, host_command::OnStartFailure::warn}));
  // The step is returned even when no process was classified, since the group exists by then.
  return std::move(undo).combine();
}

} // namespace linux
} // namespace velk_lib::vpn::in_process::app_split
