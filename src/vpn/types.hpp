// The VPN records both programs share: tunnel configurations (VpnConfig and
// its payloads), connection status (VpnState, VpnStatus) and the
// split-tunnelling policy (SplitAction, SplitRule, SplitApp, SplitPolicy).
//
// The records are plain values. Their behaviour is their JSON form and a
// one-line debug form for log lines:
//  - to_json_text / write_json: compact JSON text, members in declared order,
//    absent optionals written as null. write_json appends to a larger
//    message's text; to_ordered_json gives the same shape as an
//    insertion-ordered value for callers that build messages with nlohmann.
//  - to_json_value: an in-memory nlohmann::json (object keys sorted), as the
//    store keeps a split policy.
//  - from_json_text<T> / from_json_value<T>: strict readers. Duplicate keys in
//    a text are an error (parse_json_text), unknown keys are skipped, types
//    and ranges are checked; the first fault is returned as an English text.
//  - debug_string (and fmt formatting): "VpnStatus { state: Connected, ... }".
//    Private keys, preshared keys, passwords and OpenVPN profile texts are
//    never shown; they appear as <redacted>.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/net_addr.hpp"

namespace velk_lib::vpn {

// ---- tunnel configurations -------------------------------------------------

struct WgPeer {
  std::string public_key;                            // Base64, decoded by the engine
  std::optional<std::string> preshared_key;          // Base64
  net::SocketAddress endpoint;                       // always an address, never a host name
  std::vector<std::string> allowed_ips;              // CIDR texts, not validated here
  std::optional<std::uint16_t> persistent_keepalive; // seconds; none: no keep-alive
};

struct WgConfig {
  std::string private_key;            // Base64, decoded by the engine
  std::vector<std::string> addresses; // CIDR texts, not validated here
  std::vector<net::IpAddress> dns;    // required when reading (may be empty)
  std::optional<std::uint16_t> mtu;   // none: the engine's default
  WgPeer peer;
};

struct SsConfig {
  std::string server; // host name or IP address
  std::uint16_t server_port = 0;
  std::string method; // cipher name, not validated here
  std::string password;
  std::vector<net::IpAddress> dns; // defaults to empty when reading
};

struct OpenVpnConfig {
  std::string config; // the complete client profile, server filled in
  std::string username;
  std::string password;
};

struct OpenConnectConfig {
  std::string server; // gateway host name or address
  std::string port;   // kept as text; the engine parses it
  std::string username;
  std::string password;
};

// One alternative per tunnel kind, in the order of the table of kinds
// (vpn/kinds.hpp), which also holds the names of the kinds.
using VpnConfig = std::variant<WgConfig, SsConfig, OpenVpnConfig, OpenConnectConfig>;

// ---- connection status -----------------------------------------------------

enum class VpnState : std::uint8_t { Disconnected, Connecting, Connected, Disconnecting, Error };

struct VpnStatus {
  VpnState state = VpnState::Disconnected;
  std::uint64_t bytes_rx = 0;
  std::uint64_t bytes_tx = 0;
  std::optional<std::uint64_t> connected_since_ms; // Unix epoch, UTC
  std::optional<std::string> error;
  bool kill_switch = false;
};

// ---- split tunnelling ------------------------------------------------------

enum class SplitAction : std::uint8_t { Tunnel, Bypass };

struct SplitRule {
  std::string value; // IP address, CIDR block or host name; sorted out by the engine
  SplitAction action = SplitAction::Tunnel;
};

struct SplitApp {
  std::string id; // executable path
  SplitAction action = SplitAction::Tunnel;
  // The local user whose processes the entry may move. Not part of the JSON
  // form, so no request can name it: the service sets it from the peer
  // credentials of the client that set the policy. None: the user that runs
  // the engine.
  std::optional<std::uint32_t> owner;
};

struct SplitPolicy {
  SplitAction default_action = SplitAction::Tunnel;
  std::vector<SplitRule> nets;
  std::vector<SplitApp> apps;
};

// All traffic through the tunnel: default action Tunnel, no rules, no apps.
SplitPolicy default_split_policy();

// ---- enumeration names -----------------------------------------------------

std::string_view json_name(VpnState state);             // "disconnected", ...
std::string_view json_name(SplitAction action);         // "tunnel", "bypass"
std::string_view debug_name(VpnState state);            // "Disconnected", ...
std::string_view debug_name(SplitAction action);        // "Tunnel", "Bypass"
std::string_view variant_name(const VpnConfig& config); // the kind's wire name: "Wireguard", ...

// ---- writing ---------------------------------------------------------------
// Writing never fails. Texts are copied as UTF-8 with JSON's escapes; a byte
// sequence that is not UTF-8 (never produced by our readers or parsers) is
// written as U+FFFD so the output is always valid JSON.

#define VELK_VPN_RECORD_WRITERS(T)                        \
  nlohmann::ordered_json to_ordered_json(const T& value); \
  void write_json(std::string& out, const T& value);      \
  std::string to_json_text(const T& value);               \
  nlohmann::json to_json_value(const T& value);           \
  std::string debug_string(const T& value);

VELK_VPN_RECORD_WRITERS(WgPeer)
VELK_VPN_RECORD_WRITERS(WgConfig)
VELK_VPN_RECORD_WRITERS(SsConfig)
VELK_VPN_RECORD_WRITERS(OpenVpnConfig)
VELK_VPN_RECORD_WRITERS(OpenConnectConfig)
VELK_VPN_RECORD_WRITERS(VpnConfig)
VELK_VPN_RECORD_WRITERS(VpnState)
VELK_VPN_RECORD_WRITERS(VpnStatus)
VELK_VPN_RECORD_WRITERS(SplitAction)
VELK_VPN_RECORD_WRITERS(SplitRule)
VELK_VPN_RECORD_WRITERS(SplitApp)
VELK_VPN_RECORD_WRITERS(SplitPolicy)

#undef VELK_VPN_RECORD_WRITERS

// ---- reading ---------------------------------------------------------------

// Parses one JSON text strictly: a key that occurs twice in one object is an
// error, only white space may follow the value, and arrays and objects nest
// at most k_max_json_depth deep (checked before anything is built). Use it
// for any message that embeds these records, then read the members with
// from_json_value.
inline constexpr std::size_t k_max_json_depth = 32;
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// Reads a record from a JSON value. Specialised for every record above.
template <class T>
std::expected<T, std::string> from_json_value(const nlohmann::json& value);

template <>
std::expected<WgPeer, std::string> from_json_value<WgPeer>(const nlohmann::json&);
template <>
std::expected<WgConfig, std::string> from_json_value<WgConfig>(const nlohmann::json&);
template <>
std::expected<SsConfig, std::string> from_json_value<SsConfig>(const nlohmann::json&);
template <>
std::expected<OpenVpnConfig, std::string> from_json_value<OpenVpnConfig>(const nlohmann::json&);
template <>
std::expected<OpenConnectConfig, std::string> from_json_value<OpenConnectConfig>(const nlohmann::json&);
template <>
std::expected<VpnConfig, std::string> from_json_value<VpnConfig>(const nlohmann::json&);
template <>
std::expected<VpnState, std::string> from_json_value<VpnState>(const nlohmann::json&);
template <>
std::expected<VpnStatus, std::string> from_json_value<VpnStatus>(const nlohmann::json&);
template <>
std::expected<SplitAction, std::string> from_json_value<SplitAction>(const nlohmann::json&);
template <>
std::expected<SplitRule, std::string> from_json_value<SplitRule>(const nlohmann::json&);
template <>
std::expected<SplitApp, std::string> from_json_value<SplitApp>(const nlohmann::json&);
template <>
std::expected<SplitPolicy, std::string> from_json_value<SplitPolicy>(const nlohmann::json&);

// Reads a record from a whole JSON text (parse_json_text, then from_json_value).
template <class T>
std::expected<T, std::string> from_json_text(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  return from_json_value<T>(*parsed);
}

} // namespace velk_lib::vpn

