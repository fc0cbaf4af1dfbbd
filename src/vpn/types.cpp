// JSON and debug forms of the VPN records.
//
// Every record is built once as an insertion-ordered value (declared member
// order); the compact text and the sorted in-memory value are both made from
// it, so the two shapes can never disagree. Readers check one object at a
// time: present members are read (and type-checked) in declared order, then
// the first missing required member is reported.
#include "vpn/types.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <vector>

#include "util/text.hpp"

namespace velk_lib::vpn {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// ---- debug helpers ---------------------------------------------------------

// Outside bytes are shown as text: invalid UTF-8 becomes U+FFFD first.
std::string debug_quoted(std::string_view raw) { return text::quoted_literal(text::utf8_lossy(raw)); }

constexpr std::string_view kRedacted = "<redacted>";

template <class T, class Show>
std::string debug_optional(const std::optional<T>& value, Show show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

template <class T, class Show>
std::string debug_list(const std::vector<T>& items, Show show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

std::string debug_text(const std::string& s) { return debug_quoted(s); }
std::string debug_ip(const net::IpAddress& ip) { return net::to_string(ip); }
template <class U>
std::string debug_number(const U& n) {
  return std::to_string(n);
}

// ---- writing helpers -------------------------------------------------------

template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json ip_list_json(const std::vector<net::IpAddress>& ips) {
  ordered_json list = ordered_json::array();
  for (const auto& ip : ips) list.push_back(net::to_string(ip));
  return list;
}

std::string dump(const ordered_json& value) {
  // Replacement keeps writing infallible for texts that are not UTF-8.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- reading helpers -------------------------------------------------------

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? "negative integer " + v.dump() : "integer " + v.dump();
    case json::value_t::number_unsigned:
      return "integer " + v.dump();
    // Also integers beyond 64 bits, which the parser keeps as floating point.
    case json::value_t::number_float:
      return "number " + v.dump();
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return v.type_name();
  }
}

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail("expected a string, found " + found(v));
  return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return fail("expected a boolean, found " + found(v));
  return v.get<bool>();
}

// Only JSON integers qualify: no fractions, exponents or numeric strings.
template <class U>
Result<U> read_unsigned(const json& v) {
  constexpr auto max = std::numeric_limits<U>::max();
  const std::string what = "an unsigned " + std::to_string(sizeof(U) * 8) + "-bit integer";
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return fail("expected " + what + ", found " + found(v));
  }
  if (n > max) return fail("expected " + what + ", found " + v.dump() + " (out of range)");
  return static_cast<U>(n);
}

Result<net::IpAddress> read_ip(const json& v) {
  if (!v.is_string()) return fail("expected an IP address string, found " + found(v));
  const auto& s = v.get_ref<const std::string&>();
  auto ip = net::parse_ip(s);
  if (!ip) return fail("expected an IP address, found " + debug_quoted(s));
  return *ip;
}

Result<net::SocketAddress> read_socket_address(const json& v) {
  if (!v.is_string()) return fail("expected a socket address string, found " + found(v));
  const auto& s = v.get_ref<const std::string&>();
  auto addr = net::parse_socket_address(s);
  if (!addr) {
    return fail(
        "expected a socket address such as \"192.0.2.1:51820\" or "
        "\"[2001:db8::1]:51820\", found " +
        debug_quoted(s));
  }
  return *addr;
}

// A reader of arrays whose every element reads with `read_element`.
template <class T>
auto read_list(Result<T> (*read_element)(const json&)) {
  return [read_element](const json& v) -> Result<std::vector<T>> {
    if (!v.is_array()) return fail("expected an array, found " + found(v));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto element = read_element(v[i]);
      if (!element) return fail("element " + std::to_string(i) + ": " + element.error());
      out.push_back(std::move(*element));
    }
    return out;
  };
}

template <class T>
Result<T> read_record(const json& v) {
  return from_json_value<T>(v);
}

