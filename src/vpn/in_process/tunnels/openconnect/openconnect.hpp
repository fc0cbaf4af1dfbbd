// The OpenConnect tunnel: the external `openconnect` program (AnyConnect
// protocol) with a vpnc-script, run under a supervisor task.
//
// prepare() checks the gateway, finds the program, makes a private folder
// "velkvpn-occ-<pid>-<seq>" (mode 0700), settles the gateway's certificate
// pin, builds the command line and the split environment for the
// vpnc-script, and stages a copy of the script in the folder. run() hands the
// password to the program on standard input and supervises it like the
// OpenVPN supervisor does.
//
// Certificate pins: only a pin that the machine's administrator trusts is
// ever passed to the program. trusted_gateway_pins come from the service's
// root-owned configuration file (default /etc/velkvpnd.conf, or the path in
// VELKVPND_CONFIG), one line per pin:
//   trusted_gateway_pin=vpn.example.com pin-sha256:AbCd...=
// A gateway without a trusted pin is checked against the system's trust
// store by the program itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/net_addr.hpp"
#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/supervision/supervisor.hpp"
#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process::openconnect {

inline constexpr std::string_view k_folder_prefix = "velkvpn-occ-";
inline constexpr std::chrono::seconds k_probe_limit{20};
inline constexpr std::string_view k_default_config_path = "/etc/velkvpnd.conf";
// The gateway's port when the configuration gives none (or none that is a
// port number).
inline constexpr std::uint16_t k_default_port = 443;

struct Prepared {
  supervisor::Command command;
  UndoList undo;        // one step: remove the private folder
  std::string password; // for the program's standard input
};

// The error text for a gateway host or port that must not reach the
// program's command line, or none.
std::optional<std::string> refused_gateway(std::string_view server, std::string_view port);

// The gateway's addresses for the kill switch: server looked up (blocking)
// with its port. A look-up error gives no address.
std::vector<net::IpAddress> server_addresses(const OpenConnectConfig& config);

// The configuration file in force (VELKVPND_CONFIG or the default).
std::filesystem::path config_path();
// The pins trusted for host in that file (host names compared without
// regard to ASCII case). A file not owned by root or writable by group or
// others is ignored with a warning; a missing file means no pins.
std::vector<std::string> trusted_gateway_pins(const std::filesystem::path& config, std::string_view host);

std::string resolve_binary();
std::expected<std::filesystem::path, std::string> make_temp_dir();
std::expected<std::filesystem::path, std::string> resolve_vpnc_script();
void apply_split_env(supervisor::Command& command, const SplitRoutes& routes);
void set_split_group(supervisor::Command& command, std::string_view prefix,
                     const std::vector<std::string>& cidrs, bool is_v6);

// The --script argument: the split variables of the command's environment
// as assignments, then the staged script ("CISCO_SPLIT_INC='0' exec '/tmp/…/vpnc-script'").
std::string script_command(const supervisor::Command& command, const std::filesystem::path& script);
std::string shell_quote(std::string_view text);

// A line that begins with one of openconnect's tunnel-up messages
// ("Configured as ...", "ESP session established ...").
bool is_ready_line(std::string_view line);
std::optional<std::string> error_reason(std::string_view line);

// The pin in the probe's captured output, or none.
std::optional<std::string> pin_from_probe_output(std::string_view out, std::string_view err);

// Runs the program against the gateway with a pin no certificate has, and
// reads the gateway's real pin from what it prints. Ends at the earlier of
// 20 seconds and the deadline.
boost::asio::awaitable<std::expected<std::string, std::string>> probe_servercert(
    std::string program, std::string gateway, std::chrono::steady_clock::time_point deadline);

// trusted_pins: what trusted_gateway_pins holds for config.server.
boost::asio::awaitable<std::expected<Prepared, std::string>> prepare(
    OpenConnectConfig config, SplitRoutes routes, std::chrono::steady_clock::time_point deadline,
    std::vector<std::string> trusted_pins);

// Reads openconnect's output: readiness and the failure texts.
class Judge final : public supervisor::ProgramJudge {
public:
  bool on_line(std::string_view line) override;
  std::string exit_text(std::string_view status) const override;
};

boost::asio::awaitable<void> run(supervisor::Command command, std::string password, StopReceiver stop,
                                 supervisor::ReadySender ready);

using supervisor::spawn_reader;

} // namespace velk_lib::vpn::in_process::openconnect
