// The account commands through the command handler, against HTTPS fake
// backends on 127.0.0.1 and a real store keyed by the fallback key file (a
// private bus without any Secret Service): the exact requests, the exact
// store difference, the answers, the flows and overlapping commands.
#include <sys/resource.h>
#include <thread>

#include "account_fixture.hpp"
#include "api/settings.hpp"
#include "models/records.hpp"
#include "util/log.hpp"

namespace ss = velk_lib::secure_store;
using namespace velk_test;
using namespace std::chrono_literals;

namespace {

// The identifier comes from the build's own settings, so the expected bodies below hold for
// whatever value the build was given.
const std::string app_id(velk_lib::api::application_id());

// ---- request bodies, exactly as they go on the wire --------------------------

std::string login_body(const std::string& user, const std::string& password,
                       const std::string& device = "dev-1") {
  // The text is compared byte for byte, so member order matters, and so does the difference
  // between the number 6 and texts such as "3". The arguments go in unescaped and must not contain
  // quotes or backslashes. The last piece uses the delimiter J because the version text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  return R"({"allow_direct_signup":"NO","application_id":")" + app_id +
         R"(","application_version":"1.1.1","application_version_code":6,"brand":"Linux","device_id":")" +
         device +
         R"(","device_type":"3","isRooted":"false","is_google_request":"NO","last_login_ip":"","model":"Linux PC",)"
         R"("onesignal_push_subscription_id":")" +
         device + R"(","osName":"Linux","osPlatform":"x86_64","osVersion":"Desktop","password":")" +
         password + R"(","return_server_configuration":"NO","username":")" + user +
         R"J(","vpnAppVersion":"1.1.1 (6)"})J";
}

std::string sign_up_body(const std::string& user, const std::string& password,
                         const std::string& device = "dev-1") {
  // Compared with the login body, this one adds the country, the e-mail verification switch, the
  // password confirmation and a udid equal to the device identity. It drops the direct sign-up,
  // Google and server configuration members.
  return R"({"application_id":")" + app_id +
         R"(","application_version":"1.1.1","application_version_code":6,"brand":"Linux","country":"US","device_id":")" +
         device +
         R"(","device_type":"3","enable_email_verification":"1","isRooted":"false","last_login_ip":"","model":"Linux PC",)"
         R"("onesignal_push_subscription_id":")" +
         device + R"(","osName":"Linux","osPlatform":"x86_64","osVersion":"Desktop","password":")" +
         password + R"(","password_confirmation":")" + password + R"(","udid":")" + device +
         R"(","username":")" + user + R"J(","vpnAppVersion":"1.1.1 (6)"})J";
}

std::string verify_body(const std::string& user, const std::string& token) {
  // The code travels as text, so leading zeros survive: "0042" in the sign-up flow must not turn
  // into 42. No device data is part of this request.
  return R"({"application_id":")" + app_id + R"(","token":")" + token + R"(","token_type":"1","username":")" +
         user + R"("})";
}

std::string resend_body(const std::string& user, const std::string& password) {
  // Both resend contexts use this body and differ in the path alone. The password member is
  // present even when there is nothing to put in it; it is then an empty text.
  return R"({"application_id":")" + app_id + R"(","password":")" + password + R"(","username":")" + user +
         R"(","verification_type":"2"})";
}

std::string forgot_body(const std::string& user) {
  // This is the resend body without the password. A resend in the reset context goes to the same
  // path, so that member is what tells the two requests apart.
  return R"({"application_id":")" + app_id + R"(","username":")" + user + R"(","verification_type":"2"})";
}

// ---- replies and what the page gets from them ---------------------------------

// A sign-in reply: the backend names the user and a password of its own, and
// sends its servers out of priority order, one without ip_id.
const std::string accepted_login =
    R"({"code":200,"message":"ok","data":{"user_info":{"user_name":"ann","user_password":"srv-pw"},)"
    R"("servers":[{"vpn_server_id":1,"ip_id":10,"priority":5,"countryName":"Sweden","ip":"192.0.2.1:443"},)"
    R"({"vpn_server_id":2,"ip_id":20,"priority":1,"server_name":"Fast"},{"vpn_server_id":3,"priority":0},)"
    R"({"vpn_server_id":4,"ip_id":40}]}})";

std::string page_server(int id, int ip, int priority, const std::string& country = "",
                        const std::string& name = "") {
  // Members that the backend left out appear as empty texts or 0, and a missing priority becomes
  // 999. In accepted_login, server 3 has no ip_id and is dropped although its priority 0 would put
  // it first. The others come out as 2, 1, 4 with priorities 1, 5 and 999.
  return R"({"vpnServerId":)" + std::to_string(id) + R"(,"ipId":)" + std::to_string(ip) +
         R"(,"countryName":")" + country + R"(","countryShortCode":"","serverName":")" + name +
         R"(","serverCity":"","isFree":0,"vpnType":0,"typeTxt":"","priority":)" + std::to_string(priority) +
         R"(,"isFastServer":0,"isGaming":0,"isOnlineStream":0})";
}

std::string page_user(const std::string& name) {
  // Everything but the name has the value that the page gets when the backend sends no
  // subscription data: zeros, false and null.
  return R"({"userName":")" + name +
         R"(","userType":0,"isUserExpired":false,"expireInDays":null,"validityDate":null,)"
         R"("subscriptionEndAction":null,"isExpired":false,"daysRemaining":null,"expiryDateText":null})";
}

// The login result of `accepted_login`, members in declared order, servers
// by priority.
const std::string accepted_result = R"({"userInfo":)" + page_user("ann") + R"(,"servers":[)" +
                                    page_server(2, 20, 1, "", "Fast") + "," +
                                    page_server(1, 10, 5, "Sweden") + "," + page_server(4, 40, 999) + "]}";

// The stored form of a reply's account data.
std::string stored_data(const std::string& reply) {
  // The expected store text is produced by the same record types that the program uses, so it
  // follows their member order and defaults. The tests thus check that the right data was stored;
  // the format itself is not spelled out here.
  auto record = velk_lib::models::read_record<velk_lib::models::SignUpResponse>(reply);
  // A function that returns a value cannot use ASSERT, so a bad reply is recorded as a failure and
  // the next line tests again before it dereferences anything.
  EXPECT_TRUE(record && record->data);
  return record && record->data ? velk_lib::models::to_json_text(*record->data) : "";
}

// Commands that read a reply share this body. The status goes into the expected texts as "HTTP 502
// Bad Gateway", so a change here breaks those rows.
const Reply html_error{502, "<html><body>Bad gateway</body></html>", "text/html"};

// ---- the table runner ------------------------------------------------------------

// One request the backend must have received: path with query, and body
// ("{device}" stands for a new random device identity).
struct Sent {
  std::string target;
  std::string body;
};

// One of the three members is set, through the helpers below. If a value is present, expect_answer
// returns before it looks at the error members.
struct Expect {
  std::optional<std::string> value;      // the answer as JSON text
  std::optional<std::string> error;      // the exact error text
  std::optional<std::string> error_part; // or a part of it
};

Expect value(std::string v) { return {std::move(v), {}, {}}; }
Expect error(std::string e) { return {{}, std::move(e), {}}; }
Expect error_with(std::string part) { return {{}, {}, std::move(part)}; }

enum class Setup {
  answered,     // the fake backend answers from `replies`
  refused,      // nothing listens at the backend address
  no_store_key, // no key loaded: reads are empty, writes fail
};

// Rows are written by position, so a new member belongs at the end or every table has to change.
// An empty pair of braces means something different per member: no arguments of its own for args,
// and a null JSON value for seed and difference, which run_table treats as an empty object.
struct Row {
  std::string name;
  Setup setup = Setup::answered;
  std::map<std::string, Reply> replies; // by path
  json seed = json::object();           // store members besides "device_id"
  std::optional<json> args;             // else the table's
  Expect expect;
  json difference = json::object();
  std::vector<Sent> sent;
};

