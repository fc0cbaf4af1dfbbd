/*
 * Puts the running processes of selected programs into one cgroup, whose packets nftables marks
 * and a routing rule sends the other way, and builds the step that reverses it all. Control starts
 * in apply(), which picks the application ids and finds the cgroup v2 mount, then hands over to
 * linux::apply(), which creates the group, moves the processes and issues the commands. Processes
 * are read from /proc into plain records, and the pure functions between (choose, plan_return,
 * return_folders) decide from those records alone. The group must exist before processes or rules
 * refer to it, and must be emptied before it can be removed. The journal is written ahead of the
 * folder and of the moves.
 */
#include "vpn/in_process/host/app_split.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <limits>
#include <tuple>
#include <unistd.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/host_command.hpp"
#include "vpn/in_process/host/host_plan.hpp"
#include "vpn/in_process/host/journal.hpp"

namespace velk_lib::vpn::in_process::app_split {
namespace {

// The static keeps its own handle on the logger, so the returned reference stays valid for every
// later call, including those from undo steps run long after apply() returned.
spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::app_split::linux");
  return *log;
}

constexpr std::string_view k_sysfs_cgroup = "/sys/fs/cgroup";

// mountinfo escapes blanks and backslashes in paths as octal (\040).
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow the backslash: "\040" gives 0*64 + 4*8 + 0 = 32, a blank. A
    // backslash without them is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto digits = s.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Counts the folders below the root: "/" gives 0 and "/a/b" gives 2. A trailing separator yields
// an empty part, which must not count, since the result becomes the level in the nft rule.
int depth_of(const std::filesystem::path& p) {
  int depth = 0;
  for (const auto& part : p.relative_path()) {
    if (!part.empty()) ++depth;
  }
  return depth;
}

// An empty file gives an empty string rather than none: inserting nothing sets a fail state on the
// string stream only, not on the file stream that is checked.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The parent and start time from /proc/PID/stat ("pid (comm) state ppid ...",
// start time the 22nd field); comm may hold blanks and parentheses.
bool read_stat(const std::filesystem::path& dir, Process& p) {
  const auto text = read_small_file(dir / "stat");
  if (!text) return false;
  // Searching from the end finds the parenthesis that closes comm even when the program's name
  // contains one itself.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return false;
  const auto fields = text::split_whitespace(std::string_view(*text).substr(close + 1));
  // The split starts behind the second field, so field n stands at index n - 3: the parent (4th)
  // at 1 and the start time (22nd) at 19, which needs at least 20 words.
  if (fields.size() < 20) return false;
  auto parent = text::parse_int<std::int32_t>(fields[1]);
  auto start = text::parse_int<std::uint64_t>(fields[19]);
  if (!parent || !start) return false;
  // Stored only once both numbers have parsed, so a failed read leaves p as it was.
  p.parent = *parent;
  p.start = *start;
  return true;
}

// The "Uid:" line of /proc/PID/status.
bool read_uids(const std::filesystem::path& dir, Process& p) {
  const auto text = read_small_file(dir / "status");
  if (!text) return false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    p.uids.clear();
    for (auto word : text::split_whitespace(std::string_view(line).substr(4))) {
      auto uid = text::parse_int<std::uint32_t>(word);
      // One unreadable id fails the whole read, because choose() must judge the complete list and
      // not a part of it.
      if (!uid) return false;
      p.uids.push_back(static_cast<uid_t>(*uid));
    }
    return !p.uids.empty();
  }
  return false;
}

