// Pidfiles of the external tunnel programs (OpenVPN, OpenConnect). While a
// program runs under its supervisor, its process id is kept in a pidfile so
// that the service can find and end a program left behind by an unclean exit
// at its next start.
//
// The pidfile lives beside the service socket (/var/run/velkvpn-openvpn.pid by
// default) unless an environment variable names another path; the path is
// computed afresh at every call. Content: the decimal digits of the process
// id, nothing else. Files are opened with O_NOFOLLOW | O_CLOEXEC and mode
// 0644, so a symbolic link planted at the path is never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velk_lib::vpn::in_process::orphan {

// One external tunnel program.
struct OrphanSpec {
  std::string_view log_tag;      // "ovpn": log lines read "VPN(ovpn): ..."
  std::string_view pidfile_env;  // environment variable that overrides the pidfile path
  std::string_view pidfile_name; // file name beside the service socket
  std::string_view process_name; // the program's process name
  std::string_view marker;       // name prefix of the program's private folder, found in its command line
};

inline constexpr OrphanSpec k_openvpn{"ovpn", "VELKVPN_OPENVPN_PIDFILE", "velkvpn-openvpn.pid", "openvpn",
                                      "velkvpn-ovpn-"};
inline constexpr OrphanSpec k_openconnect{"occ", "VELKVPN_OPENCONNECT_PIDFILE", "velkvpn-openconnect.pid",
                                          "openconnect", "velkvpn-occ-"};

// The variable's value when set (valid UTF-8, used unchanged even when empty);
// else the socket's folder joined with the pidfile name (a bare socket file
// name gives a bare pidfile name); else, for an empty or root socket path, the
// temporary folder ($TMPDIR or /tmp) joined with the name.
std::filesystem::path pidfile_path(const OrphanSpec& spec);

// A file of the engine's beside the service socket, with the same fallback
// as the pidfiles for an empty or root socket path.
std::filesystem::path beside_socket(std::string_view name);

// Creates or truncates the pidfile and writes the id. Failures are logged.
void write_pidfile(const OrphanSpec& spec, std::uint32_t pid);

// Removes the pidfile; nothing at the path is no error and logs nothing.
void remove_pidfile(const OrphanSpec& spec);

} // namespace velk_lib::vpn::in_process::orphan