// Without a placeholder this is a plain comparison. Otherwise the expected text becomes a regular
// expression in which each "{device}" stands for the form of a version 4 UUID. For example,
// "a.{device}" turns into "a\." followed by that form. Each placeholder is matched on its own.
bool body_matches(const std::string& expected, const std::string& actual) {
  std::string pattern;
  std::size_t from = 0;
  // The step of 8 is the length of "{device}", so the search goes on right after the placeholder.
  for (std::size_t at; (at = expected.find("{device}", from)) != std::string::npos; from = at + 8) {
    for (char c : expected.substr(from, at - from)) {
      // JSON text is full of braces, and the version text has dots and parentheses. They must be
      // escaped to match themselves instead of acting as pattern signs.
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
      pattern += c;
    }
    pattern += "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  }
  // Finding a placeholder moves from to 8 or more, so 0 means that there was none and the pattern
  // is not needed.
  if (from == 0) return expected == actual;
  for (char c : expected.substr(from)) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return std::regex_match(actual, std::regex(pattern));
}

void expect_common_form(const Recorded& r) {
  EXPECT_EQ(r.method, "POST");
  auto header = [&](const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(header("Pragma"), "no-cache");
  EXPECT_EQ(header("Expires"), "0");
}

// An ASSERT here leaves this function and not the caller, so run_table still checks the store and
// the requests after a wrong answer.
void expect_answer(const Outcome& out, const Expect& expect) {
  if (expect.value) {
    ASSERT_TRUE(out) << out.error();
    // The answer is compared as text, so the order of its members is part of the check.
    EXPECT_EQ(out->dump(), *expect.value);
    return;
  }
  ASSERT_FALSE(out) << out->dump();
  if (expect.error) {
    EXPECT_EQ(out.error(), *expect.error);
  }
  // A partial text is used where the rest comes from a parser or the network library. "onnect",
  // for example, fits both "connect" and "Connect".
  if (expect.error_part) {
    EXPECT_NE(out.error().find(*expect.error_part), std::string::npos) << out.error();
  }
}

class Commands : public AccountTest {
protected:
  // The session named "bare" has no Secret Service, so the key has to come from the fallback file
  // that load_key asks for.
  const char* session() const override { return "bare"; }

  void SetUp() override {
    AccountTest::SetUp();
    load_key();
  }

  void load_key() {
    // The key is loaded through the real command, as if the user had accepted the key file.
    // Without a key, writes to the store fail and each seeded row would stop at its set-up.
    auto accepted = call("accept_file_fallback");
    ASSERT_TRUE(accepted) << accepted.error();
  }

  // Each row runs in a world of its own: new key, empty directory, new backend. The row then
  // checks the answer, the change in the store and the requests, in that order. A failed ASSERT in
  // this function ends the whole table, while a failed EXPECT lets the later rows run.
  void run_table(const std::string& command, const json& args, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(command + ": " + row.name);
      // The key held in memory goes first and the files after it, so that load_key below makes a
      // new pair and nothing of the previous row is left.
      ss::clear_master_key();
      std::filesystem::remove_all(dir_);
      // A backend per row means that requests() holds this row's requests alone and no count has
      // to be subtracted.
      TlsBackend backend;
      for (const auto& [path, reply] : row.replies) backend.on(path, reply);
      // call() builds its command bodies anew each time and reads primary_ then, so setting the
      // address here is early enough.
      primary_ = row.setup == Setup::refused ? dead_base() : backend.base();
      if (row.setup != Setup::no_store_key) {
        load_key();
        json seed = row.seed;
        // The device identity is seeded so that the request bodies are predictable and no newly
        // made identity shows up in the store difference. The assignment also turns a null seed
        // into an object. Rows without a key cannot be seeded, which is why their bodies expect
        // "{device}".
        seed["device_id"] = "dev-1";
        ASSERT_TRUE(ss::write_store(seed));
      }
      // The snapshot is taken after seeding, so the difference shows what the command did and not
      // what the set-up wrote.
      const json before = ss::read_store();

      expect_answer(call(command, row.args ? *row.args : args), row.expect);

      if (row.setup == Setup::no_store_key) {
        EXPECT_FALSE(ss::store_exists()) << "nothing may be written without a key";
      } else {
        // A row that writes {} for its difference holds a null value here, while store_difference
        // returns an empty object. The two would not compare equal without this step.
        const json expected = row.difference.is_null() ? json::object() : row.difference;
        EXPECT_EQ(store_difference(before, ss::read_store()), expected);
      }
      auto requests = backend.requests();
      // The count has to match before the loop, because the loop uses the same index for the
      // expected list.
      ASSERT_EQ(requests.size(), row.sent.size());
      for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target, row.sent[i].target);
        EXPECT_TRUE(body_matches(row.sent[i].body, requests[i].body))
            << "expected " << row.sent[i].body << "\n     got " << requests[i].body;
        expect_common_form(requests[i]);
      }
    }
  }
};

// ---- sign-in and session -------------------------------------------------------

TEST_F(Commands, Login) {
  const json args = {{"username", "ann@example.com"}, {"password", "typed-pw"}};
  // The body has the password as typed, while the stored one afterwards is the backend's own
  // "srv-pw".
  const Sent sent{"/v1/app/login", login_body("ann@example.com", "typed-pw")};
  // The reply is a success without user_info, used for the row in which the typed name and
  // password have to be stored instead.
  const std::string no_user = R"({"code":200,"data":{"servers":[]}})";
  // This is the complete expected change in the store. The marker is a new random UUID on each
  // login, which store_difference reports as "<new uuid>" when it has the right form. Members that
  // are not listed, such as kill_switch_enabled in one of the rows, must stay as they were.
  const json session = {{"logged_user_name", "ann"},
                        {"logged_user_password", "srv-pw"},
                        {"key-access-token", "<new uuid>"},
                        {"login_response", stored_data(accepted_login)}};
  // The code inside the body decides over success, so an empty object is a failed login. Code 200
  // without data is a separate error. Failures leave the store untouched, even an old user name in
  // it. Without a key the request is still sent, and the command fails afterwards when it tries to
  // store the session.
  run_table("login", args,
            {
                {"accepted",
                 Setup::answered,
                 {{"/v1/app/login", {200, accepted_login}}},
                 {},
                 {},
                 value(accepted_result),
                 session,
                 {sent}},
                {"accepted, an extra argument member is ignored",
                 Setup::answered,
                 {{"/v1/app/login", {200, accepted_login}}},
                 {},
                 json{{"username", "ann@example.com"}, {"password", "typed-pw"}, {"extra", 1}},
                 value(accepted_result),
                 session,
                 {sent}},
                {"accepted, a new marker replaces the old one",
                 Setup::answered,
                 {{"/v1/app/login", {200, accepted_login}}},
                 {{"key-access-token", "old"}, {"kill_switch_enabled", true}},
                 {},
                 value(accepted_result),
                 session,
                 {sent}},
                {"accepted without user_info: the typed credentials are kept",
                 Setup::answered,
                 {{"/v1/app/login", {200, no_user}}},
                 {},
                 {},
                 value(R"({"userInfo":)" + page_user("") + R"(,"servers":[]})"),
                 {{"logged_user_name", "ann@example.com"},
                  {"logged_user_password", "typed-pw"},
                  {"key-access-token", "<new uuid>"},
                  {"login_response", stored_data(no_user)}},
                 {sent}},
                {"refused with a message",
                 Setup::answered,
                 {{"/v1/app/login", {401, R"({"code":401,"message":"Wrong e-mail or password"})"}}},
                 {{"logged_user_name", "old"}},
                 {},
                 error("Wrong e-mail or password"),
                 {},
                 {sent}},
                {"refused without a message",
                 Setup::answered,
                 {{"/v1/app/login", {401, R"({"code":401})"}}},
                 {},
                 {},
                 error("Login failed"),
                 {},
                 {sent}},
                {"an empty object",
                 Setup::answered,
                 {{"/v1/app/login", {200, "{}"}}},
                 {},
                 {},
                 error("Login failed"),
                 {},
                 {sent}},
                {"code 200 without data",
                 Setup::answered,
                 {{"/v1/app/login", {200, R"({"code":200})"}}},
                 {},
                 {},
                 error("Empty response from server"),
                 {},
                 {sent}},
                {"unreadable body",
                 Setup::answered,
                 {{"/v1/app/login", html_error}},
                 {},
                 {},
                 error_with("Response parse error (login, HTTP 502 Bad Gateway): "),
                 {},
                 {sent}},
                {"refused connection", Setup::refused, {}, {}, {}, error_with("onnect"), {}, {}},
                {"no store key",
                 Setup::no_store_key,
                 {{"/v1/app/login", {200, accepted_login}}},
                 {},
                 {},
                 error("secure store not initialized"),
                 {},
                 {{"/v1/app/login", login_body("ann@example.com", "typed-pw", "{device}")}}},
            });
}

