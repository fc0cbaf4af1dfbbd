// The command table and the argument reader with its error texts.
#include "lib/handler/command_table.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "vpn/types.hpp"

namespace velk_lib {
namespace {

constexpr ArgSpec kNone[] = {{"", ArgType::text}}; // placeholder, never read
// C++ has no zero-length arrays, so this empty span borrows the placeholder's address with length
// 0. read_arguments tests for emptiness before it touches an element.
constexpr std::span<const ArgSpec> none{kNone, 0};

// A missing or null size is left out of the checked object, so the body has to test for the key
// before reading it.
constexpr ArgSpec kAppIcon[] = {{"path", ArgType::text}, {"size", ArgType::int32, true}};
constexpr ArgSpec kLogin[] = {{"username", ArgType::text}, {"password", ArgType::text}};
// Shared by sign_up and reset_password: a key changed here changes what both commands accept.
constexpr ArgSpec kSignUp[] = {
    {"username", ArgType::text}, {"password", ArgType::text}, {"confirmPassword", ArgType::text}};
constexpr ArgSpec kVerifyOtp[] = {
    {"username", ArgType::text}, {"token", ArgType::text}, {"otpContext", ArgType::text}};
constexpr ArgSpec kResendOtp[] = {{"username", ArgType::text}, {"otpContext", ArgType::text}};
constexpr ArgSpec kForgotPassword[] = {{"username", ArgType::text}};
constexpr ArgSpec kSecs[] = {{"secs", ArgType::uint64}};
constexpr ArgSpec kPolicy[] = {{"policy", ArgType::split_policy}};
constexpr ArgSpec kEnabled[] = {{"enabled", ArgType::boolean}};
constexpr ArgSpec kConnect[] = {
    {"vpnServerId", ArgType::int64}, {"ipId", ArgType::int64}, {"vpnType", ArgType::int64}};

constexpr auto T = RunsOn::task;
constexpr auto M = RunsOn::main_thread;

// The spans point at the constant arrays above, so rows can be handed out for the whole run. The
// length must match the rows: one too many does not compile, but one too few leaves an entry with
// an empty name that find_command would match for "". A new task row is answered by not_built
// until a body is set for it; a new main-thread row needs its own entry in default_bodies.
constexpr std::array<CommandSpec, 30> kTable = {{
    {"secure_store_status", T, none},
    {"is_first_run", T, none},
    {"quit_app", M, none},
    {"current_os", M, none},
    {"current_arch", M, none},
    {"app_icon", T, kAppIcon},
    {"accept_file_fallback", T, none},
    {"resolve_base_url", T, none},
    {"check_auth", T, none},
    {"get_login_data", T, none},
    {"login", T, kLogin},
    {"sync_account", T, none},
    {"google_login", T, none},
    {"sign_up", T, kSignUp},
    {"verify_otp", T, kVerifyOtp},
    {"resend_otp", T, kResendOtp},
    {"forgot_password", T, kForgotPassword},
    {"reset_password", T, kSignUp},
    {"logout", T, none},
    {"get_public_ip", T, none},
    {"vpn_set_connect_timeout", T, kSecs},
    {"vpn_get_connect_timeout", T, none},
    {"vpn_set_split_policy", T, kPolicy},
    {"vpn_get_split_policy", T, none},
    {"vpn_set_kill_switch", T, kEnabled},
    {"vpn_status", T, none},
    {"vpn_disconnect", T, none},
    {"vpn_connect", T, kConnect},
    {"autostart_set", M, kEnabled},
    {"autostart_is_enabled", M, none},
}};

std::string_view json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::binary:
      return "binary data";
    case nlohmann::json::value_t::number_float:
      // The parser picks this kind by notation, not by value: 5.0 and 1e3 land here and are
      // refused where an integer is expected.
      return "a number with a fraction or exponent";
    default:
      // Signed and unsigned integers are separate kinds in the library; both end up here.
      return "an integer";
  }
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::text:
      return "a string";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::int32:
      return "a signed 32-bit integer";
    case ArgType::int64:
      return "a signed 64-bit integer";
    case ArgType::uint64:
      return "an unsigned 64-bit integer";
    case ArgType::split_policy:
      return "a split policy object";
  }
  return "a value";
}

