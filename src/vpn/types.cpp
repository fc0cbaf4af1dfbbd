// JSON and debug forms of the VPN records.
//
// Each object record has one field list (its JSON key, its name in the debug
// form, the member, how it is read when absent, how it is shown); the writer,
// the debug form and the reader all walk that list, so the three can never
// disagree on a member. How a member is written, shown and read follows from
// its C++ type.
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
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "util/text.hpp"
#include "vpn/kinds.hpp"

namespace velk_lib::vpn {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Outside bytes are shown as text: invalid UTF-8 becomes U+FFFD first.
std::string debug_quoted(std::string_view raw) { return text::quoted_literal(text::utf8_lossy(raw)); }

constexpr std::string_view kRedacted = "<redacted>";

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
constexpr bool kIsVector = false;
template <class T>
constexpr bool kIsVector<std::vector<T>> = true;

// ---- reading single values -------------------------------------------------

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

const std::string& expected_variants() {
  static const std::string text = [] {
    std::string out;
    for (std::size_t i = 0; i < k_vpn_kinds.size(); ++i) {
      if (i) out += i + 1 == k_vpn_kinds.size() ? " or " : ", ";
      out += in_quotes(k_vpn_kinds[i].wire_name);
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
    if (name != k_vpn_kinds[I].wire_name) return read_variant<I + 1>(name, payload);
    auto value = from_json_value<std::variant_alternative_t<I, VpnConfig>>(payload);
    if (!value) return fail("key " + in_quotes(name) + ": " + value.error());
    return VpnConfig(std::in_place_index<I>, std::move(*value));
  }
}

// The reader of a member follows from its type; records read with their own
// readers, which name the record in their faults.
template <class T>
Result<T> read_value(const json& v) {
  if constexpr (kIsVector<T>) {
    if (!v.is_array()) return fail("expected an array, found " + found(v));
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto element = read_value<typename T::value_type>(v[i]);
      if (!element) return fail("element " + std::to_string(i) + ": " + element.error());
      out.push_back(std::move(*element));
    }
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    return read_unsigned<T>(v);
  } else if constexpr (std::is_same_v<T, VpnState>) {
    return read_enum(v, kStates);
  } else if constexpr (std::is_same_v<T, SplitAction>) {
    return read_enum(v, kActions);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(v);
  } else if constexpr (std::is_same_v<T, net::SocketAddress>) {
    return read_socket_address(v);
  } else if constexpr (std::is_same_v<T, net::IpAddress>) {
    return read_ip(v);
  } else {
    return from_json_value<T>(v);
  }
}

// ---- writing and showing single values -------------------------------------

template <class T>
ordered_json json_value(const T& value) {
  if constexpr (kIsOptional<T>) {
    return value ? json_value(*value) : ordered_json(nullptr);
  } else if constexpr (kIsVector<T>) {
    ordered_json list = ordered_json::array();
    for (const auto& item : value) list.push_back(json_value(item));
    return list;
  } else if constexpr (std::is_enum_v<T>) {
    return std::string(json_name(value));
  } else if constexpr (std::is_same_v<T, net::SocketAddress>) {
    return value.to_string();
  } else if constexpr (std::is_same_v<T, net::IpAddress>) {
    return net::to_string(value);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return value;
  } else {
    return to_ordered_json(value);
  }
}

// How a member appears in the debug form. Keys, passwords and profiles (a
// profile may carry inline keys and certificates) never appear in logs.
enum class Shown : std::uint8_t { value, redacted, size_only };

template <class T>
std::string debug_value(const T& value, Shown shown = Shown::value) {
  if constexpr (kIsOptional<T>) {
    return value ? "Some(" + debug_value(*value, shown) + ")" : std::string("None");
  } else {
    if (shown == Shown::redacted) return std::string(kRedacted);
    if constexpr (std::is_same_v<T, std::string>) {
      if (shown == Shown::size_only) return "<" + std::to_string(value.size()) + " bytes>";
      return debug_quoted(value);
    } else if constexpr (kIsVector<T>) {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += debug_value(value[i]);
      }
      return out + "]";
    } else if constexpr (std::is_same_v<T, bool>) {
      return value ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return std::to_string(value);
    } else if constexpr (std::is_enum_v<T>) {
      return std::string(debug_name(value));
    } else if constexpr (std::is_same_v<T, net::SocketAddress>) {
      return value.to_string();
    } else if constexpr (std::is_same_v<T, net::IpAddress>) {
      return net::to_string(value);
    } else {
      return debug_string(value);
    }
  }
}