TEST_F(Commands, SyncAccount) {
  // sync_account takes no arguments; it signs in again with this stored name and password, which
  // is why they appear in the expected body.
  const json signed_in = {
      {"logged_user_name", "ann"}, {"logged_user_password", "pw1"}, {"key-access-token", "tok"}};
  const Sent sent{"/v1/app/login", login_body("ann", "pw1")};
  // The reply has a new name but no password. The stored "pw1" must therefore stay, and the
  // expected difference lists the name and the account data only. The one server has no priority
  // and reaches the page with 999.
  const std::string renamed =
      R"({"code":200,"data":{"user_info":{"user_name":"ann2"},"servers":[{"vpn_server_id":7,"ip_id":8}]}})";
  // The body's code counts here as well: code 500 under HTTP status 200 is a failed sync, and the
  // text "200" is accepted like the number. A stored password that is a number counts as missing.
  // In that case, and without a key, the command answers "Not logged in" before it sends anything,
  // unlike login.
  run_table(
      "sync_account", json::object(),
      {
          {"accepted: new data, the backend's name, the marker untouched",
           Setup::answered,
           {{"/v1/app/login", {200, renamed}}},
           signed_in,
           {},
           value(R"({"userInfo":)" + page_user("ann2") + R"(,"servers":[)" + page_server(7, 8, 999) + "]}"),
           {{"logged_user_name", "ann2"}, {"login_response", stored_data(renamed)}},
           {sent}},
          {"refused with a message",
           Setup::answered,
           {{"/v1/app/login", {500, R"({"code":500,"message":"Maintenance"})"}}},
           signed_in,
           {},
           error("Maintenance"),
           {},
           {sent}},
          {"refused without a message",
           Setup::answered,
           {{"/v1/app/login", {200, R"({"code":500})"}}},
           signed_in,
           {},
           error("Sync failed"),
           {},
           {sent}},
          {"code 200 without data",
           Setup::answered,
           {{"/v1/app/login", {200, R"({"code":"200"})"}}},
           signed_in,
           {},
           error("Empty response from server"),
           {},
           {sent}},
          {"unreadable body",
           Setup::answered,
           {{"/v1/app/login", html_error}},
           signed_in,
           {},
           error_with("Response parse error (login, HTTP 502 Bad Gateway): "),
           {},
           {sent}},
          {"refused connection", Setup::refused, {}, signed_in, {}, error_with("onnect"), {}, {}},
          {"no stored password",
           Setup::answered,
           {{"/v1/app/login", {200, renamed}}},
           {{"logged_user_name", "ann"}, {"logged_user_password", 5}},
           {},
           error("Not logged in"),
           {},
           {}},
          {"no store key",
           Setup::no_store_key,
           {{"/v1/app/login", {200, renamed}}},
           {},
           {},
           error("Not logged in"),
           {},
           {}},
      });
}

TEST_F(Commands, CheckAuthAndGetLoginData) {
  // Both commands work from the store alone, so the last member of every row, the list of expected
  // requests, is empty.
  const json stored = {{"key-access-token", "tok"}, {"login_response", stored_data(accepted_login)}};
  // The marker counts if it is a text; its value is not compared with anything. A number in its
  // place reads as signed out, and so does a store without a key. Neither is reported as an error.
  run_table("check_auth", json::object(),
            {
                {"marker stored", Setup::answered, {}, stored, {}, value("true"), {}, {}},
                {"marker that is not a text",
                 Setup::answered,
                 {},
                 {{"key-access-token", 1}},
                 {},
                 value("false"),
                 {},
                 {}},
                {"nothing stored", Setup::answered, {}, {}, {}, value("false"), {}, {}},
                {"no store key", Setup::no_store_key, {}, {}, {}, value("false"), {}, {}},
            });
  // The answer is rebuilt from the stored account data and must equal the one that login gave,
  // with the servers filtered and sorted again. Damaged JSON text gives the parser's error, of
  // which the position is checked. A value that is not a text counts as no session.
  run_table(
      "get_login_data", json::object(),
      {
          {"stored account data, rebuilt and sorted",
           Setup::answered,
           {},
           stored,
           {},
           value(accepted_result),
           {},
           {}},
          {"stored text that is not JSON",
           Setup::answered,
           {},
           {{"login_response", "{\"user_info\":"}},
           {},
           error_with(" at line 1 column "),
           {},
           {}},
          {"stored number", Setup::answered, {}, {{"login_response", 5}}, {}, error("Not logged in"), {}, {}},
          {"nothing stored", Setup::answered, {}, {}, {}, error("Not logged in"), {}, {}},
          {"no store key", Setup::no_store_key, {}, {}, {}, error("Not logged in"), {}, {}},
      });
}

// ---- sign-up, codes, password reset -----------------------------------------------

TEST_F(Commands, SignUp) {
  // The leading blank and the capital letters are deliberate test data: the name must reach the
  // backend, the store and the answer without trimming or a change of case.
  const std::string user = " New@Example.com";
  const json args = {{"username", user}, {"password", "pw"}, {"confirmPassword", "pw"}};
  const Sent sent{"/v1/app/sign-up", sign_up_body(user, "pw")};
  // The pending name and password are stored before the request goes out, so they are expected
  // even in the rows where the backend refuses or cannot be reached. verify_otp later signs in
  // with this password.
  const json pending = {{"pending_username", user}, {"pending_password", "pw"}};
  auto reply = [](int status, const std::string& body) {
    return std::map<std::string, Reply>{{"/v1/app/sign-up", {status, body}}};
  };
  // The two checks that come before the network show in the rows without a request: the passwords
  // must be equal, with "pw " and "pw" counted as different, and the pending values must be
  // stored. An empty message from the backend is passed on as an empty error, whereas a missing
  // one is replaced by "Sign up failed".
  run_table("sign_up", args,
            {
                {"accepted",
                 Setup::answered,
                 reply(200, R"({"code":200,"data":{"user_info":{"user_name":"x"}}})"),
                 {},
                 {},
                 value("\" New@Example.com\""),
                 pending,
                 {sent}},
                {"accepted, code as text",
                 Setup::answered,
                 reply(200, R"({"code":"200"})"),
                 {},
                 {},
                 value("\" New@Example.com\""),
                 pending,
                 {sent}},
                {"refused with a message",
                 Setup::answered,
                 reply(409, R"({"code":409,"message":"Already taken"})"),
                 {},
                 {},
                 error("Already taken"),
                 pending,
                 {sent}},
                {"refused without a message",
                 Setup::answered,
                 reply(409, R"({"code":409})"),
                 {},
                 {},
                 error("Sign up failed"),
                 pending,
                 {sent}},
                {"refused with an empty message",
                 Setup::answered,
                 reply(400, R"({"code":400,"message":""})"),
                 {},
                 {},
                 error(""),
                 pending,
                 {sent}},
                {"an empty object",
                 Setup::answered,
                 reply(200, "{}"),
                 {},
                 {},
                 error("Sign up failed"),
                 pending,
                 {sent}},
                {"unreadable body",
                 Setup::answered,
                 {{"/v1/app/sign-up", html_error}},
                 {},
                 {},
                 error_with("Response parse error (sign-up, HTTP 502 Bad Gateway): "),
                 pending,
                 {sent}},
                {"refused connection", Setup::refused, {}, {}, {}, error_with("onnect"), pending, {}},
                {"a confirmation with a trailing blank",
                 Setup::answered,
                 reply(200, R"({"code":200})"),
                 {},
                 json{{"username", user}, {"password", "pw"}, {"confirmPassword", "pw "}},
                 error("Passwords do not match"),
                 {},
                 {}},
                {"no store key",
                 Setup::no_store_key,
                 reply(200, R"({"code":200})"),
                 {},
                 {},
                 error("secure store not initialized"),
                 {},
                 {}},
            });
}

