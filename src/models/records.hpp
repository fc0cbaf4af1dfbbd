// The account backend's records: the reply envelopes, the account data with
// the user's record and the server list, and the stored copy of that data.
//
// Every member is optional and holds exactly what the backend sent; keys
// match byte for byte. Integers and flags are read leniently (models::lenient),
// texts strictly. A key the record does not know is skipped with its value; a
// key it knows that occurs twice in one object fails the whole text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/read_error.hpp"

namespace velk_lib::models {

struct UserData {
  std::optional<std::string> user_name;
  std::optional<std::string> user_password;
  std::optional<std::string> subscription_end_action;
  std::optional<std::int32_t> expire_in_days;
  std::optional<std::string> validity_date;
  std::optional<std::string> expired_at;
  std::optional<bool> is_user_expired;
  bool operator==(const UserData&) const = default;
};

struct ServerInformation {
  std::optional<std::int64_t> vpn_server_id;
  std::optional<std::int64_t> ip_id;
  std::optional<std::string> countryName;
  std::optional<std::string> countryShortCode;
  std::optional<std::string> countryCode;
  std::optional<std::string> ip; // host:port, read by the command layer
  std::optional<std::string> server_name;
  std::optional<std::string> server_city;
  std::optional<std::int32_t> is_free;
  std::optional<std::int32_t> is_fast_server;
  std::optional<std::int32_t> is_gaming;
  std::optional<std::int32_t> is_online_stream;
  std::optional<std::int32_t> is_adblocker;
  std::optional<std::int32_t> type; // tunnel kind, the page's vpnType
  std::optional<std::string> typeTxt;
  std::optional<std::int32_t> priority;
  std::optional<std::string> config;
  std::optional<std::string> platform;
  std::optional<std::int32_t> connection_type;
  std::optional<std::string> group_name;
  std::optional<std::int32_t> network;
  std::optional<std::string> lat;
  std::optional<std::string> lng;
  bool operator==(const ServerInformation&) const = default;
};

struct GoogleSignUpConfig {
  std::optional<std::string> client_id;
  std::optional<bool> is_enabled;
  bool operator==(const GoogleSignUpConfig&) const = default;
};

// The account data of a sign-in reply; stored whole under "login_response".
struct SignUpResponseData {
  std::optional<UserData> user_info;
  std::optional<std::vector<ServerInformation>> servers;
  std::optional<std::int32_t> user_type;
  std::optional<std::int32_t> user_status;
  std::optional<bool> show_banner;
  std::optional<nlohmann::json> price_plan; // any JSON but null, kept as it came
  std::optional<std::string> privacy_policy_url;
  std::optional<std::string> terms_and_condition_url;
  std::optional<GoogleSignUpConfig> google_signup_config;
  std::optional<std::string> message;
  std::optional<std::int32_t> response_code;
  bool operator==(const SignUpResponseData&) const = default;
};

// Reply of sign-in, sign-up and password reset.
struct SignUpResponse {
  std::optional<std::int32_t> code; // 200 is success
  std::optional<SignUpResponseData> data;
  std::optional<std::string> message;
  bool operator==(const SignUpResponse&) const = default;
};

// Reply of code verification, code resending and the reset-code request.
struct CommonApiResponse {
  std::optional<std::int32_t> code;
  std::optional<std::string> data;
  std::optional<std::string> message;
  bool operator==(const CommonApiResponse&) const = default;
};

// Reply of the configuration downloads; `data` is the Base64 encrypted configuration.
struct WgConfigResponse {
  std::optional<std::int32_t> code; // 426 asks for a client upgrade
  std::optional<std::string> data;
  std::optional<std::string> message;
  bool operator==(const WgConfigResponse&) const = default;
};

// Reads a whole text holding exactly one record (JSON white space may follow).
// Defined for SignUpResponse, CommonApiResponse, WgConfigResponse and
// SignUpResponseData.
template <class Record>
std::expected<Record, errors::ReadError> read_record(std::string_view text);

// Compact JSON text, members in declared order, absent members as null.
// Reads back into an equal record. Never fails.
std::string to_json_text(const SignUpResponseData& data);

// The nested writers, as JSON values in member order.
nlohmann::ordered_json to_json(const UserData& user);
nlohmann::ordered_json to_json(const ServerInformation& server);
nlohmann::ordered_json to_json(const GoogleSignUpConfig& config);
nlohmann::ordered_json to_json(const SignUpResponseData& data);

// Compact JSON text of any value in the writers' form: no white space,
// invalid UTF-8 replaced rather than failing.
std::string compact(const nlohmann::ordered_json& value);

} // namespace velk_lib::models
