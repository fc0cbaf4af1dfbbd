// The backend client against fake backends on 127.0.0.1: exact requests,
// reply reading whatever the status, transport faults, and TLS verification.
#include <regex>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/settings.hpp"
#include "fake_backend.hpp"
#include "support/test_authority.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace api = velk_lib::api;
using velk_test::FakeBackend;
using velk_test::Reply;
using velk_test::run;

namespace {

// Converted once at start-up and spliced into the expected bodies, so they follow the library's
// application id and don't repeat it as a literal.
const std::string app_id(api::application_id());

// Returns a fragment with no braces and a trailing comma, for splicing into a larger object.
// Bodies are compared as strings, so the keys must stand in the order the client writes them,
// which is byte order: "isRooted" comes before "is_google_request" because 'R' sorts before '_'.
std::string device_fields(const std::string& device) {
  return R"("application_id":")" + app_id +
         R"(","application_version":"1.1.1","application_version_code":6,"brand":"Linux","device_id":")" +
         device + R"(","device_type":"3","isRooted":"false",)";
}

// The path serves twice: as the route the fake backend answers and as the path the request must
// have. With nocache set, the target must also carry a query; without it, the target must equal
// the path.
struct CallCase {
  const char* name;
  std::function<api::Result<std::optional<int>>(const std::string& base)> call; // the reply's code
  std::string path;
  std::string body;
  bool nocache = false;
};

// Each call's reply code, so one table drives every operation.
template <class R>
api::Result<std::optional<int>> code_of(api::Result<R> r) {
  // The error text passes through unchanged, so a failing case can print what the client reported.
  if (!r) return std::unexpected(r.error());
  return std::optional<int>(r->code);
}

// Every call of the client, with the request it must send.
std::vector<CallCase> call_cases() {
  const std::string login_body =
      R"({"allow_direct_signup":"NO",)" + device_fields("dev-1") +
      R"("is_google_request":"NO","last_login_ip":"","model":"Linux PC","onesignal_push_subscription_id":"dev-1",)"
      R"("osName":"Linux","osPlatform":"x86_64","osVersion":"Desktop","password":"p\"w","return_server_configuration":"NO",)"
      R"J("username":"ann@example.com","vpnAppVersion":"1.1.1 (6)"})J";
  const std::string sign_up_body =
      "{" + device_fields("dev-2").substr(0, device_fields("dev-2").find(R"("device_id")")) +
      R"("country":"US","device_id":"dev-2","device_type":"3","enable_email_verification":"1","isRooted":"false",)"
      R"("last_login_ip":"","model":"Linux PC","onesignal_push_subscription_id":"dev-2","osName":"Linux",)"
      R"("osPlatform":"x86_64","osVersion":"Desktop","password":"pw","password_confirmation":"pw","udid":"dev-2",)"
      R"J("username":"bob","vpnAppVersion":"1.1.1 (6)"})J";
  const std::string config_body =
      R"({"connection_type":1,"ipId":-2,"password":"pw","username":"ann","vpnServerId":9223372036854775807})";

  const std::string google_body =
      R"({"allow_direct_signup":"YES",)" + device_fields("dev-1") +
      R"("is_google_request":"YES","last_login_ip":"","model":"Linux PC","onesignal_push_subscription_id":"dev-1",)"
      R"("osName":"Linux","osPlatform":"x86_64","osVersion":"Desktop","password":"throwaway",)"
      R"J("return_server_configuration":"NO","username":"ann@gmail.example","vpnAppVersion":"1.1.1 (6)"})J";

  return {
      {"login", [](auto b) { return code_of(run(api::call_login(b, "ann@example.com", "p\"w", "dev-1"))); },
       "/v1/app/login", login_body},
      {"google login",
       [](auto b) {
         return code_of(run(api::call_google_login(b, "ann@gmail.example", "throwaway", "dev-1")));
       },
       "/v1/app/login", google_body},
      {"sign-up", [](auto b) { return code_of(run(api::call_sign_up(b, "bob", "pw", "dev-2"))); },
       "/v1/app/sign-up", sign_up_body},
      {"verify", [](auto b) { return code_of(run(api::call_verify_otp(b, "ann", " 123 "))); },
       "/v1/app/token-verification",
       R"({"application_id":")" + app_id + R"(","token":" 123 ","token_type":"1","username":"ann"})"},
      {"resend after sign-up",
       [](auto b) { return code_of(run(api::call_resend_otp(b, "ann", "pw", "sign_up"))); },
       "/v1/app/resend-email-verification",
       R"({"application_id":")" + app_id + R"(","password":"pw","username":"ann","verification_type":"2"})"},
      {"resend for a reset",
       [](auto b) { return code_of(run(api::call_resend_otp(b, "ann", "", "forgot_pass"))); },
       "/v1/app/reset-password-token-request",
       R"({"application_id":")" + app_id + R"(","password":"","username":"ann","verification_type":"2"})"},
      {"resend, other context",
       [](auto b) { return code_of(run(api::call_resend_otp(b, "ann", "", "Sign_up"))); },
       "/v1/app/reset-password-token-request",
       R"({"application_id":")" + app_id + R"(","password":"","username":"ann","verification_type":"2"})"},
      {"forgot password", [](auto b) { return code_of(run(api::call_forgot_password(b, "ann"))); },
       "/v1/app/reset-password-token-request",
       R"({"application_id":")" + app_id + R"(","username":"ann","verification_type":"2"})"},
      {"reset password", [](auto b) { return code_of(run(api::call_reset_password(b, "ann", "new"))); },
       "/v1/app/reset-password", R"({"password":"new","password_confirmation":"new","username":"ann"})"},
      {"wireguard config",
       [](auto b) { return code_of(run(api::call_wireguard_config(b, "ann", "pw", INT64_MAX, -2, 1))); },
       "/v1/app/wireguard-user-con-download", config_body, true},
      {"openvpn config",
       [](auto b) { return code_of(run(api::call_openvpn_config(b, "ann", "pw", INT64_MAX, -2, 1))); },
       "/v1/app/openvpn-user-con-download", config_body, true},
      {"shadowsocks config",
       [](auto b) { return code_of(run(api::call_shadowsocks_config(b, "ann", "pw", INT64_MAX, -2, 1))); },
       "/v1/app/shadowsocks-user-con-download", config_body, true},
      {"any config path",
       [](auto b) {
         return code_of(run(api::call_vpn_config(b, "ann", "pw", "x-download", INT64_MAX, -2, 1)));
       },
       "/v1/app/x-download", config_body, true},
  };
}