TEST_F(Commands, VerifyOtp) {
  const json args = {{"username", "ann@example.com"}, {"token", "1234"}, {"otpContext", "sign_up"}};
  const Sent verify{"/v1/app/token-verification", verify_body("ann@example.com", "1234")};
  // The password is not among the arguments of verify_otp, so the sign-in after a confirmed code
  // can take it only from here.
  const json pending = {{"pending_username", "ann@example.com"}, {"pending_password", "pend-pw"}};
  // The map answers both steps, the code check and the login after it. The helpers below copy it
  // and replace one reply, so that a row can break one step and leave the other working.
  const std::map<std::string, Reply> confirmed = {{"/v1/app/token-verification", {200, R"({"code":200})"}},
                                                  {"/v1/app/login", {200, accepted_login}}};
  auto with_login = [&](Reply login) {
    auto r = confirmed;
    r["/v1/app/login"] = std::move(login);
    return r;
  };
  auto with_verify = [&](Reply v) {
    auto r = confirmed;
    r["/v1/app/token-verification"] = std::move(v);
    return r;
  };
  // Only otpContext changes; the name and the code stay, so the rows with another context still
  // expect the same verification body.
  auto context = [&](const char* c) {
    json a = args;
    a["otpContext"] = c;
    return a;
  };
  // This is the answer when the code was right but no session came of it, either because the
  // context is a reset or because the login afterwards failed.
  const std::string no_login = R"({"isLoginSuccess":false,"loginData":null})";
  // Exactly "sign_up" leads to a login; "Sign_up" is handled as a reset. Once the code is
  // confirmed, a failed login is not an error: the answer says isLoginSuccess false and the
  // pending values stay. After a successful login they are set to null and not removed, so the
  // difference shows null instead of "<gone>". A missing key is noticed after both requests, when
  // the session is stored.
  run_table(
      "verify_otp", args,
      {
          {"sign-up code confirmed: signed in with the pending password",
           Setup::answered,
           confirmed,
           pending,
           {},
           value(R"({"isLoginSuccess":true,"loginData":)" + accepted_result + "}"),
           {{"logged_user_name", "ann"},
            {"logged_user_password", "srv-pw"},
            {"key-access-token", "<new uuid>"},
            {"login_response", stored_data(accepted_login)},
            {"pending_username", nullptr},
            {"pending_password", nullptr}},
           {verify, {"/v1/app/login", login_body("ann@example.com", "pend-pw")}}},
          {"reset code confirmed",
           Setup::answered,
           confirmed,
           pending,
           context("forgot_pass"),
           value(no_login),
           {},
           {verify}},
          {"a context that differs only in case is a reset",
           Setup::answered,
           confirmed,
           pending,
           context("Sign_up"),
           value(no_login),
           {},
           {verify}},
          {"refused with a message",
           Setup::answered,
           with_verify({422, R"({"code":422,"message":"Code expired"})"}),
           pending,
           {},
           error("Code expired"),
           {},
           {verify}},
          {"refused without a message",
           Setup::answered,
           with_verify({422, R"({"code":422})"}),
           pending,
           {},
           error("Invalid code"),
           {},
           {verify}},
          {"an empty object",
           Setup::answered,
           with_verify({200, "{}"}),
           pending,
           {},
           error("Invalid code"),
           {},
           {verify}},
          {"unreadable body",
           Setup::answered,
           with_verify(html_error),
           pending,
           {},
           error_with("Response parse error (token-verification, HTTP 502 Bad Gateway): "),
           {},
           {verify}},
          {"refused connection", Setup::refused, {}, pending, {}, error_with("onnect"), {}, {}},
          {"sign-in refused after the code: no error, the pending keys stay",
           Setup::answered,
           with_login({401, R"({"code":401,"message":"no"})"}),
           pending,
           {},
           value(no_login),
           {},
           {verify, {"/v1/app/login", login_body("ann@example.com", "pend-pw")}}},
          {"sign-in without data after the code",
           Setup::answered,
           with_login({200, R"({"code":200})"}),
           pending,
           {},
           value(no_login),
           {},
           {verify, {"/v1/app/login", login_body("ann@example.com", "pend-pw")}}},
          {"sign-in reply unreadable after the code",
           Setup::answered,
           with_login(html_error),
           pending,
           {},
           value(no_login),
           {},
           {verify, {"/v1/app/login", login_body("ann@example.com", "pend-pw")}}},
          {"no pending password: an empty one is sent",
           Setup::answered,
           with_login({200, R"({"code":200,"data":{}})"}),
           {},
           {},
           value(R"({"isLoginSuccess":true,"loginData":{"userInfo":)" + page_user("") + R"(,"servers":[]}})"),
           {{"logged_user_name", "ann@example.com"},
            {"logged_user_password", ""},
            {"key-access-token", "<new uuid>"},
            {"login_response", stored_data(R"({"code":200,"data":{}})")},
            {"pending_username", nullptr},
            {"pending_password", nullptr}},
           {verify, {"/v1/app/login", login_body("ann@example.com", "")}}},
          {"no store key: confirmed and signed in, but nothing can be stored",
           Setup::no_store_key,
           confirmed,
           {},
           {},
           error("secure store not initialized"),
           {},
           {verify, {"/v1/app/login", login_body("ann@example.com", "", "{device}")}}},
      });
}

TEST_F(Commands, ResendOtp) {
  const json args = {{"username", "ann"}, {"otpContext", "sign_up"}};
  const json pending = {{"pending_username", "ann"}, {"pending_password", "pend-pw"}};
  const std::string sign_up_path = "/v1/app/resend-email-verification";
  const std::string reset_path = "/v1/app/reset-password-token-request";
  // The pending password belongs to the expected body although the caller passes only a name and a
  // context.
  const Sent sent{sign_up_path, resend_body("ann", "pend-pw")};
  // Both paths get the same reply, so an answer alone cannot show which one was used. The target
  // in the list of expected requests does that.
  auto reply = [&](int status, const std::string& body) {
    return std::map<std::string, Reply>{{sign_up_path, {status, body}}, {reset_path, {status, body}}};
  };
  // A pending password that is null, absent or unreadable for want of a key is sent as an empty
  // text, and the request still goes out. The command writes nothing to the store in any of the
  // rows.
  run_table("resend_otp", args,
            {
                {"sign-up context",
                 Setup::answered,
                 reply(200, R"({"code":200})"),
                 pending,
                 {},
                 value("null"),
                 {},
                 {sent}},
                {"reset context carries the pending password too",
                 Setup::answered,
                 reply(200, R"({"code":200})"),
                 pending,
                 json{{"username", "ann"}, {"otpContext", "forgot_pass"}},
                 value("null"),
                 {},
                 {{reset_path, resend_body("ann", "pend-pw")}}},
                {"after a completed sign-up an empty password",
                 Setup::answered,
                 reply(200, R"({"code":200})"),
                 {{"pending_username", nullptr}, {"pending_password", nullptr}},
                 {},
                 value("null"),
                 {},
                 {{sign_up_path, resend_body("ann", "")}}},
                {"refused with a message",
                 Setup::answered,
                 reply(429, R"({"code":429,"message":"Slow down"})"),
                 pending,
                 {},
                 error("Slow down"),
                 {},
                 {sent}},
                {"refused without a message",
                 Setup::answered,
                 reply(200, R"({"code":500})"),
                 pending,
                 {},
                 error("Failed to resend code"),
                 {},
                 {sent}},
                {"unreadable body",
                 Setup::answered,
                 {{sign_up_path, html_error}},
                 pending,
                 {},
                 error_with("Response parse error (resend-otp, HTTP 502 Bad Gateway): "),
                 {},
                 {sent}},
                {"refused connection", Setup::refused, {}, pending, {}, error_with("onnect"), {}, {}},
                {"no store key: sent with an empty password",
                 Setup::no_store_key,
                 reply(200, R"({"code":200})"),
                 {},
                 {},
                 value("null"),
                 {},
                 {{sign_up_path, resend_body("ann", "")}}},
            });
}

