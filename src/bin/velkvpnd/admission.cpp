/*
 * Decides whether the process at the other end of the service socket may control the VPN.
 * `load_admission` reads the configured group and resolves it to a numeric id, `peer_credentials`
 * asks the kernel who connected, and `admitted` compares the two without further look-ups. As the
 * id is fixed at load time, a group created later counts only after the setting is loaded again.
 */
#include "admission.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "util/log.hpp"
#include "util/text.hpp"

namespace velkvpnd {
namespace {

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velkvpnd");
  return *log;
}

// A number is taken as the id without checking that such a group exists. Text starting with "+" is
// looked up as a name instead. A failed look-up and an unknown name both give none.
std::optional<gid_t> resolve_group(const std::string& text) {
  if (auto id = velk_lib::text::parse_int<gid_t>(text); id && !text.starts_with('+')) return *id;
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  if (getgrnam_r(text.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

} // namespace

std::filesystem::path config_path() {
  const char* env = std::getenv("VELKVPND_CONFIG");
  // An empty variable counts as unset.
  return env && *env ? std::filesystem::path(env) : std::filesystem::path(k_default_config_path);
}

AdmissionSetting load_admission(const std::filesystem::path& path) {
  AdmissionSetting setting;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Mode 0644 owned by root passes; 0664 is refused for its group write bit. An ignored or
    // missing file leaves the default group in place.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      logger().warn("velkvpnd: ignoring {}: it must be owned by root and writable by root only",
                    path.string());
    } else if (std::ifstream in(path); in) {
      for (std::string line; std::getline(in, line);) {
        const auto hash = line.find('#');
        // Without a "#", `hash` is npos and substr keeps the whole line. " allowed_group = staff #
        // x" gives the key "allowed_group" and the value "staff".
        const auto content = velk_lib::text::trim(std::string_view(line).substr(0, hash));
        const auto eq = content.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = velk_lib::text::trim(content.substr(0, eq));
        const auto value = velk_lib::text::trim(content.substr(eq + 1));
        // The last non-empty value wins; an empty one changes nothing.
        if (key == "allowed_group" && !value.empty()) setting.group_text = std::string(value);
      }
    }
  }
  setting.group = resolve_group(setting.group_text);
  if (!setting.group) {
    logger().info("velkvpnd: group {} does not exist; only root may control the VPN", setting.group_text);
  }
  return setting;
}

namespace {

// When the buffer is too small, the kernel fails with ERANGE and writes the needed size into
// `bytes`. A peer with 100 groups overflows the first 64 entries, reports 400 bytes, and the retry
// has room for 101. The attempts are bounded at four.
std::expected<std::vector<gid_t>, std::string> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return std::unexpected(std::string(std::strerror(errno)));
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return std::unexpected(std::string("too many supplementary groups"));
}

} // namespace

PeerCredentials credentials_from(uid_t uid, gid_t gid, pid_t pid,
                                 const std::expected<std::vector<gid_t>, std::string>& groups) {
  PeerCredentials peer{uid, gid, pid, {}, groups.has_value()};
  if (groups) {
    peer.groups = *groups;
  } else {
    logger().warn("velkvpnd: supplementary groups of uid {} (pid {}) unreadable: {}", uid, pid,
                  groups.error());
  }
  return peer;
}

// For a connected Unix socket, the kernel reports the credentials recorded when the connection was
// made, so later changes in the peer do not show.
std::expected<PeerCredentials, std::string> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(std::strerror(errno));
  return credentials_from(cred.uid, cred.gid, cred.pid, peer_groups(fd));
}

// Root is checked first, so it gets in even when the configured group does not exist. The primary
// group is compared separately from the supplementary list, and therefore still admits when that
// list could not be read.
bool admitted(const PeerCredentials& peer, const AdmissionSetting& setting) {
  if (peer.uid == 0) return true;
  if (!setting.group) return false;
  if (peer.gid == *setting.group) return true;
  return peer.groups_known &&
         std::find(peer.groups.begin(), peer.groups.end(), *setting.group) != peer.groups.end();
}

} // namespace velkvpnd
