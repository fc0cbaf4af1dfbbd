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
// is refused before anything is made (see refused_directive() in
// openvpn_check.hpp), and the profile as written, with our credentials line,
// passes the same check. The check reads the profile exactly as openvpn reads
// it; a line openvpn could not read is refused too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/net_addr.hpp"
#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/supervision/supervisor.hpp"
#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn_check.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process::openvpn {

inline constexpr std::string_view k_folder_prefix = "velkvpn-ovpn-";
inline constexpr std::size_t k_last_lines = 15;
// The port of a remote that names none (or none that is a port number).
inline constexpr std::uint16_t k_default_port = 1194;

struct Prepared {
  supervisor::Command command;
  UndoList undo; // one step: remove the private folder
};

// "10.1.2.3/8" -> ("10.1.2.3", "255.0.0.0"); none for anything else.
std::optional<std::pair<std::string, std::string>> v4_addr_mask(std::string_view cidr);

// The profile with the credentials line and the split lines; logs the split
// warnings and the split line.
std::string rewrite_profile(std::string_view profile, const std::filesystem::path& auth_file,
                            const SplitRoutes& routes);

// The program to run (first hit): $VELKVPN_OPENVPN_BIN, "openvpn" beside the
// running executable, /usr/sbin, /usr/bin, /sbin, else the bare name.
std::string resolve_binary();

// The remotes openvpn tries for this profile, for the kill switch: read as
// openvpn reads the file prepare() writes, each looked up (blocking) with its
// port; a port openvpn would look up as a service name is looked up as 1194
// (the address does not depend on it). A look-up error gives no address.
std::vector<net::IpAddress> server_addresses(const OpenVpnConfig& config);

// Blocking file-system work; run from the connect task.
std::expected<Prepared, std::string> prepare(const OpenVpnConfig& config, const SplitRoutes& routes);

// A line of openvpn's output without the time stamp openvpn puts first
// ("2027-01-04 03:00:00 "); a line without one as it is.
std::string_view log_message(std::string_view line);

// Reads openvpn's output: readiness and the failure texts. Readiness
// ("Initialization Sequence Completed") and the device ("TUN/TAP device tun0
// opened") count only as whole messages of openvpn's own; text a server
// pushes never starts a message. The failure texts are found anywhere in a
// line (AUTH_FAILED comes from the server).
class Judge final : public supervisor::ProgramJudge {
public:
  bool on_line(std::string_view line) override;
  std::string exit_text(std::string_view status) const override;
  // The host routes to the server openvpn added ("net_route_v4_add:
  // 10.77.2.2/32 via 10.77.1.1 ..." for the address of "... link remote:
  // [AF_INET]10.77.2.2:1194"); a killed openvpn leaves them behind.
  std::vector<supervisor::ServerRoute> server_routes() const override { return server_routes_; }

private:
  std::deque<std::string> last_lines_;
  std::vector<std::string> remotes_;
  std::vector<supervisor::ServerRoute> server_routes_;
  bool route_just_added_ = false; // the last add line recorded a route
};

// Removes the routes to the server that openvpn added and did not remove
// itself (it was killed): `ip -4 route del DEST via GATEWAY` for each, once
// the program is gone. A route already gone is no error.
void remove_left_routes(const std::vector<supervisor::ServerRoute>& routes);

// The supervisor task. The ready channel gets success, an error text, or is
// closed without a value when a stop came first.
boost::asio::awaitable<void> run(supervisor::Command command, StopReceiver stop,
                                 supervisor::ReadySender ready);

// The line reader the supervisor uses for each output pipe.
using supervisor::spawn_reader;

} // namespace velk_lib::vpn::in_process::openvpn
