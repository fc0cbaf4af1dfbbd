/*
 * Keeps a durable list of undo entries for host changes still in place, so the next start can take
 * back what a crash left. While the journal is open, one process-wide state behind a mutex maps
 * ids to changes, and each save rewrites the whole file as JSON or removes it when no change
 * remains. record hands out an id, update and erase act on it, and tracked ties the erase to the
 * end of the undo step. At start, recover_and_record replays the old file backwards before it
 * opens the journal, then keeps what could not be undone where adopt can find it.
 */
#include "vpn/in_process/host/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/app_split.hpp"
#include "vpn/in_process/host/host_plan.hpp"
#include "vpn/in_process/host/host_command.hpp"
#include "vpn/in_process/supervision/pidfile.hpp"

namespace velk_lib::vpn::in_process::journal {

namespace {

auto& logger() {
  static auto log = velk_lib::log::get("velk_lib::vpn::in_process::journal");
  return *log;
}

// These names are the on-disk form, and entry_from compares against the same strings; changing one
// here alone makes from_text reject a journal that holds it.
std::string_view kind_name(Entry::Kind kind) {
  switch (kind) {
    case Entry::Kind::command:
      return "command";
    case Entry::Kind::resolver:
      return "resolver";
    case Entry::Kind::cgroup:
      return "cgroup";
    case Entry::Kind::moved:
      return "moved";
  }
  return "command";
}

// The journal of this process while open.
struct State {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
  std::map<std::uint64_t, Change> open_changes; // by id: the order they were applied
  // Each id in here is also a key of open_changes: adopt looks it up with at(), which throws if
  // the two drift apart.
  std::set<std::uint64_t> left;                 // ids of what the repair could not undo
  // Starts at 1 because id 0 means "not journalled". close does not reset it, so an undo step that
  // outlives a close cannot erase a change recorded after a reopen.
  std::uint64_t next_id = 1;
  bool warned = false;
};

State& state() {
  static State* s = new State(); // never destroyed: undo steps may run at exit
  return *s;
}

// Loops because write may take only part of the text; 0, or the errno of the failure.
int write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 sets no errno, so EIO is reported in its place.
      return n == 0 ? EIO : errno;
    }
  }
  return 0;
}

std::string temp_path(const std::filesystem::path& path) { return path.string() + ".tmp"; }

