// The page's VPN commands: the three preferences (kill switch, split policy,
// connect time-out) and the status, connect and disconnect, and the public
// address. Log target "velk_lib::vpn::commands".
//
// Every body reaches the engine front through the one shared holder the
// program registered at start, and the store through secure_store; every
// store change is one locked read-change-write (update_store), so commands
// that overlap keep each other's members. A set command applies its value to
// the engine front first and stores it only once the front took it; the get
// commands and the preference readers answer from the store alone.
//
// What the store holds is decided by pure functions of the store object
// (the *_from readers, disconnect_notice); the coroutines around them only
// call the front, the backend and the store. A request's `vpnType` picks the
// configuration's source through the table of kinds (vpn/kinds.hpp): an
// OpenVPN profile template, the account data for OpenConnect (nothing
// downloaded), or the Shadowsocks or WireGuard configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/handler/command_handler.hpp"
#include "vpn/kinds.hpp"
#include "vpn/types.hpp"
#include "vpn/vpn_backend.hpp"

namespace velk_lib::vpn::commands {

template <class T>
using Task = boost::asio::awaitable<T>;

// ---- stored preferences ----------------------------------------------------

// Below 10 gives 10, above 300 gives 300.
std::uint64_t clamp_connect_secs(std::uint64_t secs);
// "connect_timeout_secs" when it is a whole JSON number of at least 0,
// clamped; else 60.
std::uint64_t connect_timeout_from(const nlohmann::json& store);
// True only for the JSON boolean true under "kill_switch_enabled".
bool kill_switch_from(const nlohmann::json& store);
// "split_policy" when the policy reader takes it, else the default policy.
SplitPolicy split_policy_from(const nlohmann::json& store);

// The readers of the stored preferences. Never fail.
bool kill_switch_pref();
SplitPolicy split_policy_pref();

// ---- the disconnect notice -------------------------------------------------

struct DisconnectNotice {
  std::string username;
  std::string password;
  std::int64_t vpn_server_id = 0;
  std::int64_t ip_id = 0;
  std::int64_t vpn_type = vpn_type_of(k_default_kind);
  bool operator==(const DisconnectNotice&) const = default;
};
// The notice for the connection the store names last, or none when the
// credentials or the last server and address ids are missing. (Type 2 is
// returned too: the caller logs that it has no notice.)
std::optional<DisconnectNotice> disconnect_notice(const nlohmann::json& store);

// ---- the commands ----------------------------------------------------------

struct ConnectRequest {
  std::int64_t vpn_server_id = 0;
  std::int64_t ip_id = 0;
  std::int64_t vpn_type = 0;
};

using Front = std::shared_ptr<VpnBackend>;

Task<Outcome> vpn_set_connect_timeout(Front front, std::uint64_t secs);
Task<Outcome> vpn_get_connect_timeout();
Task<Outcome> vpn_set_split_policy(Front front, SplitPolicy policy);
Task<Outcome> vpn_get_split_policy();
Task<Outcome> vpn_set_kill_switch(Front front, bool enabled);
Task<Outcome> vpn_status(Front front);
Task<Outcome> vpn_connect(Front front, ConnectRequest request);
// Starts the notice as a detached task on the caller's executor.
Task<Outcome> vpn_disconnect(Front front);
Task<Outcome> get_public_ip();

// The notice itself: the configuration download of the last connection
// with connection_type 0; its outcome is discarded. Not for type 2.
Task<void> notify_disconnect(std::string base_url, DisconnectNotice notice);

// Puts the nine bodies (these commands and get_public_ip) into the table.
void add_bodies(CommandBodies& bodies);

} // namespace velk_lib::vpn::commands