TEST(BackendCalls, RequestsAreExact) {
  for (const auto& c : call_cases()) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.on(c.path, Reply{200, R"({"code":200,"message":"fine"})"});
    auto code = c.call(backend.base());
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 200);

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    if (c.nocache) {
      EXPECT_TRUE(std::regex_match(r.target, std::regex(c.path + "\\?nocache=[0-9]{13}"))) << r.target;
    } else {
      EXPECT_EQ(r.target, c.path);
    }
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : r.headers) headers[velk_lib::text::ascii_lower(name)] = value;
    EXPECT_EQ(headers, (std::map<std::string, std::string>{
                           {"accept", "*/*"},
                           {"cache-control", "no-cache, no-store, must-revalidate"},
                           {"content-length", std::to_string(c.body.size())},
                           {"content-type", "application/json"},
                           {"expires", "0"},
                           {"host", backend.base().substr(7, backend.base().size() - 8)},
                           {"pragma", "no-cache"},
                       }));
  }
}

// A build without a backend address gives every call an empty base: each
// is refused at once, with no request and no look-up of a host name.
TEST(BackendCalls, EmptyBaseIsRefusedAtOnce) {
  for (const auto& c : call_cases()) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto code = c.call("");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), "This build has no account backend: configure it with VELK_BACKEND_PRIMARY_URL");
  }
}

TEST(BackendCalls, EachDownloadCarriesANewNocache) {
  FakeBackend backend;
  backend.on("/v1/app/wireguard-user-con-download", Reply{200, R"({"code":200,"data":"AAAA"})"});
  auto first = run(api::call_wireguard_config(backend.base(), "a", "b", 1, 2, 0));
  // The pause keeps a value that follows the clock from being the same in both calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = run(api::call_wireguard_config(backend.base(), "a", "b", 1, 2, 0));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, "AAAA");
  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].target, requests[1].target);
  // A connection type of zero must be written out, not dropped as a default.
  EXPECT_NE(requests[0].body.find(R"("connection_type":0)"), std::string::npos);
}

// A readable JSON body makes the call succeed whatever the HTTP status; the caller learns of a
// failure from the body's code and message.
TEST(ReplyReading, StatusIsNeverLookedAt) {
  FakeBackend backend;
  backend.on("/v1/app/login", Reply{500, R"({"code":500,"message":"Server busy"})"});
  backend.on("/v1/app/sign-up", Reply{200, R"({"code":200})"});
  backend.on("/v1/app/openvpn-user-con-download", Reply{426, R"({"code":426,"message":"Update the app"})"});
  auto login = run(api::call_login(backend.base(), "a", "b", "d"));
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->code, 500);
  EXPECT_EQ(login->message, "Server busy");
  auto sign_up = run(api::call_sign_up(backend.base(), "a", "b", "d"));
  ASSERT_TRUE(sign_up);
  // A reply without "data" is still readable and yields an empty optional, not a parse error.
  EXPECT_EQ(sign_up->data, std::nullopt);
  auto config = run(api::call_openvpn_config(backend.base(), "a", "b", 1, 2, 1));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->code, 426);
  // The fallback text applies only when the reply has no message; here the server's own text
  // follows the marker.
  EXPECT_EQ(api::upgrade_required(config->message.value_or("Config download failed")),
            "UPGRADE_REQUIRED:Update the app");
}