// Makes a rename in the folder durable; failures are passed over (the file
// itself is synced already).
void sync_folder(const std::filesystem::path& path) {
  // A bare file name has an empty parent path, which open would refuse; its folder is the working
  // directory.
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Replaces the file with the text atomically and durably; 0 or the errno of
// the failure.
int replace_file(const std::filesystem::path& path, const std::string& text) {
  const auto temp = temp_path(path);
  ::unlink(temp.c_str());
  // The unlink above clears a leftover, and O_EXCL then insists on creating the file, so the text
  // never goes into something that already had this name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // The umask can take bits off the mode given to open; this sets exactly 0600, which passes the
  // mode test in recover.
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (error == 0) error = write_all(fd, text);
  // The content has to reach the disk before the rename gives it the real name. The other way
  // round, a crash could leave the journal's name on an empty or partial file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // On failure only the temporary file goes; the previous journal still stands under its own name.
  if (error != 0) ::unlink(temp.c_str());
  if (error == 0) sync_folder(path);
  return error;
}

// Writes the open entries out; called with the mutex held.
void save(State& s) {
  if (!s.path) return;
  std::vector<Change> all;
  for (const auto& [id, change] : s.open_changes) all.push_back(change);
  int error = 0;
  // No open change means no file, which is how recover recognises a clean end. ENOENT is fine,
  // since the file may never have been written.
  if (all.empty()) {
    if (::unlink(s.path->c_str()) != 0 && errno != ENOENT) error = errno;
  } else {
    error = replace_file(*s.path, to_text(all));
  }
  // One warning per run of failures: the flag mutes repeats until a save succeeds, and the next
  // failure after that is logged again.
  if (error != 0 && !s.warned) {
    s.warned = true;
    logger().warn(
        "VPN: cannot write the journal {}: {} — a crash now could not be repaired at the next start",
        s.path->string(), std::strerror(error));
  } else if (error == 0) {
    s.warned = false;
  }
}

// The argv comes from a file, so only these two programs are run from it. The match is on the
// exact word: "ip" passes, "/sbin/ip" does not, and an empty argv is refused before argv[0] is
// read.
bool allowed_program(const std::vector<std::string>& argv) {
  return !argv.empty() && (argv[0] == "ip" || argv[0] == "nft");
}

// What `ip` and `nft` say when what they are to remove is not there (or
// cannot be: a kernel without IPv6 has no IPv6 route).
bool says_gone(std::string_view err) {
  for (const std::string_view text : {"No such process", "No such file or directory", "Cannot find device",
                                      "not found", "does not exist", "Address family not supported"}) {
    if (err.find(text) != std::string_view::npos) return true;
  }
  return false;
}

// Runs one undo command of a left journal. A change whose command may never
// have run is not there to remove: passed over quietly. False when it may
// still be there.
bool undo_command(const Entry& entry, const host_plan::Exec& exec) {
  const auto shown = describe(entry);
  auto result = host_plan::execute(exec, entry.argv);
  if (!result) {
    logger().warn("VPN: `{}` failed to run: {}", shown, result.error());
    return false;
  }
  if (result->success()) return true;
  const auto err = std::string(text::trim(text::utf8_lossy(result->err)));
  // A program stopped at the time limit proves nothing about what is still there, so its output is
  // not searched and the entry is kept.
  if (!result->timed_out && says_gone(err)) {
    logger().info("VPN: `{}`: already gone ({})", shown, err);
    return true;
  }
  logger().warn("VPN: {}", host_command::failure_text(shown, *result));
  return false;
}

// Undoes one entry of a left journal; false when what it undoes may still be
// there (kept for the next start, and for an add that finds it).
bool undo_entry(const Entry& entry, const host_plan::Exec& exec) {
  // Only a command can come back false. The other kinds get one attempt, so what recover returns
  // consists of command entries.
  switch (entry.kind) {
    case Entry::Kind::command:
      if (!allowed_program(entry.argv)) {
        logger().warn("VPN: journal entry `{}` is not an ip or nft command; skipped", describe(entry));
        return true;
      }
      return undo_command(entry, exec);
    case Entry::Kind::resolver:
      host_plan::restore_file(entry.path, entry.existed, entry.bytes);
      return true;
    case Entry::Kind::cgroup:
      if (::rmdir(entry.path.c_str()) != 0 && errno != ENOENT) {
        logger().warn("VPN: cannot remove cgroup {}: {}", entry.path, std::strerror(errno));
      }
      return true;
    case Entry::Kind::moved:
      app_split::move_back(entry.path, entry.processes);
      return true;
  }
  return true;
}

} // namespace

Entry command(std::vector<std::string> argv) {
  Entry e;
  e.kind = Entry::Kind::command;
  e.argv = std::move(argv);
  return e;
}

Entry resolver(std::string path, bool existed, std::string bytes) {
  Entry e;
  e.kind = Entry::Kind::resolver;
  e.path = std::move(path);
  e.existed = existed;
  e.bytes = std::move(bytes);
  return e;
}

Entry cgroup(std::string path) {
  Entry e;
  e.kind = Entry::Kind::cgroup;
  e.path = std::move(path);
  return e;
}

Entry moved(std::string cgroup_path, std::vector<MovedProcess> processes) {
  Entry e;
  e.kind = Entry::Kind::moved;
  e.path = std::move(cgroup_path);
  e.processes = std::move(processes);
  return e;
}

std::string describe(const Entry& entry) {
  switch (entry.kind) {
    case Entry::Kind::command:
      return fmt::format("{}", fmt::join(entry.argv, " "));
    case Entry::Kind::resolver:
      return fmt::format("{} {}", entry.existed ? "restore" : "remove", entry.path);
    case Entry::Kind::cgroup:
      return fmt::format("remove cgroup {}", entry.path);
    case Entry::Kind::moved:
      return fmt::format("move {} process(es) out of cgroup {}", entry.processes.size(), entry.path);
  }
  return {};
}