// Reads the members of one object. After the first fault every further call
// does nothing; finish() reports that fault, or else the first required
// member that was missing (in declared order).
class ObjectReader {
public:
  ObjectReader(const json& value, std::string_view record) : value_(value), record_(record) {
    if (!value_.is_object()) error_ = "expected an object, found " + found(value_);
  }

  template <class T, class Read>
  void required(std::string_view key, T& out, Read read) {
    const json* member = find(key);
    if (!member) {
      if (!error_ && !missing_) missing_ = std::string(key);
      return;
    }
    take(key, *member, out, read);
  }

  // Absent or null: none.
  template <class T, class Read>
  void optional(std::string_view key, std::optional<T>& out, Read read) {
    const json* member = find(key);
    if (!member || member->is_null()) return;
    T value{};
    take(key, *member, value, read);
    if (!error_) out = std::move(value);
  }

  // Absent: keeps the default already in `out`. Null is a type error.
  template <class T, class Read>
  void defaulted(std::string_view key, T& out, Read read) {
    if (const json* member = find(key)) take(key, *member, out, read);
  }

  template <class T>
  Result<T> finish(T record) {
    if (error_) return fail(std::string(record_) + ": " + *error_);
    if (missing_) return fail(std::string(record_) + ": missing key " + in_quotes(*missing_));
    return record;
  }

private:
  const json* find(std::string_view key) const {
    if (error_) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  template <class T, class Read>
  void take(std::string_view key, const json& member, T& out, Read read) {
    auto value = read(member);
    if (!value) {
      error_ = "key " + in_quotes(key) + ": " + value.error();
      return;
    }
    out = std::move(*value);
  }

  const json& value_;
  std::string_view record_;
  std::optional<std::string> error_;
  std::optional<std::string> missing_;
};

template <class E, std::size_t N>
Result<E> read_enum(const json& v, const std::array<E, N>& values) {
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) expected += i + 1 == N ? " or " : ", ";
    expected += in_quotes(json_name(values[i]));
  }
  if (!v.is_string()) return fail("expected one of " + expected + ", found " + found(v));
  const auto& s = v.get_ref<const std::string&>();
  for (E e : values) {
    if (s == json_name(e)) return e;
  }
  return fail("unknown variant " + debug_quoted(s) + ", expected one of " + expected);
}

constexpr std::array kStates = {VpnState::Disconnected, VpnState::Connecting, VpnState::Connected,
                                VpnState::Disconnecting, VpnState::Error};
constexpr std::array kActions = {SplitAction::Tunnel, SplitAction::Bypass};
constexpr std::array<std::string_view, 4> kVariantNames = {"Wireguard", "Shadowsocks", "OpenVpn",
                                                           "OpenConnect"};

const std::string& expected_variants() {
  static const std::string text = [] {
    std::string out;
    for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
      if (i) out += i + 1 == kVariantNames.size() ? " or " : ", ";
      out += in_quotes(kVariantNames[i]);
    }
    return out;
  }();
  return text;
}

template <std::size_t I = 0>
Result<VpnConfig> read_variant(std::string_view name, const json& payload) {
  if constexpr (I == std::variant_size_v<VpnConfig>) {
    return fail("unknown variant " + debug_quoted(name) + ", expected one of " + expected_variants());
  } else {
    if (name != kVariantNames[I]) return read_variant<I + 1>(name, payload);
    auto value = from_json_value<std::variant_alternative_t<I, VpnConfig>>(payload);
    if (!value) return fail("key " + in_quotes(name) + ": " + value.error());
    return VpnConfig(std::in_place_index<I>, std::move(*value));
  }
}

// The parser's own description without its "[json.exception...] " tag and
// without the excerpt of the input it quotes: a malformed message may hold a
// password or a key, and these texts end up in logs.
std::string parser_description(const json::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  const std::string marker = "; last read: '";
  const auto start = text.find(marker);
  if (start != std::string::npos) {
    const auto expected = text.rfind("'; expected ");
    if (expected != std::string::npos && expected > start) {
      text.erase(start, expected + 1 - start);
    } else if (text.back() == '\'') {
      text.erase(start);
    }
  }
  return text;
}

