/*
 * Swaps the resolver file's content for nameserver lines and keeps what is needed to put the old
 * content back. install_at reads the file, plan turns the result into a change without touching
 * the host, and host_plan::apply_change carries it out. The read has to come first, because the
 * change itself carries the old bytes.
 */
#include "vpn/in_process/host/dns.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/log.hpp"

namespace velk_lib::vpn::in_process::dns {

namespace {

auto& logger() {
  static auto log = velk_lib::log::get("velk_lib::vpn::in_process::dns");
  return *log;
}

Previous read_previous(const std::filesystem::path& file) {
  Previous result;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT is taken as "no file". Any other error, such as EACCES, means that there may be
    // content which could not be put back later.
    result.kind = errno == ENOENT ? Previous::Kind::missing : Previous::Kind::unreadable;
    result.error = std::strerror(errno);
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
      // A read that breaks off half-way spoils the whole result, since restoring only the first
      // part would cut the file short. EINTR just repeats the read.
      result.kind = Previous::Kind::unreadable;
      result.error = std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return result;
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

std::expected<host_plan::Change, host_plan::Note> plan(const std::string& file,
                                                       const std::vector<net::IpAddress>& servers,
                                                       const Previous& previous) {
  using host_plan::Note;
  if (servers.empty()) return std::unexpected(Note{});
  if (previous.kind == Previous::Kind::unreadable) {
    return std::unexpected(Note{Note::Level::warn, fmt::format("VPN: cannot read {}: {} — DNS not overridden",
                                                               file, previous.error)});
  }
  host_plan::Change change;
  change.when = host_plan::Change::Undo::always;
  // Whether the file existed is passed apart from its bytes: an empty file and a missing one both
  // have none, but the first has to come back and the second has to go.
  change.write = host_plan::FileWrite{file, resolver_text(servers), previous.kind == Previous::Kind::content,
                                      previous.bytes};
  change.applied = Note{Note::Level::info, fmt::format("VPN: Linux DNS overridden via {}", file)};
  change.undone = Note{Note::Level::info, "VPN: Linux DNS restored"};
  return change;
}

std::optional<UndoStep> install_at(const std::filesystem::path& file,
                                   const std::vector<net::IpAddress>& servers) {
  // Tested before plan does the same, so that an empty list does not even read the file.
  if (servers.empty()) return std::nullopt;
  auto change = plan(file.string(), servers, read_previous(file));
  if (!change) {
    if (!change.error().text.empty()) logger().warn("{}", change.error().text);
    return std::nullopt;
  }
  return host_plan::apply_change(*change, host_plan::Runner{&logger()});
}

} // namespace velk_lib::vpn::in_process::dns