TEST_F(Commands, ForgotPassword) {
  const json args = {{"username", "ann"}};
  const std::string path = "/v1/app/reset-password-token-request";
  const Sent sent{path, forgot_body("ann")};
  // The pending password is seeded to show that it stays out of this request, whereas resend_otp
  // would send it to the same path.
  const json pending = {{"pending_password", "pend-pw"}};
  // The reply's data may be a plain text here, which must not lead to a parse error. The request
  // needs no device identity and no stored value, so the command succeeds without a key too.
  run_table("forgot_password", args,
            {
                {"accepted",
                 Setup::answered,
                 {{path, {200, R"({"code":200,"data":"sent"})"}}},
                 pending,
                 {},
                 value("null"),
                 {},
                 {sent}},
                {"refused with a message",
                 Setup::answered,
                 {{path, {404, R"({"code":404,"message":"No such user"})"}}},
                 {},
                 {},
                 error("No such user"),
                 {},
                 {sent}},
                {"an empty object",
                 Setup::answered,
                 {{path, {200, "{}"}}},
                 {},
                 {},
                 error("Failed to send reset code"),
                 {},
                 {sent}},
                {"unreadable body",
                 Setup::answered,
                 {{path, html_error}},
                 {},
                 {},
                 error_with("Response parse error (forgot-password, HTTP 502 Bad Gateway): "),
                 {},
                 {sent}},
                {"refused connection", Setup::refused, {}, {}, {}, error_with("onnect"), {}, {}},
                {"no store key",
                 Setup::no_store_key,
                 {{path, {200, R"({"code":200})"}}},
                 {},
                 {},
                 value("null"),
                 {},
                 {sent}},
            });
}

TEST_F(Commands, ResetPassword) {
  const json args = {{"username", "ann"}, {"password", "new-pw"}, {"confirmPassword", "new-pw"}};
  const std::string path = "/v1/app/reset-password";
  // This body has three members and, unlike the other account requests, no application_id.
  const Sent sent{path, R"({"password":"new-pw","password_confirmation":"new-pw","username":"ann"})"};
  // The old password is seeded to show that a successful reset does not touch the stored
  // credentials, not even when the reply names a user and a password.
  const json signed_in = {
      {"logged_user_name", "ann"}, {"logged_user_password", "old-pw"}, {"key-access-token", "t"}};
  // The confirmation is compared exactly, so "New-pw" does not match "new-pw" and the command ends
  // before any request. Without a key the reset still works, since it neither reads nor writes
  // anything that it needs from the store.
  run_table(
      "reset_password", args,
      {
          {"accepted: stored credentials stay as they were",
           Setup::answered,
           {{path, {200, R"({"code":200,"data":{"user_info":{"user_name":"ann","user_password":"x"}}})"}}},
           signed_in,
           {},
           value("null"),
           {},
           {sent}},
          {"a confirmation that differs in case",
           Setup::answered,
           {{path, {200, R"({"code":200})"}}},
           signed_in,
           json{{"username", "ann"}, {"password", "new-pw"}, {"confirmPassword", "New-pw"}},
           error("Passwords do not match"),
           {},
           {}},
          {"refused with a message",
           Setup::answered,
           {{path, {400, R"({"code":400,"message":"Too short"})"}}},
           signed_in,
           {},
           error("Too short"),
           {},
           {sent}},
          {"refused without a message",
           Setup::answered,
           {{path, {400, R"({"code":400})"}}},
           signed_in,
           {},
           error("Password reset failed"),
           {},
           {sent}},
          {"unreadable body",
           Setup::answered,
           {{path, html_error}},
           signed_in,
           {},
           error_with("Response parse error (reset-password, HTTP 502 Bad Gateway): "),
           {},
           {sent}},
          {"refused connection", Setup::refused, {}, signed_in, {}, error_with("onnect"), {}, {}},
          {"no store key",
           Setup::no_store_key,
           {{path, {200, R"({"code":200})"}}},
           {},
           {},
           value("null"),
           {},
           {sent}},
      });
}

TEST_F(Commands, CallsUseTheStoredBaseAddress) {
  // A second backend, apart from the fixture's own, makes it visible which address was used: the
  // stored one must get the single request and the primary none.
  TlsBackend stored;
  stored.on("/v1/app/reset-password-token-request", {200, R"({"code":200})"});
  ASSERT_TRUE(ss::write_store({{"temp-base-url", stored.base()}}));
  EXPECT_EQ(call("forgot_password", {{"username", "ann"}}), Outcome(nullptr));
  EXPECT_EQ(stored.requests().size(), 1u);
  EXPECT_TRUE(backend_.requests().empty()) << "the primary address is not used while one is stored";
}

// A build without a backend address: every account command is refused at
// once with the same text, and nothing reaches any backend (before, the
// calls went to "v1/app/..." and looked the host "v1" up).
TEST_F(Commands, BuildWithoutBackendRefusesAtOnce) {
  // The addresses are read each time a command starts, so clearing them here is enough to act as a
  // build without a backend.
  primary_ = "";
  fallbacks_ = {};
  // The store has credentials and a pending password so that no command can stop earlier for
  // another reason. Without them, sync_account would answer "Not logged in" and the test would say
  // nothing about the missing address.
  ASSERT_TRUE(ss::write_store({{"logged_user_name", "ann"},
                               {"logged_user_password", "pw"},
                               {"pending_password", "pw"},
                               {"device_id", "dev-1"}}));
  // One object serves login, sign-up and reset; login ignores the extra confirmation.
  const json account = {{"username", "ann"}, {"password", "pw"}, {"confirmPassword", "pw"}};
  const std::pair<const char*, json> commands[] = {
      {"login", account},
      {"sync_account", json::object()},
      {"sign_up", account},
      {"verify_otp", {{"username", "ann"}, {"token", "4242"}, {"otpContext", "sign_up"}}},
      {"resend_otp", {{"username", "ann"}, {"otpContext", "sign_up"}}},
      {"forgot_password", {{"username", "ann"}}},
      {"reset_password", account},
      {"resolve_base_url", json::object()},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(name, args), Outcome(std::unexpected(std::string(velk_lib::api::k_no_backend))));
    // The time limit separates a refusal made on the spot from one that follows a failed name
    // lookup or a connection attempt that ran into its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_FALSE(ss::get_str("temp-base-url"));
}

// ---- Google sign-in -----------------------------------------------------------------

