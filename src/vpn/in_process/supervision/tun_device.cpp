/*
 * Works out which TUN device a tunnel program really uses. read_tun_facts collects what the system
 * shows about the process and the named device, and tunnel_device then decides from those facts
 * alone. A name taken from program output is accepted only when the facts confirm it.
 */
#include "vpn/in_process/supervision/tun_device.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velk_lib::vpn::in_process::supervisor {

// Linux interface names have at most 15 characters. With slashes, "." and ".." refused, an
// accepted name stays a single component when joined into a path.
bool plain_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::expected<std::string, std::string> tunnel_device(std::string_view program, std::string_view named,
                                                      const TunFacts& facts) {
  if (named.empty()) return facts.held.empty() ? std::string() : facts.held.front();
  // This check comes first because the later error texts quote the name, while this one leaves it
  // out.
  if (!plain_interface_name(named)) {
    return std::unexpected(
        fmt::format("{} named a tunnel device that is not a plain interface name; not using it", program));
  }
  if (!facts.named_is_tun) {
    return std::unexpected(fmt::format(
        "{} named \"{}\" as its tunnel device, but that is not a TUN device; not using it", program, named));
  }
  if (std::find(facts.held.begin(), facts.held.end(), named) == facts.held.end()) {
    return std::unexpected(
        fmt::format("{} named \"{}\" as its tunnel device, but it did not open that device; not using it",
                    program, named));
  }
  return std::string(named);
}

TunFacts read_tun_facts(const std::filesystem::path& root, pid_t pid, std::string_view named) {
  TunFacts facts;
  const auto proc = root / "proc" / std::to_string(pid);
  std::error_code ec;
  std::vector<std::filesystem::path> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) fds.push_back(entry.path());
  // Shorter names sort first, which puts descriptor numbers in numeric order: "9" before "10",
  // where plain text order would swap them. tunnel_device takes the front entry when no device was
  // named, so this order decides the choice.
  std::sort(fds.begin(), fds.end(), [](const auto& a, const auto& b) {
    return std::make_pair(a.filename().native().size(), a.filename().native()) <
           std::make_pair(b.filename().native().size(), b.filename().native());
  });
  for (const auto& fd : fds) {
    std::error_code link_ec;
    // A descriptor closed since the listing gives an empty path here and is skipped.
    if (std::filesystem::read_symlink(fd, link_ec) != "/dev/net/tun") continue;
    // A TUN descriptor's fdinfo names its device: "iff:\ttun0".
    std::ifstream info(proc / "fdinfo" / fd.filename());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("iff:")) continue;
      // For "iff:\ttun0", substr(4) leaves "\ttun0" and trimming gives "tun0"; a descriptor with
      // no device name adds nothing.
      if (auto device = text::trim(std::string_view(line).substr(4)); !device.empty())
        facts.held.emplace_back(device);
      break;
    }
  }
  if (plain_interface_name(named)) {
    facts.named_is_tun =
        std::filesystem::exists(root / "sys/class/net" / std::string(named) / "tun_flags", ec);
  }
  return facts;
}

} // namespace velk_lib::vpn::in_process::supervisor
