/*
 * Turns the backend's account data into the records the page sees, and those records into JSON
 * text. The user's summary and the server list are built separately: the first takes one instant
 * for its subscription members, the second drops incomplete servers and then sorts the rest. The
 * JSON writers nest in the same way as the records, and the text forms pass through the shared
 * compact writer.
 */
#include "models/login/login_result.hpp"

#include <algorithm>

namespace velk_lib::models {

namespace {

// An absent value becomes JSON null, so its key still appears in the output.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// isUserExpired copies the backend's flag, while isExpired is worked out from the record and
// `now`, so the two can disagree.
UserInfoResult user_summary(const SignUpResponseData& data, subscription::Clock::time_point now) {
  UserInfoResult info;
  if (!data.user_info) return info; // user_type is not looked at without a user
  const UserData& user = *data.user_info;
  info.userName = user.user_name.value_or("");
  info.userType = data.user_type.value_or(0);
  info.isUserExpired = user.is_user_expired.value_or(false);
  info.expireInDays = user.expire_in_days;
  info.validityDate = user.validity_date;
  info.subscriptionEndAction = user.subscription_end_action;
  info.isExpired = subscription::is_expired(user, now);
  info.daysRemaining = subscription::days_remaining(user, now);
  info.expiryDateText = subscription::expiry_date_text(user);
  return info;
}

// Both ids must be present, since they are dereferenced unchecked; build_login_result filters for
// that before calling.
ServerInfoResult page_server(const ServerInformation& s) {
  ServerInfoResult r;
  r.vpnServerId = *s.vpn_server_id;
  r.ipId = *s.ip_id;
  r.countryName = s.countryName.value_or("");
  r.countryShortCode = s.countryShortCode.value_or("");
  r.serverName = s.server_name.value_or("");
  r.serverCity = s.server_city.value_or("");
  r.isFree = s.is_free.value_or(0);
  r.vpnType = s.type.value_or(0);
  r.typeTxt = s.typeTxt.value_or("");
  r.priority = s.priority.value_or(999);
  r.isFastServer = s.is_fast_server.value_or(0);
  r.isGaming = s.is_gaming.value_or(0);
  r.isOnlineStream = s.is_online_stream.value_or(0);
  return r;
}

} // namespace

LoginResult build_login_result(const SignUpResponseData& data, subscription::Clock::time_point now) {
  LoginResult result;
  result.userInfo = user_summary(data, now);
  if (data.servers) {
    for (const auto& s : *data.servers) {
      // Only presence counts: an id of 0 is kept, while a server lacking either id is dropped.
      if (s.vpn_server_id && s.ip_id) result.servers.push_back(page_server(s));
    }
  }
  // Stable, so servers of equal priority keep the backend's order. Priorities 5, absent, 1 come
  // out as 1, 5, 999, because page_server has already filled the gap with 999.
  std::stable_sort(
      result.servers.begin(), result.servers.end(),
      [](const ServerInfoResult& a, const ServerInfoResult& b) { return a.priority < b.priority; });
  return result;
}

LoginResult build_login_result(const SignUpResponseData& data) {
  return build_login_result(data, subscription::Clock::now());
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the text.
nlohmann::ordered_json to_json(const UserInfoResult& u) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["userName"] = u.userName;
  o["userType"] = u.userType;
  o["isUserExpired"] = u.isUserExpired;
  o["expireInDays"] = opt(u.expireInDays);
  o["validityDate"] = opt(u.validityDate);
  o["subscriptionEndAction"] = opt(u.subscriptionEndAction);
  o["isExpired"] = u.isExpired;
  o["daysRemaining"] = opt(u.daysRemaining);
  o["expiryDateText"] = opt(u.expiryDateText);
  return o;
}

nlohmann::ordered_json to_json(const ServerInfoResult& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["vpnServerId"] = s.vpnServerId;
  o["ipId"] = s.ipId;
  o["countryName"] = s.countryName;
  o["countryShortCode"] = s.countryShortCode;
  o["serverName"] = s.serverName;
  o["serverCity"] = s.serverCity;
  o["isFree"] = s.isFree;
  o["vpnType"] = s.vpnType;
  o["typeTxt"] = s.typeTxt;
  o["priority"] = s.priority;
  o["isFastServer"] = s.isFastServer;
  o["isGaming"] = s.isGaming;
  o["isOnlineStream"] = s.isOnlineStream;
  return o;
}

nlohmann::ordered_json to_json(const LoginResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["userInfo"] = to_json(r.userInfo);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : r.servers) list.push_back(to_json(s));
  o["servers"] = std::move(list);
  return o;
}

nlohmann::ordered_json to_json(const OtpResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["isLoginSuccess"] = r.isLoginSuccess;
  // Null is wrapped in ordered_json because both branches of the conditional need a common type.
  o["loginData"] = r.loginData ? to_json(*r.loginData) : nlohmann::ordered_json(nullptr);
  return o;
}

std::string to_json_text(const LoginResult& result) { return compact(to_json(result)); }
std::string to_json_text(const OtpResult& result) { return compact(to_json(result)); }

} // namespace velk_lib::models
