// The Google sign-in: helpers, ID-token checks, and the loopback flow
// against a fake browser and a fake token endpoint.
#include <regex>

#include <gtest/gtest.h>

#include "../api/fake_backend.hpp"
#include "oauth_fixture.hpp"

namespace go = velk_lib::google_oauth;
using velk_test::AuthRequest;
using velk_test::FakeOpener;
using velk_test::id_token;
using velk_test::Reply;
using namespace std::chrono_literals;

namespace {

// Claim checks compare against this fixed moment, so their results don't depend on the clock of
// the machine. In the claims table, exp 1750000100 lies 100 seconds after it and passes, while
// 1749999999 lies one second before it and counts as expired.
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1750000000));

// The fields are filled by position, so a reordering of go::Settings has to be followed here. The
// client ID and the issuer are repeated as literals inside the test tokens and must stay equal to
// them, or the good tokens fail the audience and issuer checks.
go::Settings settings_for(const std::string& token_endpoint) {
  return go::Settings{"https://accounts.test/o/oauth2/v2/auth", token_endpoint, "1234-abc.apps.example.test",
                      "GOCSPX-testsecret_testsecret_1234", "https://accounts.test"};
}

TEST(OAuthHelpers, PercentDecoding) {
  struct Case {
    const char* in;
    // An escape that is cut short or has no hex digits is kept as text. In "%%41" the first
    // percent sign is followed by "%4", so it stays, and the "%41" after it becomes "A", which
    // gives "%A". The lone byte from "%e9" is not valid UTF-8 and comes back as the replacement
    // character U+FFFD, whose three bytes are EF BF BD.
    const char* out;
  } cases[] = {
      {"%41", "A"},           {"a%4", "a%4"},   {"%4", "%4"},   {"%", "%"},
      {"%zz", "%zz"},         {"a+b", "a b"},   {"%2B", "+"},   {"%e9", "\xEF\xBF\xBD"},
      {"%C3%A9", "\xC3\xA9"}, {"4%2F0", "4/0"}, {"%%41", "%A"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(go::percent_decode(c.in), c.out) << c.in;
}

TEST(OAuthHelpers, FormEncodingPkceAndRandomValues) {
  // These are the form rules, not plain URL escaping: a space turns into "+", the characters
  // "*-._" pass unchanged and "~" is escaped. Each byte of a multi-byte character gets an escape
  // of its own, with upper-case hex digits.
  EXPECT_EQ(go::form_encode("a Z0*-._~/:?&=+%\xC3\xA9"), "a+Z0*-._%7E%2F%3A%3F%26%3D%2B%25%C3%A9");
  // RFC 7636, appendix B.
  EXPECT_EQ(go::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Unpadded base64 turns n bytes into 4n/3 characters, rounded up: 64 bytes give 86, 32 give 43
  // and 12 give 16. The first element names the pair type so that the others can be bare braces.
  for (auto [n, length] : {std::pair{64u, 86u}, {32u, 43u}, {12u, 16u}}) {
    std::string value = go::random_b64url(n);
    EXPECT_EQ(value.size(), length);
    EXPECT_TRUE(std::regex_match(value, std::regex("[A-Za-z0-9_-]+"))) << value;
  }
  EXPECT_EQ(go::random_throwaway_password().size(), 16u);
  EXPECT_NE(go::random_b64url(32), go::random_b64url(32));
  // The size is pinned because the same 491 appears as Content-Length in
  // AuthorizationUrlAndTokenRequest. A change to the page text has to update both places.
  EXPECT_EQ(go::success_page().size(), 491u);
  EXPECT_EQ(go::failure_page().size(), 489u);
  EXPECT_NE(go::success_page().find("<h1>Sign-in complete</h1>"), std::string::npos);
  EXPECT_NE(go::failure_page().find("<h1>Sign-in failed</h1>"), std::string::npos);
  EXPECT_NE(go::failure_page().find("#f28b82"), std::string::npos);
}

TEST(OAuthHelpers, TokenResponses) {
  // A null member reads as absent, an unknown member is skipped whatever its type, and a blank
  // after the object is accepted.
  auto full =
      go::read_token_response(R"({"id_token":"x","error":null,"other":[1],"error_description":"d"} )");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id_token, "x");
  EXPECT_EQ(full->error, std::nullopt);
  EXPECT_EQ(full->error_description, "d");
  // The rejected bodies cover empty input, text that is not JSON, an id_token of the wrong type,
  // an array instead of an object, and extra text after a complete object.
  for (const char* bad : {"", "<html>", R"({"id_token":5})", "[]", R"({"a":1} x)"}) {
    EXPECT_FALSE(go::read_token_response(bad)) << bad;
  }
}

TEST(OAuthHelpers, IdTokenClaims) {
  // The token endpoint can stay empty because extract_email works on a token already at hand and
  // no request is made.
  const go::Settings s = settings_for("");
  // The braces are left out so that the rows can wrap the claims themselves, as the rows that
  // build a token from separate pieces do.
  const std::string good_claims = R"("iss":"https://accounts.test","aud":"1234-abc.apps.example.test",)"
                                  R"("exp":1750000100,"email_verified":true,"email":"ann@example.com")";
  struct Case {
    const char* name;
    std::string token;
    std::string result; // e-mail, or the start of the error text
  } cases[] = {
      {"good", id_token("{" + good_claims + "}"), "ann@example.com"},
      {"audience list",
       id_token(R"({"iss":"https://accounts.test","aud":["x","1234-abc.apps.example.test"],"exp":1750000100,)"
                R"("email_verified":true,"email":"ann@example.com"})"),
       "ann@example.com"},
      {"two pieces", velk_test::b64url("{}") + "." + velk_test::b64url("{" + good_claims + "}"),
       "ann@example.com"},
      {"one piece", velk_test::b64url("{" + good_claims + "}"), "Malformed id_token (no payload)."},
      {"wrong issuer",
       id_token(R"({"iss":"https://evil.test","aud":"1234-abc.apps.example.test","exp":1750000100,)"
                R"("email_verified":true,"email":"a@b"})"),
       "id_token issuer"},
      {"other audience",
       id_token(
           R"({"iss":"https://accounts.test","aud":"other","exp":1750000100,"email_verified":true,"email":"a@b"})"),
       "id_token audience"},
      {"audience list without us",
       id_token(
           R"({"iss":"https://accounts.test","aud":["other"],"exp":1750000100,"email_verified":true,"email":"a@b"})"),
       "id_token audience"},
      {"expired",
       id_token(R"({"iss":"https://accounts.test","aud":"1234-abc.apps.example.test","exp":1749999999,)"
                R"("email_verified":true,"email":"a@b"})"),
       "id_token has expired"},
      {"no expiry",
       id_token(
           R"({"iss":"https://accounts.test","aud":"1234-abc.apps.example.test","email_verified":true,"email":"a@b"})"),
       "id_token has no expiry"},
      {"not verified",
       id_token(R"({"iss":"https://accounts.test","aud":"1234-abc.apps.example.test","exp":1750000100,)"
                R"("email_verified":false,"email":"a@b"})"),
       "id_token e-mail address is not verified"},
      {"verified missing",
       id_token(
           R"({"iss":"https://accounts.test","aud":"1234-abc.apps.example.test","exp":1750000100,"email":"a@b"})"),
       "id_token e-mail address is not verified"},
      {"no e-mail",
       id_token(R"({"iss":"https://accounts.test","aud":"1234-abc.apps.example.test","exp":1750000100,)"
                R"("email_verified":true,"email":5})"),
       "id_token missing email claim."},
      {"padding", "e30." + velk_test::b64url("{" + good_claims + "}") + "==.sig", "id_token base64: "},
      {"not JSON", "e30." + velk_test::b64url("{oops") + ".sig", "id_token json: "},
  };
  // The payload is the second piece, so a token of two pieces is enough and one piece is
  // malformed. Each failing row breaks one thing, which shows which check answers. A missing
  // email_verified counts like false, an audience list passes if one entry is the client ID, and
  // "=" padding after the payload is refused at the base64 step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = go::extract_email(c.token, s, now);
    // A result with an "@" and no blank is an e-mail address and must match in full. Anything else
    // is the start of an error text, because the base64 and JSON errors go on with details that
    // the table does not fix.
    if (c.result.find('@') != std::string::npos && c.result.find(' ') == std::string::npos) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_TRUE(r.error().starts_with(c.result)) << r.error();
    }
  }
}

// The flow tests call run_inner, which takes no clock argument, so exp is set far beyond the fixed
// time used above. The token can be pasted into the JSON text without escaping, since base64url
// and dots contain no quotes or backslashes.
const std::string valid_token_reply() {
  return std::string(R"({"access_token":"at","id_token":")") +
         id_token(R"({"iss":"https://accounts.test","aud":"1234-abc.apps.example.test","exp":4102444800,)"
                  R"("email_verified":true,"email":"ann@example.com"})") +
         R"("})";
}

// The three members show one sign-in from three sides. The page is empty when the listener closes
// without an answer, and the request is empty when the opener was never called.
struct FlowResult {
  std::expected<std::string, std::string> outcome;
  std::string page; // what the browser received
  std::optional<AuthRequest> request;
};

// One sign-in whose browser sends `request(state)` to the listener.
FlowResult sign_in(const go::Settings& settings, std::function<std::string(const std::string&)> request,
                   std::expected<void, std::string> open_result = {}) {
  // The outcome starts as an error so that a FlowResult can be built before the flow has run; the
  // value from run_inner replaces it.
  FlowResult out{std::unexpected(std::string("not run")), {}, {}};
  std::mutex mutex;
  // The browser lambda captures locals by reference and runs on the opener's own thread. That
  // works because join() below ends the thread before any of those locals goes away.
  auto opener = std::make_shared<FakeOpener>(
      [&](const AuthRequest& auth) {
        // The state is taken from the authorization URL, as a browser would carry it back. The
        // exchange blocks until the listener closes the connection, so it is done before the lock
        // is taken.
        std::string page = velk_test::connect_and_send(auth.port, request(auth.get("state")));
        std::lock_guard lock(mutex);
        out.page = page;
      },
      open_result);
  out.outcome = velk_test::run(go::run_inner(opener, settings));
  // The flow can finish while the browser thread is still storing its page. Without this join, the
  // caller could read out.page too early.
  opener->join();
  out.request = opener->opened();
  return out;
}

TEST(OAuthFlow, AuthorizationUrlAndTokenRequest) {
  velk_test::FakeBackend token;
  token.on("/token", Reply{200, valid_token_reply()});
  // The code passes through two encodings. "4%2F0abc" in the redirect is decoded to "4/0abc", and
  // the token request must encode it again as "4%2F0abc".
  auto r = sign_in(settings_for(token.base() + "token"), [](const std::string& state) {
    return "GET /?code=4%2F0abc&state=" + state + " HTTP/1.1\r\n\r\n";
  });
  ASSERT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_EQ(*r.outcome, "ann@example.com");
  EXPECT_TRUE(r.page.ends_with(go::success_page())) << r.page;
  EXPECT_TRUE(r.page.starts_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 491\r\n"
      "Connection: close\r\n\r\n"));

  ASSERT_TRUE(r.request);
  const auto& auth = *r.request;
  EXPECT_TRUE(
      auth.url.starts_with("https://accounts.test/o/oauth2/v2/auth?client_id=1234-abc.apps.example.test&"
                           "redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << auth.url;
  // The parameter names are compared as a list, so their order in the URL counts as well as their
  // presence.
  std::vector<std::string> names;
  for (const auto& p : auth.params) names.push_back(p.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                      "code_challenge_method", "state", "access_type", "prompt"}));
  EXPECT_EQ(auth.get("redirect_uri"), "http://127.0.0.1:" + std::to_string(auth.port));
  EXPECT_EQ(auth.get("response_type"), "code");
  EXPECT_EQ(auth.get("scope"), "openid email profile");
  // get() returns decoded values, so the raw URL is searched here to see that the blanks in the
  // scope are sent as "+".
  EXPECT_NE(auth.url.find("scope=openid+email+profile"), std::string::npos);
  EXPECT_EQ(auth.get("code_challenge_method"), "S256");
  EXPECT_EQ(auth.get("access_type"), "online");
  EXPECT_EQ(auth.get("prompt"), "select_account");
  // 43 characters are what 32 bytes give in unpadded base64url. For the challenge those are the 32
  // bytes of a SHA-256 hash.
  EXPECT_EQ(auth.get("state").size(), 43u);
  EXPECT_EQ(auth.get("code_challenge").size(), 43u);

  auto requests = token.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  std::smatch m;
  // The pattern fixes the order and encoding of the whole body and leaves two parts open: the
  // port, and the verifier of 86 characters, which corresponds to 64 random bytes.
  ASSERT_TRUE(
      std::regex_match(body, m,
                       std::regex("code=4%2F0abc&client_id=1234-abc.apps.example.test&client_secret=GOCSPX-"
                                  "testsecret_testsecret_1234&redirect_uri=http%3A%2F%2F127.0.0.1%3A([0-9]+)"
                                  "&grant_type=authorization_code&code_verifier=([A-Za-z0-9_-]{86})")))
      << body;
  EXPECT_EQ(m[1].str(), std::to_string(auth.port));
  // Hashing the verifier from the token request must give the challenge from the URL, which proves
  // that both belong to the same sign-in.
  EXPECT_EQ(go::pkce_challenge(m[2].str()), auth.get("code_challenge"));
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
}

TEST(OAuthFlow, Redirects) {
  velk_test::FakeBackend token;
  token.on("/token", Reply{200, valid_token_reply()});
  const std::string page_success = std::string(go::success_page());
  const std::string page_failure = std::string(go::failure_page());
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> request;
    std::string outcome; // e-mail on success, else the error text
    std::string page;    // what the browser sees ("" for nothing)
  } cases[] = {
      {"code then state", [](auto s) { return "GET /?code=c1&state=" + s + " HTTP/1.1\r\nHost: x\r\n\r\n"; },
       "ann@example.com", page_success},
      {"state then code", [](auto s) { return "GET /?state=" + s + "&code=c2 HTTP/1.1\r\n\r\n"; },
       "ann@example.com", page_success},
      {"code, state and error",
       [](auto s) { return "GET /?code=c3&error=x&state=" + s + "&junk HTTP/1.1\r\n\r\n"; },
       "ann@example.com", page_success},
      {"error only", [](auto) { return std::string("GET /?error=access_denied HTTP/1.1\r\n\r\n"); },
       "Google returned error: access_denied", page_failure},
      {"code only", [](auto) { return std::string("GET /?code=c HTTP/1.1\r\n\r\n"); },
       "Redirect missing code/state.", page_failure},
      {"no query", [](auto) { return std::string("GET / HTTP/1.1\r\n\r\n"); }, "Redirect missing code/state.",
       page_failure},
      {"wrong state", [](auto) { return std::string("GET /?code=c&state=forged HTTP/1.1\r\n\r\n"); },
       "OAuth state mismatch \u2014 possible CSRF.", page_failure},
      {"empty connection", [](auto) { return std::string(); }, "No HTTP request received on loopback.", ""},
      {"8192 bytes without a line end", [](auto) { return std::string(8192, 'G'); },
       "No HTTP request received on loopback.", ""},
      {"one part", [](auto) { return std::string("GET\r\n"); }, "Malformed request line.", ""},
      {"line end early, more follows",
       [](auto s) { return "GET /?code=c4&state=" + s + " HTTP/1.1\r\n" + std::string(9000, 'x'); },
       "ann@example.com", page_success},
  };
  // A code with a matching state wins even when an error parameter comes along, and "junk" without
  // "=" does no harm. Once a request line has been understood, the browser gets a page, also on
  // failure. Without a usable line the connection closes with no reply, hence the empty page in
  // those rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sign_in(settings_for(token.base() + "token"), c.request);
    // Error texts in this table contain blanks and the e-mail address does not, so a blank tells
    // the two kinds of outcome apart.
    if (c.outcome.find(' ') == std::string::npos) {
      ASSERT_TRUE(r.outcome) << r.outcome.error();
      EXPECT_EQ(*r.outcome, c.outcome);
    } else {
      ASSERT_FALSE(r.outcome);
      EXPECT_EQ(r.outcome.error(), c.outcome);
    }
    if (c.page.empty()) {
      EXPECT_EQ(r.page, "");
    } else {
      EXPECT_TRUE(r.page.ends_with(c.page)) << r.page.substr(0, 120);
    }
  }
  // Percent-decoded code reaches the token request; the later code wins.
  auto before = token.requests().size();
  auto r = sign_in(settings_for(token.base() + "token"),
                   [](auto s) { return "GET /?code=first&code=a%2Fb+c&state=" + s + " HTTP/1.1\r\n\r\n"; });
  ASSERT_TRUE(r.outcome);
  EXPECT_TRUE(token.requests()[before].body.starts_with("code=a%2Fb+c&"));
}

