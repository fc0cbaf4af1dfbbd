// The page's login record built from the account data.
#include <gtest/gtest.h>

#include "models/login/login_result.hpp"

using namespace velk_lib::models;
using Clock = velk_lib::subscription::Clock;

namespace {

// Checks how build_login_result turns the backend's account data into the record for the page, and
// how to_json_text writes that record. The tests fill a SignUpResponseData by hand, pass it in
// with a fixed time, and compare either single members or the whole JSON text. The server helper
// sets just the members that decide whether a server is kept, where it is sorted and how a test
// recognises it.
ServerInformation server(std::optional<std::int64_t> id, std::optional<std::int64_t> ip,
                         std::optional<std::int32_t> priority, std::string name = "") {
  ServerInformation s;
  s.vpn_server_id = id;
  s.ip_id = ip;
  s.priority = priority;
  s.server_name = name;
  return s;
}

const Clock::time_point fixed_now =
    Clock::time_point(std::chrono::seconds(1741176000)); // 2025-03-05T12:00:00Z

// Comparing the whole text pins the member order too, and that absent values are written as null
// instead of being left out.
TEST(LoginResult, EmptyDataGivesDefaults) {
  auto result = build_login_result(SignUpResponseData{}, fixed_now);
  EXPECT_EQ(result, LoginResult{});
  EXPECT_EQ(to_json_text(result),
            R"({"userInfo":{"userName":"","userType":0,"isUserExpired":false,"expireInDays":null,)"
            R"("validityDate":null,"subscriptionEndAction":null,"isExpired":false,"daysRemaining":null,)"
            R"("expiryDateText":null},"servers":[]})");
}

TEST(LoginResult, UserTypeNeedsAUserRecord) {
  SignUpResponseData data;
  // The type sits beside user_info, not inside it, so it is carried over only once a user record
  // exists; until then it stays 0.
  data.user_type = 3;
  EXPECT_EQ(build_login_result(data, fixed_now).userInfo.userType, 0);
  data.user_info = UserData{};
  EXPECT_EQ(build_login_result(data, fixed_now).userInfo.userType, 3);
}

TEST(LoginResult, ServersWithoutBothIdsAreDroppedAndTheRestSortedStably) {
  SignUpResponseData data;
  data.servers = std::vector<ServerInformation>{
      server(1, std::nullopt, 0, "no ip id"),
      server(std::nullopt, 1, 0, "no server id"),
      server(10, 1, 5, "a"),
      server(11, 1, std::nullopt, "b"),
      server(12, 1, -1, "c"),
      server(13, 1, 5, "d"),
      server(14, 1, 999, "e"),
      server(14, 1, 999, "e again"),
  };
  // The first two servers lack one id and go. A null priority sorts as 999, giving c (-1), a and d
  // (5), then b, e and "e again" (999). Ties keep their input order, and the repeated id 14 is not
  // merged.
  auto result = build_login_result(data, fixed_now);
  std::vector<std::string> order;
  for (const auto& s : result.servers) order.push_back(s.serverName);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "d", "b", "e", "e again"}));
  EXPECT_EQ(result.servers[3].priority, 999);
}

TEST(LoginResult, ServerMembersAndTheirDefaults) {
  ServerInformation s;
  s.vpn_server_id = 7;
  s.ip_id = 8;
  s.countryName = "Germany";
  s.ip = "10.0.0.1:443";
  s.type = 3;
  s.is_gaming = 1;
  SignUpResponseData data;
  data.servers = std::vector<ServerInformation>{s};
  EXPECT_EQ(to_json_text(build_login_result(data, fixed_now)),
            R"({"userInfo":{"userName":"","userType":0,"isUserExpired":false,"expireInDays":null,)"
            R"("validityDate":null,"subscriptionEndAction":null,"isExpired":false,"daysRemaining":null,)"
            R"("expiryDateText":null},"servers":[{"vpnServerId":7,"ipId":8,"countryName":"Germany",)"
            R"("countryShortCode":"","serverName":"","serverCity":"","isFree":0,"vpnType":3,"typeTxt":"",)"
            R"("priority":999,"isFastServer":0,"isGaming":1,"isOnlineStream":0}]})");
}

TEST(LoginResult, BackendExpiryFlagWinsOverAFutureDate) {
  ::setenv("TZ", "UTC", 1);
  SignUpResponseData data;
  data.user_info = UserData{};
  data.user_info->user_name = "ann";
  data.user_info->is_user_expired = true;
  data.user_info->validity_date = " 2099-01-01 ";
  data.user_info->expire_in_days = -4;
  data.user_info->subscription_end_action = "stop";
  auto info = build_login_result(data, fixed_now).userInfo;
  EXPECT_TRUE(info.isUserExpired);
  EXPECT_TRUE(info.isExpired);
  ASSERT_TRUE(info.daysRemaining);
  // The date alone would leave days to run, so isExpired can only come from the backend's flag.
  EXPECT_GT(*info.daysRemaining, 0);
  EXPECT_EQ(info.validityDate, " 2099-01-01 ") << "copied, not trimmed";
  EXPECT_EQ(info.expiryDateText, "1 Jan 2099");
  EXPECT_EQ(info.expireInDays, -4);
  EXPECT_EQ(info.subscriptionEndAction, "stop");
}

TEST(OtpResult, WrittenWithOrWithoutASignIn) {
  EXPECT_EQ(to_json_text(OtpResult{}), R"({"isLoginSuccess":false,"loginData":null})");
  OtpResult signed_in{true, LoginResult{}};
  // The first 46 characters end just after the "userInfo" key, enough to show that loginData is an
  // object and not null.
  EXPECT_EQ(to_json_text(signed_in).substr(0, 46), R"({"isLoginSuccess":true,"loginData":{"userInfo")");
}

} // namespace
