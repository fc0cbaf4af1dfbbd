// The OpenVPN tunnel: the external `openvpn` program, run under a supervisor
// task.
//
// prepare() checks the profile, finds the program, makes a private folder
// "velkvpn-ovpn-<pid>-<seq>" (mode 0700) in the temporary directory, writes
// the rewritten profile ("client.ovpn": credentials line, split routes) and
// the credentials file ("auth.txt", mode 0600) into it, and builds the
// command line. run() is the supervisor: it starts the program, keeps its
// pidfile, logs its output, reports when "Initialization Sequence Completed"
// shows the tunnel is up (or what went wrong) and stops the program on
// request.
//
// The profile comes from outside and openvpn runs as root, so a profile may
// hold only the directives of a client profile that run no program, load no
// code, write no file, read no file of this computer and hand control to no
// one; a directive that takes a file is admitted only inline. Anything else
// is refused before anything is made (see refused_directive()), and the
// profile as written, with our credentials line, passes the same check. The
// check reads the profile exactly as openvpn reads it; a line openvpn could
// not read is refused too.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/supervision/supervisor.hpp"
#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process::openvpn {

inline constexpr std::string_view k_folder_prefix = "velkvpn-ovpn-";
inline constexpr std::size_t k_last_lines = 15;

struct Prepared {
  supervisor::Command command;
  UndoList undo; // one step: remove the private folder
};

// The error text for a profile that must not be run, or none. Names the
// first directive that is not admitted, or the unreadable line, e.g.
//   OpenVPN profile refused: directive "up" is not allowed (it is not one of the client settings this app
//   accepts) OpenVPN profile refused: directive "ca" is not allowed with a file name (it reads a file of this
//   computer; ...) OpenVPN profile refused: line 3 has no closing quotation mark
// The profile's own "auth-user-pass" may only be the bare line that
// rewrite_profile() replaces.
std::optional<std::string> refused_directive(std::string_view profile);

// "10.1.2.3/8" -> ("10.1.2.3", "255.0.0.0"); none for anything else.
std::optional<std::pair<std::string, std::string>> v4_addr_mask(std::string_view cidr);

// The profile with the credentials line and the split lines; logs the split
// warnings and the split line.
std::string rewrite_profile(std::string_view profile, const std::filesystem::path& auth_file,
                            const SplitRoutes& routes);

// The program to run (first hit): $VELKVPN_OPENVPN_BIN, "openvpn" beside the
// running executable, /usr/sbin, /usr/bin, /sbin, else the bare name.
std::string resolve_binary();

// Blocking file-system work; run from the connect task.
std::expected<Prepared, std::string> prepare(const OpenVpnConfig& config, const SplitRoutes& routes);

// Reads openvpn's output: readiness and the failure texts.
class Judge final : public supervisor::ProgramJudge {
public:
  bool on_line(std::string_view line) override;
  std::string exit_text(std::string_view status) const override;

private:
  std::deque<std::string> last_lines_;
};

// The supervisor task. The ready channel gets success, an error text, or is
// closed without a value when a stop came first.
boost::asio::awaitable<void> run(supervisor::Command command, StopReceiver stop,
                                 supervisor::ReadySender ready);

// The line reader the supervisor uses for each output pipe.
using supervisor::spawn_reader;

} // namespace velk_lib::vpn::in_process::openvpn