// The command as program start registers it, in a build without the Google
// sign-in settings (the README's builds): a plain text, no browser, and the
// program goes on answering. Its own options were once a temporary of the
// co_await expression, destroyed twice ("free(): invalid pointer").
TEST_F(Commands, GoogleSignInWithoutItsSettings) {
  // A build with either setting could get further than the refusal and open a real browser, so the
  // test is skipped there.
  if (!velk_lib::api::google_client_id().empty() || !velk_lib::api::google_auth_endpoint().empty()) {
    GTEST_SKIP() << "this build has Google sign-in settings";
  }
  const std::string refused =
      "This build has no Google sign-in: configure it with VELK_GOOGLE_CLIENT_ID, VELK_GOOGLE_CLIENT_SECRET, "
      "VELK_GOOGLE_AUTH_ENDPOINT, VELK_GOOGLE_TOKEN_ENDPOINT and VELK_GOOGLE_ISSUER";
  // The command is repeated, and check_auth is called after it, to show that the refusal leaves
  // the program able to answer.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(call("google_login"), Outcome(std::unexpected(refused)));
  }
  EXPECT_EQ(call("check_auth"), Outcome(false));
  EXPECT_TRUE(backend_.requests().empty());
}

// ---- backend address -------------------------------------------------------------

TEST_F(Commands, ResolveBaseUrl) {
  // Primary reachable: stored, no fallback contacted.
  TlsBackend fallback;
  // The fallback is reachable, so its empty request list below shows that it was not asked and not
  // merely that it failed.
  fallbacks_ = {fallback.base()};
  EXPECT_EQ(call("resolve_base_url"), Outcome(nullptr));
  EXPECT_EQ(ss::get_str("temp-base-url"), backend_.base());
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_TRUE(backend_.requests()[0].target.starts_with("/ping.php?nocache="));
  EXPECT_TRUE(fallback.requests().empty());

  // Primary down, one fallback of several answers: it is stored.
  ss::clear_master_key();
  load_key();
  TlsBackend stalled, wrong, answering;
  // The answer would come after 3 s, beyond both probe limits of 800 and 400 ms in
  // AccountTest::bodies, so this address must lose even though it replies in the end.
  stalled.on("/ping.php", {200, "{nonce}", "text/plain", 3s});
  // Status 200 with a foreign text, as a login page of a public network would give, must not count
  // as reachable.
  wrong.on("/ping.php", {200, "captive portal", "text/html"});
  primary_ = dead_base();
  // One of the five addresses answers properly, and it is neither first nor last. The result
  // therefore can't come from simply taking an end of the list.
  fallbacks_ = {dead_base(), stalled.base(), wrong.base(), answering.base(), dead_base()};
  ASSERT_TRUE(ss::write_store({{"device_id", "dev-1"}}));
  // The device identity is already stored, so the chosen address is the only change that may
  // appear.
  const json before = ss::read_store();
  EXPECT_EQ(call("resolve_base_url"), Outcome(nullptr));
  EXPECT_EQ(store_difference(before, ss::read_store()), (json{{"temp-base-url", answering.base()}}));

  // Everything down: the text, and the stored address stays.
  fallbacks_ = {dead_base(), dead_base()};
  // The stored address is dead as well. When no probe succeeds, it must be kept anyway, and the
  // whole store is compared to show that.
  ASSERT_TRUE(ss::write_store({{"temp-base-url", dead_base()}}));
  const json stored = ss::read_store();
  EXPECT_EQ(call("resolve_base_url"),
            Outcome(std::unexpected(std::string("No reachable endpoint. Check your internet connection."))));
  EXPECT_EQ(ss::read_store(), stored);

  // Found, but no key to store it with.
  ss::clear_master_key();
  fallbacks_ = {answering.base()};
  // The probe itself needs no key. The working address is found first, and the error comes from
  // the attempt to store it.
  EXPECT_EQ(call("resolve_base_url"), Outcome(std::unexpected(std::string("secure store not initialized"))));
  EXPECT_FALSE(ss::store_exists());
}

// ---- flows -------------------------------------------------------------------------

TEST_F(Commands, SignUpCodeThenSignedIn) {
  // The three replies serve one run through sign-up, code and login; each step builds on what the
  // previous one left in the store.
  backend_.on("/v1/app/sign-up", {200, R"({"code":200})"});
  backend_.on("/v1/app/token-verification", {200, R"({"code":200})"});
  backend_.on("/v1/app/login", {200, accepted_login});

  EXPECT_EQ(call("sign_up", {{"username", "ann@example.com"}, {"password", "pw"}, {"confirmPassword", "pw"}}),
            Outcome("ann@example.com"));
  EXPECT_EQ(ss::get_str("pending_password"), "pw");
  // A sign-up alone gives no session: the pending values are stored, the marker is not.
  EXPECT_EQ(call("check_auth"), Outcome(false));

  auto verified =
      call("verify_otp", {{"username", "ann@example.com"}, {"token", "0042"}, {"otpContext", "sign_up"}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->dump(), R"({"isLoginSuccess":true,"loginData":)" + accepted_result + "}");
  auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Index 2 is the login, after the sign-up and the code check. Its password "pw" was never passed
  // to verify_otp and must come from the pending value. The device identity was made during this
  // test, so it is read back from the store.
  EXPECT_EQ(requests[2].body, login_body("ann@example.com", "pw", ss::get_str("device_id").value()));

  json store = ss::read_store();
  EXPECT_TRUE(store["pending_username"].is_null());
  EXPECT_TRUE(store["pending_password"].is_null());
  EXPECT_EQ(call("check_auth"), Outcome(true));
  auto again = call("get_login_data");
  ASSERT_TRUE(again) << again.error();
  // Data read from the store later must equal what verify_otp handed out, so a restarted page
  // shows the same account.
  EXPECT_EQ(*again, (*verified)["loginData"]);

  // A resend now carries no password.
  backend_.on("/v1/app/resend-email-verification", {200, R"({"code":200})"});
  EXPECT_EQ(call("resend_otp", {{"username", "ann@example.com"}, {"otpContext", "sign_up"}}),
            Outcome(nullptr));
  // The pending password is null by now, and the request carries an empty text instead of an old
  // password.
  EXPECT_EQ(backend_.requests().back().body, resend_body("ann@example.com", ""));
}

TEST_F(Commands, ForgotCodeThenReset) {
  ASSERT_TRUE(
      ss::write_store({{"logged_user_name", "ann"}, {"logged_user_password", "old"}, {"device_id", "d"}}));
  // The device identity is part of the seed, so no step has a reason to add one. The comparison at
  // the end can then demand that the whole store is unchanged.
  const json before = ss::read_store();
  backend_.on("/v1/app/reset-password-token-request", {200, R"({"code":200})"});
  backend_.on("/v1/app/token-verification", {200, R"({"code":200})"});
  backend_.on("/v1/app/reset-password", {200, R"({"code":200})"});

  EXPECT_EQ(call("forgot_password", {{"username", "ann"}}), Outcome(nullptr));
  auto verified = call("verify_otp", {{"username", "ann"}, {"token", "7"}, {"otpContext", "forgot_pass"}});
  ASSERT_TRUE(verified) << verified.error();
  // The reset context confirms the code without signing in, although credentials are stored.
  EXPECT_EQ(verified->dump(), R"({"isLoginSuccess":false,"loginData":null})");
  EXPECT_EQ(call("reset_password", {{"username", "ann"}, {"password", "new"}, {"confirmPassword", "new"}}),
            Outcome(nullptr));

  std::vector<std::string> paths;
  for (const auto& r : backend_.requests()) paths.push_back(r.path);
  // The list shows that no login request slipped in between the three steps.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/app/reset-password-token-request",
                                             "/v1/app/token-verification", "/v1/app/reset-password"}));
  EXPECT_EQ(ss::read_store(), before);
}