namespace {

nlohmann::json entry_json(const Entry& e) {
  nlohmann::json j{{"kind", kind_name(e.kind)}};
  if (e.kind == Entry::Kind::command) j["argv"] = e.argv;
  if (e.kind != Entry::Kind::command) j["path"] = e.path;
  if (e.kind == Entry::Kind::resolver) {
    j["existed"] = e.existed;
    // The resolver file may hold bytes that are not valid UTF-8, on which dump() would throw;
    // Base64 keeps them exact.
    j["bytes"] = base64::encode(std::string_view(e.bytes));
  }
  if (e.kind == Entry::Kind::moved) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : e.processes) {
      list.push_back(nlohmann::json{{"pid", p.pid}, {"start", p.start}, {"origin", p.origin}});
    }
    j["processes"] = std::move(list);
  }
  return j;
}

std::expected<Entry, std::string> entry_from(const nlohmann::json& j) {
  const auto kind = j.at("kind").get<std::string>();
  if (kind == "command") return command(j.at("argv").get<std::vector<std::string>>());
  if (kind == "cgroup") return cgroup(j.at("path").get<std::string>());
  if (kind == "moved") {
    std::vector<MovedProcess> processes;
    for (const auto& p : j.at("processes")) {
      processes.push_back(MovedProcess{p.at("pid").get<std::int32_t>(), p.at("start").get<std::uint64_t>(),
                                       p.at("origin").get<std::string>()});
    }
    return moved(j.at("path").get<std::string>(), std::move(processes));
  }
  if (kind == "resolver") {
    auto bytes = base64::decode(j.at("bytes").get<std::string>());
    if (!bytes) return std::unexpected(std::string("resolver bytes are not Base64"));
    return resolver(j.at("path").get<std::string>(), j.at("existed").get<bool>(),
                    std::string(bytes->begin(), bytes->end()));
  }
  return std::unexpected("unknown entry kind \"" + kind + "\"");
}

} // namespace

// One change with one command becomes
// {"changes":[{"undo":[{"argv":["ip","link","del","wg0"],"kind":"command"}]}]} and a line feed.
// The order of changes and of entries is kept, because recover depends on both.
std::string to_text(const std::vector<Change>& changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& change : changes) {
    nlohmann::json undo = nlohmann::json::array();
    for (const auto& e : change) undo.push_back(entry_json(e));
    list.push_back(nlohmann::json{{"undo", std::move(undo)}});
  }
  return nlohmann::json{{"changes", std::move(list)}}.dump() + "\n";
}

// All or nothing: a missing key, a wrong type or an unknown kind in one entry rejects the whole
// text. at() and get() throw for the first two, and the catch turns that into the error string.
std::expected<std::vector<Change>, std::string> from_text(std::string_view text) {
  try {
    const auto doc = nlohmann::json::parse(text);
    std::vector<Change> changes;
    for (const auto& c : doc.at("changes")) {
      Change change;
      for (const auto& j : c.at("undo")) {
        auto entry = entry_from(j);
        if (!entry) return std::unexpected(entry.error());
        change.push_back(std::move(*entry));
      }
      changes.push_back(std::move(change));
    }
    return changes;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::filesystem::path default_path() { return orphan::beside_socket(k_file_name); }

// Saves at once, so with no change recorded a file already at this path is removed. An old journal
// must therefore go through recover first.
void open(const std::filesystem::path& path) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.path = path;
  save(s);
}

// Forgets the changes but leaves the file as it is. Later calls to record return 0, and steps
// still holding an id find nothing to erase.
void close() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.path.reset();
  s.open_changes.clear();
  s.left.clear();
}

// Returns after the save, so the caller can make its change knowing the undo was written first. A
// closed journal or an empty change gives 0, which update, erase and tracked accept as "nothing to
// do".
std::uint64_t record(Change change) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.path || change.empty()) return 0;
  const auto id = s.next_id++;
  s.open_changes.emplace(id, std::move(change));
  save(s);
  return id;
}