// Tracks the keys of every open object while parsing so that a key given
// twice in one object stops the parse.
struct DuplicateKey {
  std::string key;
};

} // namespace

// ---- defaults and names ------------------------------------------------------

SplitPolicy default_split_policy() { return SplitPolicy{}; }

std::string_view json_name(VpnState state) {
  switch (state) {
    case VpnState::Disconnected:
      return "disconnected";
    case VpnState::Connecting:
      return "connecting";
    case VpnState::Connected:
      return "connected";
    case VpnState::Disconnecting:
      return "disconnecting";
    case VpnState::Error:
      return "error";
  }
  return "error";
}

std::string_view json_name(SplitAction action) { return action == SplitAction::Bypass ? "bypass" : "tunnel"; }

std::string_view debug_name(VpnState state) {
  switch (state) {
    case VpnState::Disconnected:
      return "Disconnected";
    case VpnState::Connecting:
      return "Connecting";
    case VpnState::Connected:
      return "Connected";
    case VpnState::Disconnecting:
      return "Disconnecting";
    case VpnState::Error:
      return "Error";
  }
  return "Error";
}

std::string_view debug_name(SplitAction action) {
  return action == SplitAction::Bypass ? "Bypass" : "Tunnel";
}

std::string_view variant_name(const VpnConfig& config) { return kVariantNames[config.index()]; }

// ---- ordered values (declared member order) ----------------------------------

ordered_json to_ordered_json(const WgPeer& p) {
  ordered_json j = ordered_json::object();
  j["public_key"] = p.public_key;
  j["preshared_key"] = optional_json(p.preshared_key);
  j["endpoint"] = p.endpoint.to_string();
  j["allowed_ips"] = p.allowed_ips;
  j["persistent_keepalive"] = optional_json(p.persistent_keepalive);
  return j;
}

ordered_json to_ordered_json(const WgConfig& c) {
  ordered_json j = ordered_json::object();
  j["private_key"] = c.private_key;
  j["addresses"] = c.addresses;
  j["dns"] = ip_list_json(c.dns);
  j["mtu"] = optional_json(c.mtu);
  j["peer"] = to_ordered_json(c.peer);
  return j;
}

ordered_json to_ordered_json(const SsConfig& c) {
  ordered_json j = ordered_json::object();
  j["server"] = c.server;
  j["server_port"] = c.server_port;
  j["method"] = c.method;
  j["password"] = c.password;
  j["dns"] = ip_list_json(c.dns);
  return j;
}

ordered_json to_ordered_json(const OpenVpnConfig& c) {
  ordered_json j = ordered_json::object();
  j["config"] = c.config;
  j["username"] = c.username;
  j["password"] = c.password;
  return j;
}

ordered_json to_ordered_json(const OpenConnectConfig& c) {
  ordered_json j = ordered_json::object();
  j["server"] = c.server;
  j["port"] = c.port;
  j["username"] = c.username;
  j["password"] = c.password;
  return j;
}

ordered_json to_ordered_json(const VpnConfig& c) {
  ordered_json j = ordered_json::object();
  std::visit([&](const auto& payload) { j[std::string(variant_name(c))] = to_ordered_json(payload); }, c);
  return j;
}

ordered_json to_ordered_json(const VpnState& s) { return std::string(json_name(s)); }

ordered_json to_ordered_json(const VpnStatus& s) {
  ordered_json j = ordered_json::object();
  j["state"] = std::string(json_name(s.state));
  j["bytesRx"] = s.bytes_rx;
  j["bytesTx"] = s.bytes_tx;
  j["connectedSinceMs"] = optional_json(s.connected_since_ms);
  j["error"] = optional_json(s.error);
  j["killSwitch"] = s.kill_switch;
  return j;
}

