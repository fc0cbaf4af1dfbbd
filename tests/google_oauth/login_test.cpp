// The Google login flow end to end: fake browser, fake token endpoint, fake
// backend, and a real store on a private bus.
#include <regex>

#include <gtest/gtest.h>

#include "../api/fake_backend.hpp"
#include "api/settings.hpp"
#include "lib/account/google_login.hpp"
#include "models/records.hpp"
#include "oauth_fixture.hpp"
#include "secure_store/store.hpp"

namespace go = velk_lib::google_oauth;
namespace ss = velk_lib::secure_store;
using velk_test::AuthRequest;
using velk_test::FakeBackend;
using velk_test::FakeOpener;
using velk_test::Reply;
using namespace std::chrono_literals;

namespace {

// Runs the whole Google sign-in against two local fake servers, one as token endpoint and one as
// account backend, then checks the result, the stored keys and the requests received. SetUp
// unlocks a file-backed store and prepares a token reply; each test then sets the backend's answer
// and starts the flow. The master key is process-wide state shared with the store calls, so it is
// cleared before and after each test.
class GoogleLogin : public ::testing::Test {
protected:
  void SetUp() override {
    const char* mode = std::getenv("VELK_TEST_SESSION");
    ASSERT_TRUE(mode && std::string(mode) == "bare")
        << "run through tests/secure_store/with_session_bus.sh bare";
    // Clearing comes first so that a key left from earlier in the process cannot stand in for the
    // one the file fallback sets up.
    ss::clear_master_key();
    ASSERT_TRUE(ss::accept_file_fallback());
    // The claims must agree with options(): iss equals its issuer and aud its client ID. The exp
    // value is the start of the year 2100 in UTC, so the token does not expire during a run.
    token_.on("/token",
              Reply{200, std::string(R"({"id_token":")") +
                             velk_test::id_token(R"({"iss":"https://accounts.test","aud":"cid.test",)"
                                                 R"("exp":4102444800,"email_verified":true,)"
                                                 R"("email":"ann@gmail.example"})") +
                             R"("})"});
  }
  void TearDown() override { ss::clear_master_key(); }

  velk_lib::GoogleLoginOptions options(std::chrono::milliseconds limit = 30s) {
    velk_lib::GoogleLoginOptions o;
    // base() has to end in a slash, since "token" is appended directly and the reply is registered
    // under "/token".
    o.oauth = go::Settings{"https://accounts.test/o/oauth2/v2/auth", token_.base() + "token", "cid.test",
                           "GOCSPX-secret", "https://accounts.test"};
    o.base_url = backend_.base();
    o.limit = limit;
    return o;
  }

  // Plays a user who approves at once: the fake browser calls the listener's port with a code and
  // the state taken from the authorization request. Without an argument the default 30 s limit
  // applies.
  std::expected<velk_lib::models::LoginResult, std::string> sign_in(
      std::optional<velk_lib::GoogleLoginOptions> o = {}) {
    auto opener = std::make_shared<FakeOpener>([](const AuthRequest& auth) {
      velk_test::connect_and_send(auth.port, "GET /?code=c&state=" + auth.get("state") + " HTTP/1.1\r\n\r\n");
    });
    auto r = velk_test::run(velk_lib::google_login(opener, o ? *o : options()));
    opener->join();
    return r;
  }

  // gtest builds a new fixture object for each test, so both request logs start empty and the
  // counts below cover one test only.
  FakeBackend token_, backend_;
};

TEST_F(GoogleLogin, BackendCredentialsAreStored) {
  backend_.on(
      "/v1/app/login",
      Reply{200, R"({"code":200,"data":{"user_info":{"user_name":"ann","user_password":"backend-pw"},)"
                 R"("servers":[{"vpn_server_id":1,"ip_id":2,"priority":3}]}})"});
  // Written before the sign-in to show that the login's write adds to the store and keeps
  // unrelated settings.
  ASSERT_TRUE(ss::write_store({{"kill_switch_enabled", true}}));
  auto r = sign_in();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->userInfo.userName, "ann");
  ASSERT_EQ(r->servers.size(), 1u);

  auto store = ss::read_store();
  EXPECT_EQ(store["logged_user_name"], "ann");
  EXPECT_EQ(store["logged_user_password"], "backend-pw");
  EXPECT_EQ(store["kill_switch_enabled"], true);
  const std::string token = store["key-access-token"];
  // The shape of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // login_response is held as a string of JSON inside the store, so it is parsed a second time
  // here.
  auto data = velk_lib::models::read_record<velk_lib::models::SignUpResponseData>(
      store["login_response"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->user_info->user_name, "ann");

  auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["username"], "ann@gmail.example");
  EXPECT_EQ(body["is_google_request"], "YES");
  EXPECT_EQ(body["allow_direct_signup"], "YES");
  EXPECT_EQ(body["return_server_configuration"], "NO");
  EXPECT_EQ(body["password"].get<std::string>().size(), 16u);
  EXPECT_EQ(body["device_id"], store["device_id"]);
  // nlohmann::json sorts object keys and dump() adds no spaces, so equality means the request was
  // sent compact with its keys in alphabetical order.
  EXPECT_EQ(requests[0].body, body.dump()) << "compact, keys in order";