// The cgroup v2 line ("0::PATH") of /proc/PID/cgroup.
std::string read_cgroup(const std::filesystem::path& dir) {
  const auto text = read_small_file(dir / "cgroup");
  if (!text) return {};
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // "0::/user.slice/x" gives "/user.slice/x". Without such a line the result is empty, which
    // choose() takes as an unknown origin and passes over.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

// Tells process folders from the other entries of /proc, such as "self". Zero is refused because
// the kernel takes a 0 written to cgroup.procs as the writing process itself, and the upper bound
// keeps the cast to the signed pid_t from changing the value.
std::optional<pid_t> pid_name(const std::string& name) {
  auto pid = text::parse_int<std::uint32_t>(name);
  if (!pid || name.empty() || name.front() == '+' || *pid == 0 ||
      *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

// The processes running one of the executables, with what the choice needs.
std::vector<Process> processes_running(const std::filesystem::path& proc, const std::set<std::string>& exes) {
  std::vector<Process> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec), end;
  if (ec) return found;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto pid = pid_name(it->path().filename().string());
    if (!pid) continue;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    // The link cannot be read for kernel threads, for processes that have ended or for those this
    // user may not inspect; they are skipped without ending the scan.
    if (link_ec) continue;
    Process p;
    p.pid = *pid;
    p.exe = text::utf8_lossy(target.string());
    // Tested before stat and status are opened, so those files are read for matching programs
    // only.
    if (!exes.contains(p.exe)) continue;
    // A process that ends while it is read is passed over.
    if (!read_stat(it->path(), p) || !read_uids(it->path(), p)) continue;
    p.cgroup = read_cgroup(it->path());
    found.push_back(std::move(p));
  }
  return found;
}

// The processes in the group at folder now.
std::vector<Process> members_of(const std::filesystem::path& folder, const std::filesystem::path& proc) {
  // Fills in only pid, parent and start, which is all plan_return() needs. A group that is gone
  // gives an empty list, so nothing is moved.
  std::vector<Process> members;
  const auto text = read_small_file(folder / "cgroup.procs");
  if (!text) return members;
  for (auto word : text::split_whitespace(*text)) {
    const auto pid = pid_name(std::string(word));
    if (!pid) continue;
    Process p;
    p.pid = *pid;
    if (read_stat(proc / std::to_string(*pid), p)) members.push_back(std::move(p));
  }
  return members;
}

// 0, or the errno of the failed write.
int write_pid(const std::filesystem::path& procs_file, pid_t pid) {
  // There is no O_CREAT, so a cgroup that has vanished gives an error that move_back() can answer
  // with the next folder.
  const int fd = ::open(procs_file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  const std::string text = std::to_string(pid);
  const ssize_t n = ::write(fd, text.data(), text.size());
  // The pid has to arrive in a single write, as the kernel parses each write on its own. A short
  // write therefore counts as EIO instead of being continued with the remaining digits.
  const int error = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

// An absolute, normal path with no "." or ".." in it.
bool plain_absolute(const std::filesystem::path& p) {
  // "/" passes, having no parts below the root; "/a/../b" fails, and so does "/a/", whose trailing
  // separator yields an empty part.
  if (!p.is_absolute()) return false;
  for (const auto& part : p.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

// Compares whole path parts, so "/a/bc" is not inside "/a/b", as a plain prefix test would claim.
// A folder counts as inside itself. The comparison is textual, so callers rule out ".." in folder
// first.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& top) {
  auto f = folder.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++f) {
    if (t->empty()) continue; // a trailing separator
    if (f == folder.end() || *f != *t) return false;
  }
  return true;
}

} // namespace

std::vector<Target> select_targets(const Input& input, uid_t self) {
  // Only entries that differ from the connection's default need moving: Bypass with a full tunnel,
  // Tunnel otherwise. An entry that asks for the default is ignored.
  const SplitAction off_default = input.full_tunnel ? SplitAction::Bypass : SplitAction::Tunnel;
  std::vector<Target> targets;
  for (const auto& app : input.apps) {
    if (app.action != off_default) continue;
    const auto id = text::trim(app.id);
    if (!id.empty()) targets.push_back(Target{std::string(id), app.owner.value_or(self)});
  }
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return std::tie(a.exe, a.owner) < std::tie(b.exe, b.owner);
  });
  // unique() drops only neighbours, hence the sort by the same two fields first. One executable
  // with two owners stays as two targets.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

std::optional<std::filesystem::path> cgroup_folder(const CgroupMount& cgroup, std::string_view proc_path) {
  const std::filesystem::path path{std::string(proc_path)};
  // Inside a cgroup namespace the kernel may show a path such as "/../x" for a process outside it;
  // such a path has no folder under this mount.
  if (!plain_absolute(path)) return std::nullopt;
  if (!inside(path, cgroup.root)) return std::nullopt;
  // With root "/pod" mounted at /sys/fs/cgroup, "/pod/x" becomes /sys/fs/cgroup/x, "/pod" becomes
  // the mount point itself and "/other" has no folder.
  const auto rel = path.lexically_relative(cgroup.root);
  const auto mount = cgroup.folder.parent_path();
  if (rel.empty() || rel == ".") return mount;
  return mount / rel;
}

std::vector<Moved> choose(const std::vector<Process>& processes, const std::vector<Target>& targets,
                          const CgroupMount& cgroup) {
  std::vector<Moved> chosen;
  for (const auto& p : processes) {
    const bool wanted = std::any_of(targets.begin(), targets.end(), [&p](const Target& t) {
      // The test for an empty list is needed because all_of is true for one, which would let a
      // process with unknown ids match every owner.
      return t.exe == p.exe && !p.uids.empty() &&
             std::all_of(p.uids.begin(), p.uids.end(), [&t](uid_t uid) { return uid == t.owner; });
    });
    if (!wanted || p.cgroup.empty()) continue;
    const auto origin = cgroup_folder(cgroup, p.cgroup);
    // A process already in the group is left out: its recorded origin would be the group itself,
    // and return_folders() offers no way back to that.
    if (!origin || *origin == cgroup.folder) continue;
    chosen.push_back(Moved{p.pid, p.start, origin->string()});
  }
  return chosen;
}

std::vector<std::pair<pid_t, std::filesystem::path>> plan_return(const std::vector<Process>& members,
                                                                 const std::vector<Moved>& moved) {
  std::vector<std::pair<pid_t, std::filesystem::path>> plan;
  // Besides saving work, this guards the fallback below, which takes the first element of moved.
  if (moved.empty()) return plan;
  std::map<pid_t, const Process*> by_pid;
  for (const auto& m : members) by_pid.emplace(m.pid, &m);
  // The recorded move of a process that is still the same one.
  auto recorded = [&moved](pid_t pid, std::uint64_t start) -> const Moved* {
    // The start time must match as well as the pid, since the kernel may have given the number to
    // a new process in the meantime.
    for (const auto& m : moved) {
      if (m.pid == pid && m.start == start) return &m;
    }
    return nullptr;
  };
  for (const auto& member : members) {
    const Moved* from = nullptr;
    // Up the parents through the group, at most once round it.
    const Process* p = &member;
    // If 100 was recorded and started 200, which started 300, then 300 climbs over 200 to 100 and
    // gets the origin of 100. The hop limit ends the climb should the parents form a ring, which
    // is possible because each was read at a different moment.
    for (std::size_t hops = 0; p && !from && hops <= members.size(); ++hops) {
      from = recorded(p->pid, p->start);
      if (from) break;
      const auto parent = by_pid.find(p->parent);
      if (parent == by_pid.end()) {
        // The parent has left the group (moved back already, or ended): a
        // recorded pid still names it, its start time unknown here.
        for (const auto& m : moved) {
          if (m.pid == p->parent) from = &m;
        }
        break;
      }
      p = parent->second;
    }
    if (!from) from = &moved.front();
    plan.emplace_back(member.pid, std::filesystem::path(from->origin));
  }
  return plan;
}

std::vector<std::filesystem::path> return_folders(const std::filesystem::path& origin,
                                                  const std::filesystem::path& group) {
  const auto hierarchy = group.parent_path();
  // Inside the hierarchy but not inside the group: going back to the group or to a folder below it
  // would keep the group from being removed.
  if (!plain_absolute(origin) || !inside(origin, hierarchy) || inside(origin, group)) return {};
  // The loop below stops before the hierarchy's root and would give nothing for it, so a process
  // that came from there is handled here.
  if (origin == hierarchy) return {origin};
  std::vector<std::filesystem::path> folders;
  // For origin /sys/fs/cgroup/a/b the list is a/b, then a, nearest first. cgroup v2 can refuse
  // processes in a folder that passes controllers to its children, so an existing folder may fail
  // too and the next is tried.
  for (auto f = origin; f != hierarchy && inside(f, hierarchy); f = f.parent_path()) folders.push_back(f);
  return folders;
}

void move_back(const std::filesystem::path& folder, const std::vector<Moved>& moved,
               const std::filesystem::path& proc) {
  for (const auto& [pid, origin] : plan_return(members_of(folder, proc), moved)) {
    const auto folders = return_folders(origin, folder);
    if (folders.empty()) {
      logger().warn("VPN: per-app split: not moving pid {} back to {}: not a cgroup of this hierarchy", pid,
                    origin.string());
      continue;
    }
    int first_error = 0;
    bool done = false;
    for (const auto& to : folders) {
      const int error = write_pid(to / "cgroup.procs", pid);
      if (error == ESRCH) { // it has ended
        done = true;
        break;
      }
      if (error == 0) {
        if (to != origin) {
          logger().warn("VPN: per-app split: pid {} could not go back to cgroup {}; moved it to {}", pid,
                        origin.string(), to.string());
        }
        done = true;
        break;
      }
      // Keeps the error of the origin itself, the folder named in the warning; errors from the
      // folders above it would not explain why that one failed.
      if (first_error == 0) first_error = error;
    }
    if (!done) {
      logger().warn("VPN: per-app split: cannot move pid {} back to cgroup {}: {}", pid, origin.string(),
                    std::error_code(first_error, std::generic_category()).message());
    }
  }
}

// Selects by the same rule as select_targets() but without owners. The ids decide whether there is
// anything to do and which executables are looked for in /proc.
std::vector<std::string> select_apps(const Input& input) {
  const SplitAction off_default = input.full_tunnel ? SplitAction::Bypass : SplitAction::Tunnel;
  std::vector<std::string> ids;
  for (const auto& app : input.apps) {
    if (app.action != off_default) continue;
    const auto id = text::trim(app.id);
    if (!id.empty()) ids.emplace_back(id);
  }
  std::sort(ids.begin(), ids.end());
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
    // The number of optional fields varies, so the file system type can only be found by its place
    // behind the "-".
    if (sep == words.end() || sep + 1 == words.end() || *(sep + 1) != "cgroup2" || words.size() < 5) continue;
    const std::filesystem::path root = unescape_mount_path(words[3]);
    const std::filesystem::path mount = unescape_mount_path(words[4]);
    CgroupMount m;
    m.folder = mount / k_cgroup_name;
    // The level counts from the root of the hierarchy, not from the mount point, and the group
    // lies one folder below what is mounted: root "/" gives 1, root "/a/b" gives 3.
    m.level = depth_of(root) + 1;
    m.root = root;
    // nft resolves a group path below /sys/fs/cgroup; a hierarchy mounted
    // elsewhere cannot be named to it.
    const auto rel = mount.lexically_relative(std::string(k_sysfs_cgroup));
    // A mount at /mnt/cg gives "../../../mnt/cg" and the search goes on with the next line; one at
    // /sys/fs/cgroup/unified gives "unified", and so the group path "unified/velkvpn.split".
    if (rel.empty() || rel.native().starts_with("..")) continue;
    m.nft_path = rel == "." ? std::string(k_cgroup_name) : (rel / k_cgroup_name).string();
    return m;
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> linux_setup_cmds(const Input& input, const CgroupMount& cgroup) {
  const std::string table(k_table), mark(k_mark);
  // The order matters: a chain needs its table and a rule its chain. The output chain is of type
  // route because only that type makes the kernel look up the route again after the mark has
  // changed.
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
  // With a full tunnel, marked packets leave through the old gateway, around the tunnel; otherwise
  // they enter the tunnel device. The mark also serves as the number of the routing table.
  if (input.full_tunnel) {
    cmds.push_back({"ip", "route", "add", "default", "via", input.gateway, "table", mark});
  } else {
    cmds.push_back({"ip", "route", "add", "default", "dev", input.tun_name, "table", mark});
  }
  return cmds;
}

// Assumes the whole hierarchy is mounted at /sys/fs/cgroup, which puts the group at level 1.
std::vector<std::vector<std::string>> linux_setup_cmds(const Input& input) {
  return linux_setup_cmds(input, CgroupMount{std::filesystem::path(k_sysfs_cgroup) / k_cgroup_name,
                                             std::string(k_cgroup_name), 1});
}

std::vector<std::vector<std::string>> linux_teardown_cmds() {
  const std::string mark(k_mark);
  // The routing rule goes first, so no lookup is led to the table while its routes are removed.
  // Deleting the nftables table takes its chains and rules along.
  return {
      {"ip", "rule", "del", "fwmark", mark, "lookup", mark},
      {"ip", "route", "flush", "table", mark},
      {"nft", "delete", "table", "inet", std::string(k_table)},
  };
}

std::optional<UndoStep> apply(const Input& input) {
  const auto selected = select_apps(input);
  if (selected.empty()) return std::nullopt;
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::stringstream text;
  // If mountinfo cannot be read the text stays empty, no mount is found and the split is skipped
  // with the warning below.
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
  // Journalled before it is made, so a crash right after leaves its removal.
  const auto folder_id = journal::record({journal::cgroup(cgroup.folder.string())});
  std::error_code ec;
  // An existing folder is no error here, so a group left from an earlier run is used again.
  std::filesystem::create_directories(cgroup.folder, ec);
  if (ec) {
    journal::erase(folder_id);
    log.warn("VPN: per-app split: cannot create cgroup \"{}\": {} — skipping", cgroup.folder.string(),
             ec.message());
    return std::nullopt;
  }
  // The folder goes last, after the commands that route through it and the
  // processes' return: pushed first, undone last.
  UndoList undo;
  undo.push(journal::tracked(folder_id, UndoStep([folder = cgroup.folder] {
                               // rmdir rather than a recursive removal: the files in a cgroup
                               // belong to the kernel and cannot be deleted one by one. It
                               // succeeds only once no live process and no child group is left,
                               // hence its place at the end of the undo.
                               if (::rmdir(folder.c_str()) != 0) {
                                 const std::error_code rm_ec(errno, std::generic_category());
                                 logger().warn("VPN: per-app split: cgroup cleanup failed: {}",
                                               rm_ec.message());
                               }
                               logger().info("VPN: per-app split (Linux) torn down");
                             })));

  std::vector<Target> targets;
  for (const auto& target : select_targets(input, ::getuid())) {
    // The caller's selection may be narrower than the input, so targets outside it are dropped.
    if (std::find(selected.begin(), selected.end(), target.exe) != selected.end()) targets.push_back(target);
  }
  const std::set<std::string> exes(selected.begin(), selected.end());
  const auto chosen = choose(processes_running(proc, exes), targets, cgroup);
  // Journalled before the first move, so a crash at any point is repaired.
  const auto moves = chosen.empty() ? 0 : journal::record({journal::moved(cgroup.folder.string(), chosen)});
  std::size_t classified = 0;
  const auto procs_file = cgroup.folder / "cgroup.procs";
  for (const auto& m : chosen) {
    // Still the process that was chosen (a pid is reused only once it ended).
    Process now;
    if (!read_stat(proc / std::to_string(m.pid), now) || now.start != m.start) continue;
    // A failed move only lowers the count, and the remaining processes are still tried. Children
    // started after a move are born in the group and need no move of their own.
    if (write_pid(procs_file, m.pid) == 0) ++classified;
  }
  log.info("VPN: per-app split (Linux) — {} app(s), {} live pid(s) classified", selected.size(), classified);
  // The step holds copies of all it needs, as it may run long after this call and on another
  // thread.
  undo.push(journal::tracked(
      moves, UndoStep([folder = cgroup.folder, chosen, proc] { move_back(folder, chosen, proc); })));
  // nft looks the group up when the rule is added, so the folder must exist by now.
  const host_plan::Plan plan{
      host_plan::Change{setup, linux_teardown_cmds(), host_plan::Change::Undo::always, {}, {}}};
  undo.append(host_plan::apply(plan, host_plan::Runner{&log, host_command::OnStartFailure::warn}));
  // Run backwards, the list first takes down the routing and nftables state, then returns the
  // processes, then removes the empty folder.
  return std::move(undo).combine();
}

} // namespace linux
} // namespace velk_lib::vpn::in_process::app_split