ordered_json to_ordered_json(const SplitAction& a) { return std::string(json_name(a)); }

ordered_json to_ordered_json(const SplitRule& r) {
  ordered_json j = ordered_json::object();
  j["value"] = r.value;
  j["action"] = std::string(json_name(r.action));
  return j;
}

ordered_json to_ordered_json(const SplitApp& a) {
  ordered_json j = ordered_json::object();
  j["id"] = a.id;
  j["action"] = std::string(json_name(a.action));
  return j;
}

ordered_json to_ordered_json(const SplitPolicy& p) {
  ordered_json j = ordered_json::object();
  j["defaultAction"] = std::string(json_name(p.default_action));
  j["nets"] = ordered_json::array();
  for (const auto& rule : p.nets) j["nets"].push_back(to_ordered_json(rule));
  j["apps"] = ordered_json::array();
  for (const auto& app : p.apps) j["apps"].push_back(to_ordered_json(app));
  return j;
}

// ---- compact text and sorted values --------------------------------------------

#define VELK_VPN_TEXT_WRITERS(T)                                                             \
  void write_json(std::string& out, const T& value) { out += dump(to_ordered_json(value)); } \
  std::string to_json_text(const T& value) { return dump(to_ordered_json(value)); }          \
  json to_json_value(const T& value) { return json(to_ordered_json(value)); }

VELK_VPN_TEXT_WRITERS(WgPeer)
VELK_VPN_TEXT_WRITERS(WgConfig)
VELK_VPN_TEXT_WRITERS(SsConfig)
VELK_VPN_TEXT_WRITERS(OpenVpnConfig)
VELK_VPN_TEXT_WRITERS(OpenConnectConfig)
VELK_VPN_TEXT_WRITERS(VpnConfig)
VELK_VPN_TEXT_WRITERS(VpnState)
VELK_VPN_TEXT_WRITERS(VpnStatus)
VELK_VPN_TEXT_WRITERS(SplitAction)
VELK_VPN_TEXT_WRITERS(SplitRule)
VELK_VPN_TEXT_WRITERS(SplitApp)
VELK_VPN_TEXT_WRITERS(SplitPolicy)

#undef VELK_VPN_TEXT_WRITERS

// ---- debug forms ------------------------------------------------------------------

std::string debug_string(const WgPeer& p) {
  return "WgPeer { public_key: " + debug_text(p.public_key) + ", preshared_key: " +
         debug_optional(p.preshared_key, [](const std::string&) { return std::string(kRedacted); }) +
         ", endpoint: " + p.endpoint.to_string() + ", allowed_ips: " + debug_list(p.allowed_ips, debug_text) +
         ", persistent_keepalive: " + debug_optional(p.persistent_keepalive, debug_number<std::uint16_t>) +
         " }";
}

std::string debug_string(const WgConfig& c) {
  return "WgConfig { private_key: " + std::string(kRedacted) +
         ", addresses: " + debug_list(c.addresses, debug_text) + ", dns: " + debug_list(c.dns, debug_ip) +
         ", mtu: " + debug_optional(c.mtu, debug_number<std::uint16_t>) + ", peer: " + debug_string(c.peer) +
         " }";
}

std::string debug_string(const SsConfig& c) {
  return "SsConfig { server: " + debug_text(c.server) + ", server_port: " + std::to_string(c.server_port) +
         ", method: " + debug_text(c.method) + ", password: " + std::string(kRedacted) +
         ", dns: " + debug_list(c.dns, debug_ip) + " }";
}

// A profile may carry inline keys and certificates: only its size is shown.
std::string debug_string(const OpenVpnConfig& c) {
  return "OpenVpnConfig { config: <" + std::to_string(c.config.size()) + " bytes>" +
         ", username: " + debug_text(c.username) + ", password: " + std::string(kRedacted) + " }";
}

std::string debug_string(const OpenConnectConfig& c) {
  return "OpenConnectConfig { server: " + debug_text(c.server) + ", port: " + debug_text(c.port) +
         ", username: " + debug_text(c.username) + ", password: " + std::string(kRedacted) + " }";
}