TEST(OAuthFlow, SecondConnectionIsNeverServed) {
  // The token exchange takes a while, so the listener is still bound when
  // the second connection arrives; it is queued but never answered.
  velk_test::FakeBackend token;
  // The delay of 800 ms keeps the sign-in running while the browser makes its second connection.
  token.on("/token", Reply{200, valid_token_reply(), "application/json", 800ms});
  std::string first, second;
  auto opener = std::make_shared<FakeOpener>([&](const AuthRequest& auth) {
    const std::string request = "GET /?code=c&state=" + auth.get("state") + " HTTP/1.1\r\n\r\n";
    first = velk_test::connect_and_send(auth.port, request);
    // The wait of 3 s outlasts the token exchange. A refused connection would return "<refused>"
    // and fail the comparison with "" below, so the test also shows that the port was still bound.
    second = velk_test::connect_and_send(auth.port, request, 3s);
  });
  auto r = velk_test::run(go::run_inner(opener, settings_for(token.base() + "token")));
  opener->join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(first.ends_with(go::success_page()));
  EXPECT_EQ(second, "");
  EXPECT_EQ(token.requests().size(), 1u);
}

TEST(OAuthFlow, TokenEndpointReplies) {
  velk_test::FakeBackend token;
  struct Case {
    const char* name;
    Reply reply;
    std::string error_prefix;
  } cases[] = {
      {"error with description", Reply{400, R"({"error":"invalid_grant","error_description":"Bad code"})"},
       "Google token error: invalid_grant \u2014 Bad code"},
      {"error only", Reply{400, R"({"error":"invalid_grant"})"}, "Google token error: invalid_grant"},
      {"error and id_token", Reply{200, R"({"error":"e","id_token":"x.e30.y"})"}, "Google token error: e"},
      {"no id_token", Reply{200, R"({"access_token":"a"})"}, "No id_token in response."},
      {"unreadable", Reply{502, "<html>bad gateway</html>", "text/html"}, "Token response parse: "},
  };
  // An error member wins even if the reply has status 200 and an id_token. The description is
  // added after a dash when there is one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token.on("/token", c.reply);
    auto r = sign_in(settings_for(token.base() + "token"),
                     [](auto s) { return "GET /?code=c&state=" + s + " HTTP/1.1\r\n\r\n"; });
    ASSERT_FALSE(r.outcome);
    EXPECT_TRUE(r.outcome.error().starts_with(c.error_prefix)) << r.outcome.error();
    // A matching prefix of equal length means an exact match. The unreadable reply is left out
    // because its text ends with the parser's own message.
    if (std::string(c.name) != "unreadable") {
      EXPECT_EQ(r.outcome.error().size(), c.error_prefix.size());
    }
  }
  auto dead = sign_in(settings_for(velk_test::dead_base() + "token"),
                      [](auto s) { return "GET /?code=c&state=" + s + " HTTP/1.1\r\n\r\n"; });
  ASSERT_FALSE(dead.outcome);
  EXPECT_TRUE(dead.outcome.error().starts_with("Token exchange failed: ")) << dead.outcome.error();
}