// Replaces the change's whole entry list, as when an add failed and its undo must no longer run.
// An empty list drops the change; an unknown id is ignored.
void update(std::uint64_t id, Change change) {
  if (id == 0) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const auto it = s.open_changes.find(id);
  if (it == s.open_changes.end()) return;
  if (change.empty()) {
    s.open_changes.erase(it);
    s.left.erase(id);
  } else {
    it->second = std::move(change);
  }
  save(s);
}

void erase(std::uint64_t id) {
  if (id == 0) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.left.erase(id);
  if (s.open_changes.erase(id) > 0) save(s);
}

bool adopt(const Entry& entry) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (const auto id : s.left) {
    auto& change = s.open_changes.at(id);
    const auto found = std::find(change.begin(), change.end(), entry);
    if (found == change.end()) continue;
    change.erase(found);
    if (change.empty()) {
      // Erasing from the set being looped over is fine only because the function returns right
      // after; id is a copy, so it outlives the erased element.
      s.open_changes.erase(id);
      s.left.erase(id);
    }
    save(s);
    return true;
  }
  return false;
}

// The entry is erased after the undo has run, so a crash in the middle still leaves it for the
// next start.
UndoStep tracked(std::uint64_t id, UndoStep undo) {
  if (id == 0) return undo;
  return UndoStep([id, undo = std::move(undo)]() mutable {
    std::move(undo).run();
    erase(id);
  });
}

UndoStep track(Change change, UndoStep undo) {
  const auto id = record(std::move(change));
  return tracked(id, std::move(undo));
}

std::vector<Change> recover(const std::filesystem::path& path, const host_plan::Exec& exec) {
  // A write that a crash cut short; the journal itself is the old list.
  const auto temp = temp_path(path);
  if (::unlink(temp.c_str()) == 0) {
    logger().info("VPN: removed {}, a journal write cut short by an unclean exit", temp);
  }
  std::vector<Change> left;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return left; // the normal case: nothing was left
  // lstat does not follow links, so a symbolic link fails the regular-file test. Mode 0600 & 077
  // is 0 and passes; 0644 & 077 is 044 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    logger().warn("VPN: ignoring the journal {}: it is not a private file of ours", path.string());
    return left;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::string text;
  // If the open fails the text stays empty, which does not parse, and the journal is discarded
  // below.
  if (fd >= 0) {
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  auto changes = from_text(text);
  if (!changes) {
    logger().warn("VPN: discarding the unreadable journal {}: {}", path.string(), changes.error());
  } else {
    logger().warn("VPN: the engine did not end cleanly last time; undoing {} host change(s) it left",
                  changes->size());
    // Later changes may rest on earlier ones, so the last is undone first. Within a change the
    // entries are already in undo order and run forwards.
    for (auto change = changes->rbegin(); change != changes->rend(); ++change) {
      Change kept;
      for (const auto& entry : *change) {
        logger().info("VPN: undoing what an unclean exit left: {}", describe(entry));
        if (!undo_entry(entry, exec)) kept.push_back(entry);
      }
      // Inserting at the front restores the original order: with A, B, C on file and C and A
      // failing, left goes from [C] to [A, C].
      if (!kept.empty()) left.insert(left.begin(), std::move(kept));
    }
  }
  ::unlink(path.c_str());
  return left;
}

void recover_and_record(const std::filesystem::path& path, const host_plan::Exec& exec) {
  // recover must read the file before open, whose save would remove it. Both calls come before the
  // lock below, since open takes the same non-recursive mutex.
  auto left = recover(path, exec);
  open(path);
  if (left.empty()) return;
  logger().warn("VPN: {} host change(s) an unclean exit left could not be undone; kept in the journal {}",
                left.size(), path.string());
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& change : left) {
    // Leftovers get the lower ids, ahead of changes recorded from here on, so another repair would
    // undo them last.
    const auto id = s.next_id++;
    s.open_changes.emplace(id, std::move(change));
    s.left.insert(id);
  }
  save(s);
}

} // namespace velk_lib::vpn::in_process::journal