TEST_F(Commands, LogoutEndsEverything) {
  backend_.on("/v1/app/login", {200, accepted_login});
  ASSERT_TRUE(call("login", {{"username", "ann"}, {"password", "pw"}}));
  // This is the state before the logout: the login has written the store, so the program no longer
  // counts as freshly installed.
  EXPECT_EQ(call("is_first_run"), Outcome(false));
  EXPECT_EQ(call("check_auth"), Outcome(true));

  EXPECT_EQ(call("logout"), Outcome(nullptr));
  EXPECT_EQ(call("is_first_run"), Outcome(true));
  EXPECT_EQ(call("check_auth"), Outcome(false));
  EXPECT_EQ(call("get_login_data"), Outcome(std::unexpected(std::string("Not logged in"))));
  backend_.on("/v1/app/sign-up", {200, R"({"code":200})"});
  // The count is taken after the earlier login, so that the sign-up below can be shown to have
  // sent nothing.
  const std::size_t sent = backend_.requests().size();
  // Logout also drops the key from memory. The sign-up cannot store its pending values and must
  // fail before its request, although the backend would have accepted it.
  EXPECT_EQ(call("sign_up", {{"username", "a"}, {"password", "p"}, {"confirmPassword", "p"}}),
            Outcome(std::unexpected(std::string("secure store not initialized"))));
  EXPECT_EQ(backend_.requests().size(), sent);
  EXPECT_FALSE(std::filesystem::exists(file(ss::key_file_name)));
  EXPECT_FALSE(std::filesystem::exists(file(ss::store_file_name)));
  // With the key and both files already gone, a second logout still has to succeed.
  EXPECT_EQ(call("logout"), Outcome(nullptr));
}

// ---- overlapping commands -----------------------------------------------------------

TEST_F(Commands, OverlappingCommandsKeepEveryChange) {
  // The sign-ins take a while at the backend; preferences and the address
  // are written meanwhile.
  backend_.on("/v1/app/login", {200, accepted_login, "application/json", 300ms});
  // The delays of 300 ms hold the commands open at the backend while other writers change the
  // store. A command that wrote back a copy read before its request would undo their changes.
  backend_.on("/v1/app/sign-up", {200, R"({"code":200})", "application/json", 300ms});
  ASSERT_TRUE(
      ss::write_store({{"device_id", "dev-1"}, {"logged_user_name", "ann"}, {"logged_user_password", "pw"}}));

  std::vector<std::future<Outcome>> running;
  // start() returns without waiting, so the three syncs, the sign-up and the address probe
  // overlap. The syncs also write the same members as each other.
  for (int i = 0; i < 3; ++i) running.push_back(start("sync_account"));
  running.push_back(start("sign_up", {{"username", "bob"}, {"password", "b"}, {"confirmPassword", "b"}}));
  running.push_back(start("resolve_base_url"));
  std::thread preferences([] {
    // 40 writes with pauses of 10 ms last at least 400 ms, longer than the delayed replies, so the
    // writes fall before, during and after those of the commands.
    for (int i = 0; i < 40; ++i) {
      auto done = ss::update_store([&](json& store) { store["pref" + std::to_string(i % 4)] = i; });
      EXPECT_TRUE(done) << done.error();
      std::this_thread::sleep_for(10ms);
    }
  });
  // Every future is waited for before the store is examined; the thread is joined after that for
  // the same reason.
  for (auto& f : running) {
    auto out = wait(f);
    EXPECT_TRUE(out) << out.error();
  }
  preferences.join();

  json store = ss::read_store();
  EXPECT_EQ(store["logged_user_name"], "ann");
  // The password is the backend's and no longer the seeded "pw", which shows that a sync has
  // stored its result.
  EXPECT_EQ(store["logged_user_password"], "srv-pw");
  EXPECT_EQ(store["login_response"], stored_data(accepted_login));
  EXPECT_EQ(store["pending_username"], "bob");
  EXPECT_EQ(store["temp-base-url"], backend_.base());
  // The keys repeat every four rounds. The last four values of i are 36 to 39, so pref0 ends at 36
  // and pref3 at 39. A lower number would mean that a later write was lost.
  for (int p = 0; p < 4; ++p) EXPECT_EQ(store["pref" + std::to_string(p)], 36 + p);
  EXPECT_EQ(store["device_id"], "dev-1");
}

// ---- store faults and secrets ------------------------------------------------------

TEST_F(Commands, StoreThatCannotBeReadIsNeverOverwritten) {
  ASSERT_TRUE(
      ss::write_store({{"device_id", "dev-1"}, {"logged_user_name", "ann"}, {"key-access-token", "t"}}));
  // The encrypted bytes are kept as they are in the file. Comparing them later shows that the file
  // was not rewritten, not even with the same content.
  const std::string sealed = read(ss::store_file_name);
  const std::string sign_up_args = R"({"username":"bob","password":"p","confirmPassword":"p"})";

  // Out of file descriptors while the store is read.
  {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor number, so every number below it is in use. With a
    // limit equal to that number, no further descriptor can be opened. If it were 12, for example,
    // 0 to 11 are taken and the limit allows nothing from 12 on.
    int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    // Only the soft limit is lowered. The hard limit keeps its value, so the process may raise the
    // soft one again afterwards.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(next);
    // Nothing between the two limits opens a descriptor: the handler only
    // posts the task, and the command stops at its first store read.
    const int lowered = ::setrlimit(RLIMIT_NOFILE, &low);
    auto future = start("sign_up", json::parse(sign_up_args));
    Outcome out = wait(future);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The checks wait until the limit is restored. A failed ASSERT before that point would leave
    // the test early and let the rest of the program run without free descriptors.
    ASSERT_EQ(lowered, 0);
    ASSERT_FALSE(out);
    // The command must report the read error. Treating the store as empty would let the sign-up
    // write a new one over the existing session.
    EXPECT_EQ(out.error(), "could not read the store: Too many open files");
  }
  EXPECT_EQ(read(ss::store_file_name), sealed);
  EXPECT_EQ(ss::get_str("logged_user_name"), "ann");
  // The store is read before the request goes out, so a failed read means that the backend hears
  // nothing.
  EXPECT_TRUE(backend_.requests().empty());

  // A store path that cannot be read as a file at all.
  std::filesystem::rename(file(ss::store_file_name), file("kept"));
  // A directory in place of the file gives a different kind of read error, one that does not go
  // away by itself. The real store was moved to "kept" before.
  std::filesystem::create_directory(file(ss::store_file_name));
  auto out = call("sign_up", json::parse(sign_up_args));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "could not read the store: Is a directory");
  // The directory must remain and stay empty: the command may neither replace it nor put a file
  // inside it.
  EXPECT_TRUE(std::filesystem::is_directory(file(ss::store_file_name)));
  EXPECT_TRUE(std::filesystem::is_empty(file(ss::store_file_name)));
}