TEST(OAuthFlow, OpenerFailureIsReportedAndTheFlowWaits) {
  velk_test::FakeBackend token;
  token.on("/token", Reply{200, valid_token_reply()});
  // The fake opener starts its browser thread even when it returns an error, so the redirect still
  // arrives and the sign-in can succeed. The capture is ended before the first assertion that
  // could leave the test.
  testing::internal::CaptureStderr();
  auto r = sign_in(
      settings_for(token.base() + "token"),
      [](auto s) { return "GET /?code=c&state=" + s + " HTTP/1.1\r\n\r\n"; },
      std::unexpected(std::string("no browser")));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_NE(err.find("[google_oauth] Could not open browser (no browser). Visit: " + r.request->url + "\n"),
            std::string::npos)
      << err;
}

TEST(OAuthFlow, BadAuthorizationEndpoint) {
  auto s = settings_for("http://127.0.0.1:1/token");
  // The bracket of the IPv6 host is never closed, so the URL cannot be parsed. The opener has no
  // browser function, and its empty opened() shows that it was not called.
  s.auth_endpoint = "https://[::1/o/oauth2/v2/auth";
  auto opener = std::make_shared<FakeOpener>(nullptr);
  auto r = velk_test::run(go::run_inner(opener, s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Bad auth URL: ")) << r.error();
  EXPECT_FALSE(opener->opened());
}

// A build without the settings (or with some of them) says which to set,
// before any listener or browser.
TEST(OAuthFlow, MissingSettingsAreNamed) {
  const std::string lead = "This build has no Google sign-in: configure it with ";
  struct Case {
    const char* name;
    go::Settings settings;
    std::string text;
  } cases[] = {
      {"none", go::Settings{},
       lead + "VELK_GOOGLE_CLIENT_ID, VELK_GOOGLE_CLIENT_SECRET, VELK_GOOGLE_AUTH_ENDPOINT, "
              "VELK_GOOGLE_TOKEN_ENDPOINT and VELK_GOOGLE_ISSUER"},
      {"no issuer",
       [] {
         auto s = settings_for("http://127.0.0.1:1/token");
         s.issuer.clear();
         return s;
       }(),
       lead + "VELK_GOOGLE_ISSUER"},
      {"no secret or token endpoint",
       [] {
         auto s = settings_for("");
         s.client_secret.clear();
         return s;
       }(),
       lead + "VELK_GOOGLE_CLIENT_SECRET and VELK_GOOGLE_TOKEN_ENDPOINT"},
      {"all", settings_for("http://127.0.0.1:1/token"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(go::missing_settings(c.settings), c.text);
    // Complete settings would start a real listener and wait for a redirect that no browser sends,
    // so this row ends after the text check.
    if (c.text.empty()) continue;
    auto opener = std::make_shared<FakeOpener>(nullptr);
    EXPECT_EQ(velk_test::run(go::run_inner(opener, c.settings)),
              (std::expected<std::string, std::string>(std::unexpected(c.text))));
    EXPECT_FALSE(opener->opened());
  }
}

} // namespace