// fmt / spdlog: `log->info("VPN: {}", status)` prints the debug form.
#define VELK_VPN_RECORD_FORMATTER(T)                                                            \
  template <>                                                                                   \
  struct fmt::formatter<velk_lib::vpn::T> : fmt::formatter<std::string_view> {                  \
    auto format(const velk_lib::vpn::T& value, fmt::format_context& ctx) const {                \
      return fmt::formatter<std::string_view>::format(velk_lib::vpn::debug_string(value), ctx); \
    }                                                                                           \
  };

VELK_VPN_RECORD_FORMATTER(WgPeer)
VELK_VPN_RECORD_FORMATTER(WgConfig)
VELK_VPN_RECORD_FORMATTER(SsConfig)
VELK_VPN_RECORD_FORMATTER(OpenVpnConfig)
VELK_VPN_RECORD_FORMATTER(OpenConnectConfig)
VELK_VPN_RECORD_FORMATTER(VpnConfig)
VELK_VPN_RECORD_FORMATTER(VpnState)
VELK_VPN_RECORD_FORMATTER(VpnStatus)
VELK_VPN_RECORD_FORMATTER(SplitAction)
VELK_VPN_RECORD_FORMATTER(SplitRule)
VELK_VPN_RECORD_FORMATTER(SplitApp)
VELK_VPN_RECORD_FORMATTER(SplitPolicy)

#undef VELK_VPN_RECORD_FORMATTER