TEST_F(Commands, PasswordsStayOutOfLogsAndErrors) {
  // The most detailed level is chosen so that every message the commands can log ends up in the
  // captured text.
  velk_lib::log::init(velk_lib::log::Timestamps::milliseconds, "trace", "never");
  // One distinct password per source, so that a failure message tells which path let it through:
  // the typed login, the backend's reply, the pending sign-up and the reset.
  const std::vector<std::string> secrets = {"typed-pw-1", "srv-pw", "pend-pw-2", "new-pw-3"};
  // A sign-in reply that cannot be read echoes the password back.
  backend_.on("/v1/app/login",
              {502, R"({"code":500,"password":"typed-pw-1","user_password":"srv-pw",)", "text/html"});
  backend_.on("/v1/app/sign-up", {200, R"({"code":200})"});
  backend_.on("/v1/app/token-verification", {200, R"({"code":200})"});
  backend_.on("/v1/app/reset-password",
              {200, R"({"code":400,"data":{"user_info":{"user_password":"new-pw-3"}}})"});

  testing::internal::CaptureStderr();
  // The answers are collected first and judged after the capture has ended, so that output of
  // failed checks does not mix with the log that is being searched.
  std::vector<Outcome> answers;
  answers.push_back(call("login", {{"username", "ann"}, {"password", "typed-pw-1"}}));
  answers.push_back(
      call("sign_up", {{"username", "ann"}, {"password", "pend-pw-2"}, {"confirmPassword", "pend-pw-2"}}));
  answers.push_back(
      call("sign_up", {{"username", "ann"}, {"password", "pend-pw-2"}, {"confirmPassword", "other"}}));
  // The unreadable login reply is replaced by a good one, since verify_otp signs in after the code
  // and has to get as far as handling the backend's password.
  backend_.on("/v1/app/login", {200, accepted_login});
  answers.push_back(call("verify_otp", {{"username", "ann"}, {"token", "1"}, {"otpContext", "sign_up"}}));
  answers.push_back(call("reset_password",
                         {{"username", "ann"}, {"password", "new-pw-3"}, {"confirmPassword", "new-pw-3"}}));
  const std::string logged = testing::internal::GetCapturedStderr();
  // The level goes back to "info" before the first ASSERT, so that a failure here does not leave
  // the later tests logging at trace level.
  velk_lib::log::init(velk_lib::log::Timestamps::milliseconds, "info", "never");

  ASSERT_FALSE(answers[0]);
  // The error quotes the start of the unreadable reply, so the text has to show the member with
  // its value replaced, not merely lack the password.
  EXPECT_NE(answers[0].error().find(R"("password":"[redacted]")"), std::string::npos) << answers[0].error();
  // This guards the search below against passing for the wrong reason: in an empty log no password
  // would be found either.
  EXPECT_NE(logged.find("login <- "), std::string::npos) << "the replies are logged: " << logged;
  for (const auto& secret : secrets) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
    for (const auto& answer : answers) {
      if (!answer) {
        // Only errors are searched. A successful answer may carry the account data that the page
        // asked for.
        EXPECT_EQ(answer.error().find(secret), std::string::npos) << secret << " in " << answer.error();
      }
    }
  }
}

// ---- secure-store commands on a bus without a Secret Service ------------------------

class StoreCommands : public AccountTest {
protected:
  // The session is the same as for Commands, but SetUp loads no key here. These tests therefore
  // start as on a first run, with the decision about the key file still open.
  const char* session() const override { return "bare"; }
};

TEST_F(StoreCommands, KeyFileFallback) {
  EXPECT_EQ(call("is_first_run"), Outcome(true));
  // No Secret Service and no key file means that the program may not choose by itself; it waits
  // for the user's answer.
  EXPECT_EQ(call("secure_store_status"), Outcome("needs_decision"));
  EXPECT_EQ(call("check_auth"), Outcome(false));
  EXPECT_EQ(call("accept_file_fallback"), Outcome(nullptr));
  EXPECT_EQ(read(ss::key_file_name).size(), 32u);
  // The file holds the key in the open, so only its owner may read or write it.
  EXPECT_EQ(std::filesystem::status(file(ss::key_file_name)).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(call("is_first_run"), Outcome(true)) << "true until something writes the store";
  ASSERT_TRUE(ss::write_store({{"key-access-token", "t"}}));
  EXPECT_EQ(call("is_first_run"), Outcome(false));

  // Accepting again while the key is loaded keeps it, and so does loading
  // again: the session survives.
  const std::string key = read(ss::key_file_name);
  // A second acceptance must not make a new key, because the store written above could then no
  // longer be decrypted.
  EXPECT_EQ(call("accept_file_fallback"), Outcome(nullptr));
  EXPECT_EQ(call("secure_store_status"), Outcome("ok"));
  EXPECT_EQ(read(ss::key_file_name), key);
  EXPECT_EQ(call("check_auth"), Outcome(true));

  // The next start, when the user is asked again: the valid key file is reused.
  const std::string sealed = read(ss::store_file_name);
  // This imitates a program start: the key leaves the memory, and the key file and the store are
  // written back with their old bytes. The acceptance then has to pick up the existing key.
  ss::clear_master_key();
  write(ss::key_file_name, key);
  write(ss::store_file_name, sealed);
  EXPECT_EQ(call("accept_file_fallback"), Outcome(nullptr));
  EXPECT_EQ(read(ss::key_file_name), key);
  // The marker can be read only if the store was opened with the old key, so this shows more than
  // the equal file contents do.
  EXPECT_EQ(call("check_auth"), Outcome(true));
}

TEST_F(StoreCommands, OverlappingAcceptancesAgreeOnOneKey) {
  // Acceptances and status queries alternate, three of each, all started before the first answer
  // is awaited. A status query may see the key or not, so only its success is checked.
  std::vector<std::future<Outcome>> running;
  for (int i = 0; i < 6; ++i)
    running.push_back(start(i % 2 ? "accept_file_fallback" : "secure_store_status"));
  for (auto& f : running) EXPECT_TRUE(wait(f));
  const std::string key = read(ss::key_file_name);
  ASSERT_EQ(key.size(), 32u);
  // The key in memory must equal the one in the file. If two acceptances had each made a key, one
  // could stay loaded while the other was on disk, and the store would be unreadable after the
  // next start.
  auto loaded = ss::current_key();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::string(loaded->begin(), loaded->end()), key);
}

TEST_F(StoreCommands, KeyFileOfWrongLength) {
  // The file is one byte short of the 32 that a key needs. It must be reported and left as it is,
  // because replacing it would destroy what may be the only trace of the key.
  write(ss::key_file_name, std::string(31, 'k'));
  EXPECT_EQ(call("secure_store_status"),
            Outcome(std::unexpected(std::string("fallback key file has invalid length"))));
  EXPECT_EQ(read(ss::key_file_name), std::string(31, 'k'));
}

TEST_F(StoreCommands, LogoutWithoutKeyringRemovesBothFiles) {
  ASSERT_EQ(call("accept_file_fallback"), Outcome(nullptr));
  ASSERT_TRUE(ss::write_store({{"a", 1}}));
  // The session has no keyring to clear, so logout must get by without one and still remove both
  // files.
  EXPECT_EQ(call("logout"), Outcome(nullptr));
  EXPECT_FALSE(std::filesystem::exists(file(ss::key_file_name)));
  EXPECT_FALSE(std::filesystem::exists(file(ss::store_file_name)));
  EXPECT_EQ(call("logout"), Outcome(nullptr));
  // After the logout the question about the key file is open again, as on a first run.
  EXPECT_EQ(call("secure_store_status"), Outcome("needs_decision"));
}

TEST_F(StoreCommands, ProgramStartRegistersEveryAccountCommand) {
  // The bodies program start hands the window's bridge: none of them is a
  // placeholder any more.
  velk_lib::CommandHandler handler(app_, velk_lib::default_bodies());
  // The handler is built from default_bodies() directly and not from the fixture's bodies(), so
  // the names are looked up exactly as at program start, without the test's addresses.
  for (const char* name : {"secure_store_status", "is_first_run", "accept_file_fallback", "resolve_base_url",
                           "check_auth", "get_login_data", "login", "sync_account", "sign_up", "verify_otp",
                           "resend_otp", "forgot_password", "reset_password", "logout"}) {
    SCOPED_TRACE(name);
    // The callback shares ownership of the promise, so the promise lives until the reply has been
    // given, even if the loop were left before that.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // Arguments of the right types that reach no backend (no address is configured).
    json args = {
        {"username", "u"}, {"password", "p"}, {"confirmPassword", "q"}, {"token", "t"}, {"otpContext", "x"}};
    // One set of arguments fits all names, since members that a command does not use are ignored.
    // The passwords differ, so the commands that compare them stop there.
    ASSERT_TRUE(handler.handle({name, args}, [promise](Outcome o) { promise->set_value(std::move(o)); }));
    Outcome out = wait(future);
    // Most of these commands may fail here, for want of a key or an address. The test objects only
    // to the text that a placeholder would answer with.
    if (!out) {
      EXPECT_EQ(out.error().find("not available in this build"), std::string::npos) << out.error();
    }
  }
}

} // namespace