std::string debug_string(const VpnConfig& c) {
  return std::visit(
      [&](const auto& payload) { return std::string(variant_name(c)) + "(" + debug_string(payload) + ")"; },
      c);
}

std::string debug_string(const VpnState& s) { return std::string(debug_name(s)); }

std::string debug_string(const VpnStatus& s) {
  return "VpnStatus { state: " + std::string(debug_name(s.state)) +
         ", bytes_rx: " + std::to_string(s.bytes_rx) + ", bytes_tx: " + std::to_string(s.bytes_tx) +
         ", connected_since_ms: " + debug_optional(s.connected_since_ms, debug_number<std::uint64_t>) +
         ", error: " + debug_optional(s.error, debug_text) +
         ", kill_switch: " + (s.kill_switch ? "true" : "false") + " }";
}

std::string debug_string(const SplitAction& a) { return std::string(debug_name(a)); }

std::string debug_string(const SplitRule& r) {
  return "SplitRule { value: " + debug_text(r.value) + ", action: " + std::string(debug_name(r.action)) +
         " }";
}

std::string debug_string(const SplitApp& a) {
  return "SplitApp { id: " + debug_text(a.id) + ", action: " + std::string(debug_name(a.action)) + " }";
}

std::string debug_string(const SplitPolicy& p) {
  return "SplitPolicy { default_action: " + std::string(debug_name(p.default_action)) +
         ", nets: " + debug_list(p.nets, [](const SplitRule& r) { return debug_string(r); }) +
         ", apps: " + debug_list(p.apps, [](const SplitApp& a) { return debug_string(a); }) + " }";
}

// ---- parsing text ------------------------------------------------------------------

namespace {

// The deepest nesting of arrays and objects in a JSON text, counted without
// building anything (strings and their escapes skipped); stops counting past
// `limit`. Malformed text is left to the parser.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

} // namespace

std::expected<json, std::string> parse_json_text(std::string_view text) {
  // A deeply nested text costs the document builder memory out of all
  // proportion to its length; no message of ours nests anywhere near this.
  if (nesting_depth(text, k_max_json_depth) > k_max_json_depth) {
    return fail(fmt::format("JSON nested deeper than {} levels", k_max_json_depth));
  }
  std::vector<std::unordered_set<std::string>> open_objects;
  const json::parser_callback_t check_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // Trailing white space is allowed; anything else after the value is not.
    return json::parse(text.begin(), text.end(), check_keys, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey& dup) {
    return fail("duplicate key " + debug_quoted(dup.key));
  } catch (const json::exception& e) {
    return fail(parser_description(e));
  }
}

// ---- readers --------------------------------------------------------------------------

template <>
Result<WgPeer> from_json_value<WgPeer>(const json& v) {
  WgPeer p;
  ObjectReader r(v, "WgPeer");
  r.required("public_key", p.public_key, read_text);
  r.optional("preshared_key", p.preshared_key, read_text);
  r.required("endpoint", p.endpoint, read_socket_address);
  r.required("allowed_ips", p.allowed_ips, read_list(read_text));
  r.optional("persistent_keepalive", p.persistent_keepalive, read_unsigned<std::uint16_t>);
  return r.finish(std::move(p));
}

template <>
Result<WgConfig> from_json_value<WgConfig>(const json& v) {
  WgConfig c;
  ObjectReader r(v, "WgConfig");
  r.required("private_key", c.private_key, read_text);
  r.required("addresses", c.addresses, read_list(read_text));
  r.required("dns", c.dns, read_list(read_ip));
  r.optional("mtu", c.mtu, read_unsigned<std::uint16_t>);
  r.required("peer", c.peer, read_record<WgPeer>);
  return r.finish(std::move(c));
}