  // A second sign-in has to replace the access token, not reuse the stored one.
  ASSERT_TRUE(sign_in());
  EXPECT_NE(ss::read_store()["key-access-token"], token);
}

TEST_F(GoogleLogin, WithoutUserRecordTheEmailAndThrowawayPasswordAreStored) {
  // The code is a string here and a number in the other replies; both forms count as success.
  backend_.on("/v1/app/login", Reply{200, R"({"code":"200","data":{}})"});
  auto r = sign_in();
  ASSERT_TRUE(r) << r.error();
  auto store = ss::read_store();
  EXPECT_EQ(store["logged_user_name"], "ann@gmail.example");
  // The throwaway password is different from run to run, so the expected value is taken from the
  // request itself.
  auto sent = nlohmann::json::parse(backend_.requests()[0].body);
  EXPECT_EQ(store["logged_user_password"], sent["password"]);
}

// An error message from the backend is passed on even when empty; the general text appears only
// when the message is absent. No refusal may leave login keys behind.
TEST_F(GoogleLogin, RefusedSignIns) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"no data", Reply{200, R"({"code":200})"}, "Empty response from server"},
      {"401 with message", Reply{401, R"({"code":401,"message":"Account disabled"})"}, "Account disabled"},
      {"401 with empty message", Reply{401, R"({"code":401,"message":""})"}, ""},
      {"401 without message", Reply{401, R"({"code":401})"}, "Google sign-in failed"},
      {"no code", Reply{200, R"({"data":{}})"}, "Google sign-in failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.on("/v1/app/login", c.reply);
    auto r = sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto store = ss::read_store();
    for (const char* key :
         {"logged_user_name", "logged_user_password", "key-access-token", "login_response"}) {
      EXPECT_FALSE(store.contains(key)) << key;
    }
  }
  backend_.on("/v1/app/login", Reply{502, "<html>", "text/html"});
  auto unreadable = sign_in();
  ASSERT_FALSE(unreadable);
  // Only the start is compared, because the rest is the parser's own text.
  EXPECT_TRUE(unreadable.error().starts_with("Response parse error (google-login, HTTP 502 Bad Gateway): "))
      << unreadable.error();
}

TEST_F(GoogleLogin, WithoutStoreKeyTheSignInRunsAndTheWriteFails) {
  // Undoes the unlocking from SetUp. The one backend request shows that the missing key is noticed
  // at the write, after the backend has accepted the sign-in.
  ss::clear_master_key();
  backend_.on("/v1/app/login", Reply{200, R"({"code":200,"data":{}})"});
  auto r = sign_in();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "secure store not initialized");
  EXPECT_EQ(backend_.requests().size(), 1u);
}

// A build without a backend address: the Google part runs, the backend
// step is refused at once.
TEST_F(GoogleLogin, BuildWithoutBackendSendsNothing) {
  if (!velk_lib::api::configured_addresses().primary.empty()) GTEST_SKIP() << "this build has a backend";
  auto o = options();
  // Without the override the flow falls back to the build's configured address, which is empty
  // here.
  o.base_url.reset();
  auto r = sign_in(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), velk_lib::api::k_no_backend);
  EXPECT_EQ(token_.requests().size(), 1u);
  EXPECT_FALSE(ss::read_store().contains("key-access-token"));
}

TEST_F(GoogleLogin, TimeLimitClosesTheListener) {
  std::optional<AuthRequest> seen;
  auto opener = std::make_shared<FakeOpener>(nullptr); // the user never comes back
  auto start = std::chrono::steady_clock::now();
  auto r = velk_test::run(velk_lib::google_login(opener, options(300ms)));
  auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign-in timed out \u2014 close the browser tab and try again.");
  // The 10 ms below the limit allow for timer and clock rounding.
  EXPECT_GE(spent, 290ms);
  EXPECT_LT(spent, 3s);
  ASSERT_TRUE(opener->opened());
  // A refused connection shows that the listener's port was closed when the flow ended.
  EXPECT_EQ(velk_test::connect_and_send(opener->opened()->port, "GET / HTTP/1.1\r\n\r\n"), "<refused>");
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(GoogleLogin, TimeLimitAlsoStopsATokenExchange) {
  // The token reply is held back for 5 s. With a 500 ms limit, ending within 2.5 s proves that the
  // limit cuts the exchange short instead of waiting for the reply.
  token_.on("/token", Reply{200, "{}", "application/json", 5s});
  auto opener = std::make_shared<FakeOpener>([](const AuthRequest& auth) {
    velk_test::connect_and_send(auth.port, "GET /?code=c&state=" + auth.get("state") + " HTTP/1.1\r\n\r\n");
  });
  auto start = std::chrono::steady_clock::now();
  auto r = velk_test::run(velk_lib::google_login(opener, options(500ms)));
  auto spent = std::chrono::steady_clock::now() - start;
  opener->join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign-in timed out \u2014 close the browser tab and try again.");
  EXPECT_LT(spent, 2500ms);
  EXPECT_EQ(velk_test::connect_and_send(opener->opened()->port, "GET / HTTP/1.1\r\n\r\n"), "<refused>");
  EXPECT_TRUE(backend_.requests().empty());
}

} // namespace