// The value is shown as JSON, so text keeps its quotes: "12" for an int32 gives: invalid type:
// expected a signed 32-bit integer, found a string `"12"`.
std::string mismatch(ArgType type, const nlohmann::json& v) {
  return fmt::format("invalid type: expected {}, found {} `{}`", type_name(type), json_kind(v), v.dump());
}

// Integers must be written as integers and fit the type.
std::expected<void, std::string> check_integer(ArgType type, const nlohmann::json& v) {
  if (!v.is_number_integer()) return std::unexpected(mismatch(type, v));
  // Unsigned storage is ruled out before the signed read; otherwise 9223372036854775808 would wrap
  // to a negative number and be refused for uint64.
  const bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
  if (type == ArgType::uint64) {
    if (negative)
      return std::unexpected(
          fmt::format("invalid value: {} is out of range for {}", v.dump(), type_name(type)));
    return {};
  }
  // Must come before the int32 test: 18446744073709551615 read as signed would wrap to -1 and pass
  // as a small number.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(
        fmt::format("invalid value: {} is out of range for {}", v.dump(), type_name(type)));
  if (type == ArgType::int32) {
    const std::int64_t n = v.get<std::int64_t>();
    // Both limits are allowed: 2147483647 passes, 2147483648 is refused.
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(
          fmt::format("invalid value: {} is out of range for {}", v.dump(), type_name(type)));
  }
  return {};
}

std::expected<void, std::string> check(ArgType type, const nlohmann::json& v) {
  switch (type) {
    case ArgType::text:
      if (!v.is_string()) return std::unexpected(mismatch(type, v));
      return {};
    case ArgType::boolean:
      if (!v.is_boolean()) return std::unexpected(mismatch(type, v));
      return {};
    case ArgType::int32:
    case ArgType::int64:
    case ArgType::uint64:
      return check_integer(type, v);
    case ArgType::split_policy: {
      // A trial conversion: only its error is used. The body receives the raw JSON and converts it
      // again.
      auto policy = vpn::from_json_value<vpn::SplitPolicy>(v);
      if (!policy) return std::unexpected(policy.error());
      return {};
    }
  }
  return {};
}

std::string arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

} // namespace

std::span<const CommandSpec> command_table() { return kTable; }

// The pointer stays valid after the call, which lets the handler's task keep it beyond the
// request.
const CommandSpec* find_command(std::string_view name) {
  auto it = std::ranges::find(kTable, name, &CommandSpec::name);
  return it == kTable.end() ? nullptr : &*it;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::expected<nlohmann::json, std::string> read_arguments(const CommandSpec& spec, const Payload& payload) {
  nlohmann::json out = nlohmann::json::object();
  // A command without arguments ignores its payload, even raw bytes or unknown keys.
  if (spec.args.empty()) return out;
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
    const ArgSpec& first = spec.args.front();
    return std::unexpected(
        arg_error(first.key, spec.name,
                  fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              spec.name, first.key)));
  }
  const nlohmann::json& args = std::get<nlohmann::json>(payload);
  for (const ArgSpec& arg : spec.args) {
    // Stays null when the payload is not an object, so a list or a bare null is reported as a
    // missing key.
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(arg.key));
      if (it != args.end()) value = &*it;
    }
    // Null counts as absent only for an optional argument. For a required one it goes on to check
    // and is reported as a wrong type, not as a missing key.
    if (!value || (arg.optional && value->is_null())) {
      if (arg.optional) continue;
      return std::unexpected(arg_error(
          arg.key, spec.name, fmt::format("command {} missing required key {}", spec.name, arg.key)));
    }
    if (auto ok = check(arg.type, *value); !ok)
      return std::unexpected(arg_error(arg.key, spec.name, ok.error()));
    // Only keys from the table are copied, so extra members sent by the page never reach a body.
    out[std::string(arg.key)] = *value;
  }
  return out;
}

} // namespace velk_lib