TEST(ReplyReading, UnreadableBodiesQuoteTheirRedactedStart) {
  FakeBackend backend;
  // 6 characters of opening tag, 4987 of filler and 7 of closing tag make 5000, well past the
  // quoting limit.
  std::string page = "<html>" + std::string(4987, 'x') + "</html>";
  ASSERT_EQ(page.size(), 5000u);
  backend.on("/v1/app/login", Reply{502, page, "text/html"});
  auto html = run(api::call_login(backend.base(), "a", "b", "d"));
  ASSERT_FALSE(html);
  // Only the start and end of the error are fixed; the JSON parser's own wording stands between
  // them and is left unchecked.
  const std::string prefix = "Response parse error (login, HTTP 502 Bad Gateway): ";
  EXPECT_TRUE(html.error().starts_with(prefix)) << html.error();
  // The quote holds the first 200 characters, here the opening tag and 194 of filler, and the
  // ellipsis marks the cut.
  const std::string tail = " \u2014 body: " + page.substr(0, 200) + "\u2026";
  EXPECT_TRUE(html.error().ends_with(tail)) << html.error();

  // A short body is quoted whole, redacted, without the ellipsis.
  backend.on("/v1/app/token-verification", Reply{200, R"({"password":"hunter2","code":)", "text/plain"});
  auto cut = run(api::call_verify_otp(backend.base(), "a", "1"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Response parse error (token-verification, HTTP 200 OK): "))
      << cut.error();
  // The body breaks off after "code":, so it can't be parsed. Redaction therefore has to work on
  // the raw text.
  EXPECT_TRUE(cut.error().ends_with(R"( — body: {"password":"[redacted]","code":)")) << cut.error();
  EXPECT_EQ(cut.error().find("hunter2"), std::string::npos);

  // Empty body; and a characters-not-bytes cut of multi-byte text.
  backend.on("/v1/app/reset-password", Reply{204, ""});
  // An empty body is a parse error too, even under a status that promises no content.
  auto empty = run(api::call_reset_password(backend.base(), "a", "b"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Response parse error (reset-password, HTTP 204 No Content): "));
  // Each letter takes two bytes in UTF-8, so the 200-character limit keeps 400 of the 600 bytes. A
  // limit counted in bytes would keep only 100 letters.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\u00fc";
  backend.on("/v1/app/sign-up", Reply{200, umlauts, "text/plain"});
  auto wide = run(api::call_sign_up(backend.base(), "a", "b", "d"));
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().ends_with(" \u2014 body: " + umlauts.substr(0, 400) + "\u2026"));
}

TEST(ReplyReading, BodyCutShortIsAReadFailure) {
  // The header promises 100 bytes but only 12 follow. The status line has already arrived, so the
  // error can name it, and the fault is reported as a failed read, not as a parse error.
  velk_test::RawServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"code\":200,",
      std::chrono::milliseconds(0));
  auto r = run(api::call_login(server.base(), "a", "b", "d"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("login \u2014 failed reading response body (200 OK): ")) << r.error();
}

TEST(ReplyReading, BodiesAreCapped) {
  const auto reply = [](std::size_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n" + std::string(size, 'x');
  };
  // A body of exactly the limit is accepted whole; the server further down sends one byte more.
  velk_test::RawServer within(reply(api::http::k_max_body_bytes), std::chrono::milliseconds(0));
  api::http::Request request;
  request.url = within.base() + "ping.php";
  auto whole = api::http::perform(request);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->body_error);
  EXPECT_EQ(whole->body.size(), api::http::k_max_body_bytes);

  velk_test::RawServer beyond(reply(api::http::k_max_body_bytes + 1), std::chrono::milliseconds(0));
  request.url = beyond.base() + "ping.php";
  auto capped = api::http::perform(request);
  ASSERT_TRUE(capped);
  // Going over the limit doesn't fail perform() itself: the reply comes back with body_error set,
  // so this must be checked besides the result.
  ASSERT_TRUE(capped->body_error);
  EXPECT_EQ(*capped->body_error, "reply body larger than 8 MiB");
  EXPECT_LE(capped->body.size(), api::http::k_max_body_bytes);

  // The same oversized reply through a client call: the body error becomes the tail of the
  // operation's message.
  auto login = run(api::call_login(beyond.base(), "a", "b", "d"));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(),
            "login \u2014 failed reading response body (200 OK): reply body larger than 8 MiB");
}

TEST(Transport, FailuresPassTheLibraryDescription) {
  auto refused = run(api::call_login(velk_test::dead_base(), "a", "b", "d"));
  ASSERT_FALSE(refused);
  // Leaving out the first letter lets the check match "Connect" and "connect" alike.
  EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();

  // A server that accepts and never answers, against a short limit.
  velk_test::RawServer silent("", std::chrono::seconds(5));
  api::http::set_test_overrides(std::nullopt, std::chrono::milliseconds(400));
  auto start = std::chrono::steady_clock::now();
  auto stalled = run(api::call_forgot_password(silent.base(), "a"));
  auto spent = std::chrono::steady_clock::now() - start;
  // The override outlives the call, so it is cleared before any ASSERT can leave the test and pass
  // the 400 ms limit on to later tests.
  api::http::set_test_overrides(std::nullopt, std::nullopt);
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("imed out"), std::string::npos) << stalled.error();
  // The lower bound, slightly under 400 ms for timer slack, shows that the call really waited. The
  // upper bound stays below the silent server's five seconds, so the client's limit must have
  // ended the call.
  EXPECT_GE(spent, std::chrono::milliseconds(350));
  EXPECT_LT(spent, std::chrono::seconds(3));
}