// ---- field lists -------------------------------------------------------------

// What reading does when a member's key is absent: a required member is a
// fault, a defaulted one keeps the record's initial value. A std::optional
// member needs neither: absent or null reads as none.
enum class Rule : std::uint8_t { required, defaulted };

template <class R, class M>
struct Field {
  std::string_view key;  // in JSON
  std::string_view name; // in the debug form
  M R::*member;
  Rule rule;
  Shown shown;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Rule rule = Rule::required,
                            Shown shown = Shown::value) {
  return {key, key, member, rule, shown};
}

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Shown shown) {
  return {key, key, member, Rule::required, shown};
}

// The JSON keys of status and policy are camelCase; the debug form keeps the
// member names.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, std::string_view name, M R::*member,
                            Rule rule = Rule::required) {
  return {key, name, member, rule, Shown::value};
}

// Specialised for every object record: its name and its members in declared
// order, which is the order of the JSON text and of the debug form.
template <class R>
struct Record;

template <>
struct Record<WgPeer> {
  static constexpr std::string_view name = "WgPeer";
  static constexpr auto fields = std::tuple{
      field("public_key", &WgPeer::public_key),
      field("preshared_key", &WgPeer::preshared_key, Shown::redacted),
      field("endpoint", &WgPeer::endpoint),
      field("allowed_ips", &WgPeer::allowed_ips),
      field("persistent_keepalive", &WgPeer::persistent_keepalive),
  };
};

template <>
struct Record<WgConfig> {
  static constexpr std::string_view name = "WgConfig";
  static constexpr auto fields = std::tuple{
      field("private_key", &WgConfig::private_key, Shown::redacted),
      field("addresses", &WgConfig::addresses),
      field("dns", &WgConfig::dns),
      field("mtu", &WgConfig::mtu),
      field("peer", &WgConfig::peer),
  };
};

template <>
struct Record<SsConfig> {
  static constexpr std::string_view name = "SsConfig";
  static constexpr auto fields = std::tuple{
      field("server", &SsConfig::server),
      field("server_port", &SsConfig::server_port),
      field("method", &SsConfig::method),
      field("password", &SsConfig::password, Shown::redacted),
      field("dns", &SsConfig::dns, Rule::defaulted),
  };
};

template <>
struct Record<OpenVpnConfig> {
  static constexpr std::string_view name = "OpenVpnConfig";
  static constexpr auto fields = std::tuple{
      field("config", &OpenVpnConfig::config, Shown::size_only),
      field("username", &OpenVpnConfig::username),
      field("password", &OpenVpnConfig::password, Shown::redacted),
  };
};

template <>
struct Record<OpenConnectConfig> {
  static constexpr std::string_view name = "OpenConnectConfig";
  static constexpr auto fields = std::tuple{
      field("server", &OpenConnectConfig::server),
      field("port", &OpenConnectConfig::port),
      field("username", &OpenConnectConfig::username),
      field("password", &OpenConnectConfig::password, Shown::redacted),
  };
};

template <>
struct Record<VpnStatus> {
  static constexpr std::string_view name = "VpnStatus";
  static constexpr auto fields = std::tuple{
      field("state", &VpnStatus::state),
      field("bytesRx", "bytes_rx", &VpnStatus::bytes_rx),
      field("bytesTx", "bytes_tx", &VpnStatus::bytes_tx),
      field("connectedSinceMs", "connected_since_ms", &VpnStatus::connected_since_ms),
      field("error", &VpnStatus::error),
      field("killSwitch", "kill_switch", &VpnStatus::kill_switch),
  };
};

template <>
struct Record<SplitRule> {
  static constexpr std::string_view name = "SplitRule";
  static constexpr auto fields = std::tuple{
      field("value", &SplitRule::value),
      field("action", &SplitRule::action),
  };
};

template <>
struct Record<SplitApp> {
  static constexpr std::string_view name = "SplitApp";
  static constexpr auto fields = std::tuple{
      field("id", &SplitApp::id),
      field("action", &SplitApp::action),
  };
};