template <>
Result<SsConfig> from_json_value<SsConfig>(const json& v) {
  SsConfig c;
  ObjectReader r(v, "SsConfig");
  r.required("server", c.server, read_text);
  r.required("server_port", c.server_port, read_unsigned<std::uint16_t>);
  r.required("method", c.method, read_text);
  r.required("password", c.password, read_text);
  r.defaulted("dns", c.dns, read_list(read_ip));
  return r.finish(std::move(c));
}

template <>
Result<OpenVpnConfig> from_json_value<OpenVpnConfig>(const json& v) {
  OpenVpnConfig c;
  ObjectReader r(v, "OpenVpnConfig");
  r.required("config", c.config, read_text);
  r.required("username", c.username, read_text);
  r.required("password", c.password, read_text);
  return r.finish(std::move(c));
}

template <>
Result<OpenConnectConfig> from_json_value<OpenConnectConfig>(const json& v) {
  OpenConnectConfig c;
  ObjectReader r(v, "OpenConnectConfig");
  r.required("server", c.server, read_text);
  r.required("port", c.port, read_text);
  r.required("username", c.username, read_text);
  r.required("password", c.password, read_text);
  return r.finish(std::move(c));
}

template <>
Result<VpnConfig> from_json_value<VpnConfig>(const json& v) {
  const std::string shape = "expected an object with exactly one member named " + expected_variants();
  if (!v.is_object()) return fail("VpnConfig: " + shape + ", found " + found(v));
  if (v.size() != 1) {
    return fail("VpnConfig: " + shape + ", found an object with " + std::to_string(v.size()) + " members");
  }
  auto result = read_variant(v.begin().key(), v.begin().value());
  if (!result) return fail("VpnConfig: " + result.error());
  return result;
}

template <>
Result<VpnState> from_json_value<VpnState>(const json& v) {
  auto state = read_enum(v, kStates);
  if (!state) return fail("VpnState: " + state.error());
  return state;
}

template <>
Result<SplitAction> from_json_value<SplitAction>(const json& v) {
  auto action = read_enum(v, kActions);
  if (!action) return fail("SplitAction: " + action.error());
  return action;
}

namespace {
Result<VpnState> read_state(const json& v) { return read_enum(v, kStates); }
Result<SplitAction> read_action(const json& v) { return read_enum(v, kActions); }
} // namespace

template <>
Result<VpnStatus> from_json_value<VpnStatus>(const json& v) {
  VpnStatus s;
  ObjectReader r(v, "VpnStatus");
  r.required("state", s.state, read_state);
  r.required("bytesRx", s.bytes_rx, read_unsigned<std::uint64_t>);
  r.required("bytesTx", s.bytes_tx, read_unsigned<std::uint64_t>);
  r.optional("connectedSinceMs", s.connected_since_ms, read_unsigned<std::uint64_t>);
  r.optional("error", s.error, read_text);
  r.required("killSwitch", s.kill_switch, read_bool);
  return r.finish(std::move(s));
}

template <>
Result<SplitRule> from_json_value<SplitRule>(const json& v) {
  SplitRule rule;
  ObjectReader r(v, "SplitRule");
  r.required("value", rule.value, read_text);
  r.required("action", rule.action, read_action);
  return r.finish(std::move(rule));
}

template <>
Result<SplitApp> from_json_value<SplitApp>(const json& v) {
  SplitApp app;
  ObjectReader r(v, "SplitApp");
  r.required("id", app.id, read_text);
  r.required("action", app.action, read_action);
  return r.finish(std::move(app));
}

template <>
Result<SplitPolicy> from_json_value<SplitPolicy>(const json& v) {
  SplitPolicy p = default_split_policy();
  ObjectReader r(v, "SplitPolicy");
  r.defaulted("defaultAction", p.default_action, read_action);
  r.defaulted("nets", p.nets, read_list(read_record<SplitRule>));
  r.defaulted("apps", p.apps, read_list(read_record<SplitApp>));
  return r.finish(std::move(p));
}

} // namespace velk_lib::vpn
