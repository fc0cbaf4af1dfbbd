// Who may control the VPN through the service socket: root, and the members
// of one configured group.
//
// The setting comes from a root-owned file (default /etc/velkvpnd.conf, or
// the path in VELKVPND_CONFIG), one "key=value" per line, "#" comments:
//
//   allowed_group=velkvpn      # a group name or a numeric group id
//
// A file not owned by root, or writable by group or others, could have been
// written by anybody it would admit: it is ignored with a warning. Without a
// usable file the group is "velkvpn". Membership counts the connecting
// process's primary group and all its supplementary groups.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkvpnd {

inline constexpr const char* k_default_config_path = "/etc/velkvpnd.conf";
inline constexpr const char* k_default_group = "velkvpn";

struct AdmissionSetting {
  std::string group_text = k_default_group; // as configured, for log lines
  std::optional<gid_t> group;               // none: the group does not exist, only root is admitted
};

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups; // supplementary groups
  // False when the kernel would not tell the supplementary groups: only the
  // user and the primary group can admit the peer then.
  bool groups_known = true;
};

// The configuration path in force (VELKVPND_CONFIG or the default).
std::filesystem::path config_path();

// Reads the setting; warnings go to the "velkvpnd" log target.
AdmissionSetting load_admission(const std::filesystem::path& path);

// The credentials of the process at the other end of a Unix stream socket.
// Fails only when the user cannot be read; supplementary groups that cannot
// be read leave groups_known false.
std::expected<PeerCredentials, std::string> peer_credentials(int fd);

// The credentials from what the kernel reported: the user, primary group and
// process, and the supplementary groups or the error of reading them.
PeerCredentials credentials_from(uid_t uid, gid_t gid, pid_t pid,
                                 const std::expected<std::vector<gid_t>, std::string>& groups);

bool admitted(const PeerCredentials& peer, const AdmissionSetting& setting);

} // namespace velkvpnd