// Every member may be left out; a new SplitPolicy is the default policy.
template <>
struct Record<SplitPolicy> {
  static constexpr std::string_view name = "SplitPolicy";
  static constexpr auto fields = std::tuple{
      field("defaultAction", "default_action", &SplitPolicy::default_action, Rule::defaulted),
      field("nets", &SplitPolicy::nets, Rule::defaulted),
      field("apps", &SplitPolicy::apps, Rule::defaulted),
  };
};

template <class R, class Visit>
void for_each_field(Visit visit) {
  std::apply([&](const auto&... fields) { (visit(fields), ...); }, Record<R>::fields);
}

// Reads the members of one object. After the first fault every further call
// does nothing; finish() reports that fault, or else the first required
// member that was missing (in declared order).
class ObjectReader {
public:
  ObjectReader(const json& value, std::string_view record) : value_(value), record_(record) {
    if (!value_.is_object()) error_ = "expected an object, found " + found(value_);
  }

  template <class R, class M>
  void read(const Field<R, M>& field, M& out) {
    const json* member = find(field.key);
    if constexpr (kIsOptional<M>) {
      if (!member || member->is_null()) return;
      typename M::value_type value{};
      take(field.key, *member, value);
      if (!error_) out = std::move(value);
    } else if (!member) {
      if (field.rule == Rule::required && !error_ && !missing_) missing_ = std::string(field.key);
    } else {
      take(field.key, *member, out);
    }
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

  template <class T>
  void take(std::string_view key, const json& member, T& out) {
    auto value = read_value<T>(member);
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

template <class R>
ordered_json record_json(const R& record) {
  ordered_json j = ordered_json::object();
  for_each_field<R>([&](const auto& f) { j[std::string(f.key)] = json_value(record.*f.member); });
  return j;
}

template <class R>
std::string record_debug(const R& record) {
  std::string out = std::string(Record<R>::name) + " {";
  std::string_view separator = " ";
  for_each_field<R>([&](const auto& f) {
    out += separator;
    out += f.name;
    out += ": ";
    out += debug_value(record.*f.member, f.shown);
    separator = ", ";
  });
  return out + " }";
}

template <class R>
Result<R> record_read(const json& v) {
  R record{};
  ObjectReader reader(v, Record<R>::name);
  for_each_field<R>([&](const auto& f) { reader.read(f, record.*f.member); });
  return reader.finish(std::move(record));
}

std::string dump(const ordered_json& value) {
  // Replacement keeps writing infallible for texts that are not UTF-8.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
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

std::string_view variant_name(const VpnConfig& config) { return kind_row(vpn_kind(config)).wire_name; }

// ---- object records: writer, debug form and reader from one field list -------

#define VELK_VPN_OBJECT_RECORD(T)                                             \
  ordered_json to_ordered_json(const T& value) { return record_json(value); } \
  std::string debug_string(const T& value) { return record_debug(value); }    \
  template <>                                                                 \
  Result<T> from_json_value<T>(const json& v) {                               \
    return record_read<T>(v);                                                 \
  }

VELK_VPN_OBJECT_RECORD(WgPeer)
VELK_VPN_OBJECT_RECORD(WgConfig)
VELK_VPN_OBJECT_RECORD(SsConfig)
VELK_VPN_OBJECT_RECORD(OpenVpnConfig)
VELK_VPN_OBJECT_RECORD(OpenConnectConfig)
VELK_VPN_OBJECT_RECORD(VpnStatus)
VELK_VPN_OBJECT_RECORD(SplitRule)
VELK_VPN_OBJECT_RECORD(SplitApp)
VELK_VPN_OBJECT_RECORD(SplitPolicy)

#undef VELK_VPN_OBJECT_RECORD

// ---- the variant and the enumerations ------------------------------------------

ordered_json to_ordered_json(const VpnConfig& c) {
  ordered_json j = ordered_json::object();
  std::visit([&](const auto& payload) { j[std::string(variant_name(c))] = to_ordered_json(payload); }, c);
  return j;
}

ordered_json to_ordered_json(const VpnState& s) { return std::string(json_name(s)); }
ordered_json to_ordered_json(const SplitAction& a) { return std::string(json_name(a)); }

std::string debug_string(const VpnConfig& c) {
  return std::visit(
      [&](const auto& payload) { return std::string(variant_name(c)) + "(" + debug_string(payload) + ")"; },
      c);
}

std::string debug_string(const VpnState& s) { return std::string(debug_name(s)); }
std::string debug_string(const SplitAction& a) { return std::string(debug_name(a)); }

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

} // namespace velk_lib::vpn
