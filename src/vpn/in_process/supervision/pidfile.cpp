/*
 * Works out where a tunnel program's pidfile lives, and writes or removes it there. The write and
 * the removal both ask pidfile_path again, so they meet at the same file as long as the
 * environment and the service endpoint do not change in between. Failures go to the log and
 * nothing is returned, so a caller cannot tell a failed write from a good one.
 */
#include "vpn/in_process/supervision/pidfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/ipc.hpp"

namespace velk_lib::vpn::in_process::orphan {

namespace {

auto& logger() {
  static auto log = velk_lib::log::get("velk_lib::vpn::in_process::orphan");
  return *log;
}

std::filesystem::path temp_dir() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && *value != '\0') return value;
  return "/tmp";
}

} // namespace

std::filesystem::path beside_socket(std::string_view name) {
  std::string socket = ipc::endpoint();
  // "/var/run/" names the same file as "/var/run": trailing slashes are no component.
  while (socket.size() > 1 && socket.back() == '/') socket.pop_back();
  // The loop above stops at one character, so "///" shrinks to "/" and lands here too.
  if (socket.empty() || socket == "/") return temp_dir() / name;
  return std::filesystem::path(socket).parent_path() / name;
}

std::filesystem::path pidfile_path(const OrphanSpec& spec) {
  const std::string env_name(spec.pidfile_env);
  if (const char* value = std::getenv(env_name.c_str()); value != nullptr && text::is_utf8(value))
    return value;
  return beside_socket(spec.pidfile_name);
}

void write_pidfile(const OrphanSpec& spec, std::uint32_t pid) {
  const auto path = pidfile_path(spec);
  const std::string digits = std::to_string(pid);
  // Without O_TRUNC, writing 42 over an older 31337 would leave 42337, the id of some other
  // process.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    (void)::fchmod(fd, 0644);
    std::size_t done = 0;
    while (done < digits.size() && error == 0) {
      // A short write moves done forward and the loop sends the rest; EINTR leaves error at 0, so
      // the same bytes are tried again.
      const ssize_t n = ::write(fd, digits.data() + done, digits.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        error = EIO;
      } else if (errno != EINTR) {
        error = errno;
      }
    }
    if (::close(fd) != 0 && error == 0) error = errno;
  }
  if (error != 0) {
    logger().warn("VPN({}): could not write pidfile \"{}\": {}", spec.log_tag, path.string(),
                  std::strerror(error));
  }
}

void remove_pidfile(const OrphanSpec& spec) {
  const auto path = pidfile_path(spec);
  struct stat info {};
  // lstat looks at the link itself, so a dangling symbolic link still counts as present and is
  // unlinked.
  if (::lstat(path.c_str(), &info) != 0) return;
  if (::unlink(path.c_str()) != 0) {
    logger().warn("VPN({}): could not remove pidfile \"{}\": {}", spec.log_tag, path.string(),
                  std::strerror(errno));
  }
}

} // namespace velk_lib::vpn::in_process::orphan
