// The reaping of tunnel programs an unclean exit left running.
//
// While an OpenVPN or OpenConnect program runs under its supervisor, its
// process id sits in a pidfile (pidfile.hpp). At every start the
// service reads both pidfiles and terminates a process that is still running
// and is recognisably ours (its command line holds the program's name and the
// marker of our private folders); in every other case it only clears the
// stale pidfile. It also removes private folders such programs left behind,
// which may hold a password file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vpn/in_process/supervision/pidfile.hpp"

namespace velk_lib::vpn::in_process::orphan {

// The process id a pidfile's text holds: white space around it allowed,
// digits with an optional "+", none when malformed or outside 2..pid_max
// (0 and ids that wrap to -1 would signal whole process groups).
std::optional<pid_t> parse_pid(std::string_view text, std::uint32_t pid_max);

// Terminates the program a pidfile names when it is still running and ours,
// then removes the pidfile. Blocks (up to about 5 s); only for start-up.
void reap(const OrphanSpec& spec);

// Removes private folders ("velkvpn-ovpn-…", "velkvpn-occ-…") left in the
// temporary directory by programs of an earlier run.
void remove_private_folders();
void remove_private_folders(const std::filesystem::path& temp_dir);

} // namespace velk_lib::vpn::in_process::orphan

namespace velk_lib::vpn::in_process::openvpn {
inline void reap_orphan() { orphan::reap(orphan::k_openvpn); }
} // namespace velk_lib::vpn::in_process::openvpn

namespace velk_lib::vpn::in_process::openconnect {
inline void reap_orphan() { orphan::reap(orphan::k_openconnect); }
} // namespace velk_lib::vpn::in_process::openconnect