TEST(Redact, HidesPasswordStringsAnywhere) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"user_password" : "abc","x":1})", R"({"user_password":"[redacted]","x":1})"},
      {R"({"password":null})", R"({"password":null})"},
      {R"({"password":5,"store_password":"s"})", R"({"password":5,"store_password":"[redacted]"})"},
      {R"({"password":"a\"b\\","next":"password"})", R"({"password":"[redacted]","next":"password"})"},
      {R"(<p>"password": "open)", R"(<p>"password": "open)"},
      {"\"password\"\n:\t\"x\" and \"user_password\":\"y\"",
       R"("password":"[redacted]" and "user_password":"[redacted]")"},
      {R"(password: "x")", R"(password: "x")"},
      {R"("Password":"x")", R"("Password":"x")"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(api::redact(c.in), c.out) << c.in;
}

TEST(ReplyReading, DebugLineIsRedacted) {
  // The debug line only appears when the target's level allows it.
  velk_lib::log::init(velk_lib::log::Timestamps::milliseconds, "velk_lib::api=debug", "never");
  testing::internal::CaptureStderr();
  FakeBackend backend;
  backend.on("/v1/app/login",
             Reply{200, R"({"code":200,"data":{"user_info":{"user_password" : "s3cret"}}})"});
  auto r = run(api::call_login(backend.base(), "a", "b", "d"));
  // Capturing ends before the first ASSERT, so a failure can't leave stderr redirected for later
  // tests.
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // Redaction applies to the logged text only; the parsed reply keeps the real value.
  EXPECT_EQ(r->data->user_info->user_password, "s3cret") << "what is returned is never redacted";
  EXPECT_NE(logged.find(R"(login <- 200 OK )" + backend.base() + R"(v1/app/login ()"), std::string::npos)
      << logged;
  // The backend sent spaces around this colon; the logged form has none because redaction rewrites
  // the whole key and value pair.
  EXPECT_NE(logged.find(R"("user_password":"[redacted]")"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

// One HTTPS backend with a certificate from a test authority: refused while
// only the system's authorities are trusted, accepted with the test
// authority, refused again for a name the certificate does not carry.
TEST(Tls, CertificatesAreVerified) {
  velk_test::TestAuthority authority(velk_test::TestAuthority::Trust::later);
  FakeBackend backend(authority.cert(), authority.key());
  backend.on("/v1/app/login", Reply{200, R"({"code":200})"});

  // This call must come before trust(), since it relies on the authority still being unknown.
  auto untrusted = run(api::call_login(backend.base("https", "localhost"), "a", "b", "d"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  authority.trust();
  auto trusted = run(api::call_login(backend.base("https", "localhost"), "a", "b", "d"));
  // The backend and certificate are the same and the authority is now trusted, so only the host
  // name can cause the refusal.
  auto wrong_name = run(api::call_login(backend.base("https", "127.0.0.1"), "a", "b", "d"));
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->code, 200);
  ASSERT_FALSE(wrong_name);
  // Only the trusted call got as far as sending a request; both refused ones stopped during the
  // TLS handshake, before any credentials were sent.
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(api::http::status_text(502), "502 Bad Gateway");
  EXPECT_EQ(api::http::status_text(200), "200 OK");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(api::http::status_text(599), "599");
}

} // namespace
