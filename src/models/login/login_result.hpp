// The records the page sees after a sign-in or when it asks for the stored
// account: the user's summary with the subscription state worked out, and
// the servers it may offer, cleaned of incomplete entries and sorted.
// camelCase keys; only written, never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.hpp"
#include "subscription/dates.hpp"

namespace velk_lib::models {

struct UserInfoResult {
  std::string userName;
  std::int32_t userType = 0;
  bool isUserExpired = false;
  std::optional<std::int32_t> expireInDays;
  std::optional<std::string> validityDate;
  std::optional<std::string> subscriptionEndAction;
  bool isExpired = false;
  std::optional<std::int64_t> daysRemaining;
  std::optional<std::string> expiryDateText;
  bool operator==(const UserInfoResult&) const = default;
};

struct ServerInfoResult {
  std::int64_t vpnServerId = 0;
  std::int64_t ipId = 0;
  std::string countryName;
  std::string countryShortCode;
  std::string serverName;
  std::string serverCity;
  std::int32_t isFree = 0;
  std::int32_t vpnType = 0;
  std::string typeTxt;
  std::int32_t priority = 999;
  std::int32_t isFastServer = 0;
  std::int32_t isGaming = 0;
  std::int32_t isOnlineStream = 0;
  bool operator==(const ServerInfoResult&) const = default;
};

struct LoginResult {
  UserInfoResult userInfo;
  std::vector<ServerInfoResult> servers;
  bool operator==(const LoginResult&) const = default;
};

// The reply of code verification, which may or may not end in a sign-in.
struct OtpResult {
  bool isLoginSuccess = false;
  std::optional<LoginResult> loginData;
};

// Never fails; reads the clock and the local zone for the subscription
// members (`now` fixes the time for tests).
LoginResult build_login_result(const SignUpResponseData& data, subscription::Clock::time_point now);
LoginResult build_login_result(const SignUpResponseData& data);

// JSON values in member order, every member written (absent ones as null).
nlohmann::ordered_json to_json(const UserInfoResult& user);
nlohmann::ordered_json to_json(const ServerInfoResult& server);
nlohmann::ordered_json to_json(const LoginResult& result);
nlohmann::ordered_json to_json(const OtpResult& result);

// Compact JSON text of the records above.
std::string to_json_text(const LoginResult& result);
std::string to_json_text(const OtpResult& result);

} // namespace velk_lib::models
