/*
 * Cleans up after an earlier run that ended without doing so itself: a helper process still alive,
 * and private folders left in the temporary directory. For a process, the pidfile named by the
 * spec gives a candidate pid, which must pass a range check and then a look at its live command
 * line before any signal is sent. Folders are found by name prefix, independently of the pidfiles.
 * Everything runs synchronously, reports only through the log and keeps no state between calls
 * beyond the shared logger.
 */
#include "vpn/in_process/supervision/orphan.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velk_lib::vpn::in_process::orphan {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::orphan");
  return *log;
}

// Together these bound the wait after SIGTERM: 50 checks 100 ms apart, so about 5 s of blocking at
// most.
constexpr int k_grace_checks = 50;
constexpr std::chrono::milliseconds k_grace_step{100};

std::uint32_t system_pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint32_t max = 0;
  if (in >> max && max > 0) return max;
  return 4194304; // the kernel's upper bound for pid_max
}

// O_NOFOLLOW makes the open fail when the path itself is a symbolic link. A failed open or read
// and text that is not UTF-8 all give nullopt, which reap treats as no pidfile.
std::optional<std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) break; // a pidfile is a few digits
  }
  ::close(fd);
  if (!text::is_utf8(text)) return std::nullopt;
  return text;
}

// Pids are reused, so a live pid alone proves nothing. The "=" in "command=" drops the ps header,
// leaving only the command line, which must contain both the process name and the marker.
bool is_ours(const OrphanSpec& spec, pid_t pid) {
  auto ps = process::run({"ps", "-p", std::to_string(pid), "-o", "command="});
  if (!ps || !ps->success()) return false;
  const std::string command = text::utf8_lossy(ps->out);
  return command.find(spec.process_name) != std::string::npos &&
         command.find(spec.marker) != std::string::npos;
}

} // namespace

std::optional<pid_t> parse_pid(std::string_view text, std::uint32_t pid_max) {
  const auto trimmed = text::trim(text);
  auto value = text::parse_int<std::uint32_t>(trimmed);
  if (!value || trimmed.starts_with('-')) return std::nullopt;
  // 0 and 1 are refused because kill(0, ...) would signal our own process group and 1 is init.
  if (*value < 2 || *value > pid_max) return std::nullopt;
  return static_cast<pid_t>(*value);
}

void reap(const OrphanSpec& spec) {
  auto& log = logger();
  const fs::path path = pidfile_path(spec);
  const auto text = read_text(path);
  if (!text) return;
  const auto pid = parse_pid(*text, system_pid_max());
  if (!pid) {
    log.warn("VPN({}): discarding malformed pidfile \"{}\"", spec.log_tag, path.string());
    ::unlink(path.c_str());
    return;
  }
  if (!is_ours(spec, *pid)) {
    log.info("VPN({}): stale pidfile \"{}\" (pid {} is not a live {} of ours)", spec.log_tag, path.string(),
             *pid, spec.process_name);
  } else {
    log.warn("VPN({}): orphaned {} pid {} survived a previous unclean exit — terminating", spec.log_tag,
             spec.process_name, *pid);
    ::kill(*pid, SIGTERM);
    bool exited = false;
    for (int i = 0; i < k_grace_checks && !exited; ++i) {
      std::this_thread::sleep_for(k_grace_step);
      // Signal 0 delivers nothing and only tests whether the pid can still be signalled.
      exited = ::kill(*pid, 0) != 0;
    }
    if (exited) {
      log.info("VPN({}): orphan {} exited after SIGTERM", spec.log_tag, *pid);
    } else {
      log.warn("VPN({}): orphan {} ignored SIGTERM within grace — sending SIGKILL", spec.log_tag, *pid);
      ::kill(*pid, SIGKILL);
    }
  }
  ::unlink(path.c_str());
}

void remove_private_folders(const fs::path& temp_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(k_openvpn.marker) && !name.starts_with(k_openconnect.marker)) continue;
    struct stat st {};
    // Only real folders of our own (root's): never follow a link someone
    // else planted.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A separate error code, so that a failed removal is logged and the scan goes on; an error in
    // ec ends the loop.
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    if (rm_ec) {
      logger().warn("VPN: could not remove left private folder \"{}\": {}", it->path().string(),
                    rm_ec.message());
    } else {
      logger().info("VPN: removed private folder \"{}\" left by an earlier run", it->path().string());
    }
  }
}

void remove_private_folders() { remove_private_folders(fs::temp_directory_path()); }

} // namespace velk_lib::vpn::in_process::orphan
