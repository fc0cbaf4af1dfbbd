#include "vpn/in_process/dns.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/log.hpp"
#include "vpn/in_process/journal.hpp"

namespace velk_lib::vpn::in_process::dns {

namespace {

auto& logger() {
  static auto log = velk_lib::log::get("velk_lib::vpn::in_process::dns");
  return *log;
}

std::string errno_text(int error) { return std::strerror(error); }

struct ReadResult {
  enum class Kind { content, missing, unreadable } kind = Kind::content;
  std::string bytes;
  int error = 0;
};

ReadResult read_bytes(const std::filesystem::path& file) {
  ReadResult result;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    result.kind = errno == ENOENT ? ReadResult::Kind::missing : ReadResult::Kind::unreadable;
    return result;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      result.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.error = errno;
      result.kind = ReadResult::Kind::unreadable;
      break;
    }
  }
  ::close(fd);
  return result;
}

// Creates or truncates the file (through a symbolic link) and writes all of
// bytes. 0 on success, else the errno of the failure.
int write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      error = EIO;
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Removes the file the override created; a symbolic link that pointed
// nowhere before keeps pointing there.
void remove_created(const std::filesystem::path& file) {
  std::error_code ec;
  const auto target = std::filesystem::canonical(file, ec);
  if (ec) return;
  std::filesystem::remove(target, ec);
}

} // namespace

std::string resolver_text(const std::vector<net::IpAddress>& servers) {
  std::string text;
  for (const auto& server : servers) text += fmt::format("nameserver {}\n", net::to_string(server));
  return text;
}

std::optional<UndoStep> install(const std::vector<net::IpAddress>& servers) {
  return install_at(k_resolver_file, servers);
}

std::optional<UndoStep> install_at(const std::filesystem::path& file, const std::vector<net::IpAddress>& servers) {
  if (servers.empty()) return std::nullopt;

  auto previous = read_bytes(file);
  if (previous.kind == ReadResult::Kind::unreadable) {
    logger().warn("VPN: cannot read {}: {} — DNS not overridden", file.string(), errno_text(previous.error));
    return std::nullopt;
  }
  const bool existed = previous.kind == ReadResult::Kind::content;

  // Recorded before the write: putting the old bytes back is harmless even
  // if a crash comes before the write does.
  const auto id = journal::record({journal::resolver(file.string(), existed, previous.bytes)});
  if (const int error = write_bytes(file, resolver_text(servers)); error != 0) {
    logger().warn("VPN: cannot write {}: {}", file.string(), errno_text(error));
    // The file may have been truncated before the write failed: put back
    // what was there (or remove what was created).
    restore(file, existed, previous.bytes);
    journal::erase(id);
    return std::nullopt;
  }
  logger().info("VPN: Linux DNS overridden via {}", file.string());

  return journal::tracked(id, UndoStep([file, existed, bytes = std::move(previous.bytes)] {
                            restore(file, existed, bytes);
                            logger().info("VPN: Linux DNS restored");
                          }));
}

void restore(const std::filesystem::path& file, bool existed, const std::string& bytes) {
  if (existed) {
    (void)write_bytes(file, bytes);
  } else {
    remove_created(file);
  }
}

} // namespace velk_lib::vpn::in_process::dns
