// The fake account backend as its clients see it: every call over HTTPS with
// its test authority (curl), the account flows it keeps, configurations that
// decrypt with the openssl command line and with our own decryption, and one
// log line per request.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/fake_backend.hpp"
#include "vpn/desktop/public_ip.hpp"
#include "support/background.hpp"
#include "crypto/aes.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "util/process.hpp"

namespace {

using velk_test::read_file;

using namespace std::chrono_literals;
using json = nlohmann::json;
using velk_lib::process::run;

// The download test compares these texts byte for byte after decryption, so the final newline here
// counts as part of the expected value.
const std::string wg_text = "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.99.0.2/32\n";
// The backend stores and encrypts this text as it stands, so %host% and %port% must come back
// unreplaced.
const std::string ovpn_text = "client\ndev tun\nproto udp\nremote %host% %port%\n";
// No newline at the end, unlike the other two: this text reaches the backend through a file, and
// the comparison would show a byte added or lost on the way.
const std::string ss_text = "ss://YWVzLTI1Ni1nY206c2VjcmV0@10.77.2.2:8388#bed";

// GoogleTest builds a new fixture object for each test, so each one gets its own directory, port
// and backend process. A password reset or sign-up in one test therefore cannot change the
// accounts another test sees.
class FakeBackendTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The steps below expect ca.pem, server.pem and server.key in this directory afterwards. Both
    // host names are needed, because curl checks the host in the URL against the certificate and
    // the tests use both.
    auto made = run({MAKE_AUTHORITY, dir.path().string(), "localhost", "127.0.0.1"});
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // backend starts and reads it.
    std::ofstream(dir / "ss.txt") << ss_text;
    // The extra braces around the single account and the single server make arrays of one element,
    // which the backend iterates over. The two ids must be integers, since its server lookup
    // refuses other types. The shadowsocks entry takes the {"file": PATH} form, so both ways of
    // giving a configuration are used.
    json accounts = {{"code", "4242"},
                     {"accounts", {{{"username", "ann@velk.test"}, {"password", "pw"}}}},
                     {"servers",
                      {{{"vpn_server_id", 7},
                        {"ip_id", 70},
                        {"ip", "10.77.2.2"},
                        {"countryName", "Testland"},
                        {"type", 5},
                        {"typeTxt", "WireGuard"},
                        {"configs",
                         {{"wireguard", wg_text},
                          {"openvpn", ovpn_text},
                          {"shadowsocks", {{"file", (dir / "ss.txt").string()}}}}}}}}};
    std::ofstream(dir / "accounts.json") << accounts.dump(2);
    // Port 0 lets the system choose a free port, which comes back through the ready file. The last
    // argument names the file for the process's own output, where the sign-up test later looks for
    // the mailed code.
    backend = std::make_unique<velk_test::Background>(
        std::vector<std::string>{FAKE_BACKEND, "--listen", "127.0.0.1:0", "--cert",
                                 (dir / "server.pem").string(), "--key", (dir / "server.key").string(),
                                 "--accounts", (dir / "accounts.json").string(), "--account",
                                 "bob@velk.test:b0b:with:colons", "--log", (dir / "requests.log").string(),
                                 "--ready-file", (dir / "port").string()},
        dir / "backend.log");
    // The backend binds its port, writes the number to a .tmp file and then renames it. Once this
    // name exists, its content is therefore complete and waiting for existence is enough.
    ASSERT_TRUE(velk_test::wait_until([&] { return std::filesystem::exists(dir / "port"); }, 5s))
        << read_file(dir / "backend.log");
    port = std::stoi(read_file(dir / "port"));
  }

  // The result ends in a slash, so callers append paths without a leading one. The scheme is a
  // parameter so that a test can try plain http on the TLS port.
  std::string base(const std::string& scheme = "https") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/";
  }

  // curl as an independent client; the reply body, or "" on a transport failure.
  std::string fetch(const std::string& url, const std::optional<json>& body = std::nullopt) {
    // Without --fail, curl exits with 0 even on an HTTP error status, so such a reply still
    // returns its body.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--cacert", (dir / "ca.pem").string(),
                                     url};
    velk_lib::process::Options o;
    // --data-binary turns the request into a POST and "@-" takes the body from standard input
    // unchanged. With no body the request stays a GET, which the ping and ip paths are fetched
    // with.
    if (body) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
      o.stdin_data = body->dump();
    }
    auto out = run(argv, o);
    if (!out || !out->success()) return {};
    return out->out;
  }
  // An empty or non-JSON reply gives a discarded value rather than an exception here. Calling
  // value() on it then throws, so a transport failure still fails the test.
  json post(const std::string& call, const json& body) {
    auto text = fetch(base() + "v1/app/" + call, body);
    return json::parse(text, nullptr, false);
  }
  json login(const std::string& user, const std::string& password) {
    return post("login", {{"username", user}, {"password", password}});
  }
  // The backend matches on the path without its query, so nocache does not affect which call is
  // chosen and merely shows up in the log. It logs connection_type too, but does not use it to
  // pick the configuration.
  json download(const std::string& kind, const std::string& user, const std::string& password,
                int server = 7) {
    return post(kind + "-user-con-download?nocache=1700000000000", {{"username", user},
                                                                    {"password", password},
                                                                    {"vpnServerId", server},
                                                                    {"ipId", 70},
                                                                    {"connection_type", 1}});
  }
  // The backend flushes a request's line inside the handler, before the reply goes out, so the
  // line can be read as soon as fetch() returns. Parsing throws on a line that is not complete
  // JSON.
  std::vector<json> logged() {
    std::vector<json> lines;
    std::istringstream in(read_file(dir / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  velk_test::TempDir dir;
  // Declared after dir and so destroyed before it: the directory with the certificate and logs
  // outlives this object.
  std::unique_ptr<velk_test::Background> backend;
  int port = 0;
};

TEST_F(FakeBackendTest, SignInListsTheServersAndRefusesWrongCredentials) {
  auto ok = login("ann@velk.test", "pw");
  ASSERT_EQ(ok.value("code", 0), 200) << ok;
  EXPECT_EQ(ok["data"]["user_info"]["user_name"], "ann@velk.test");
  EXPECT_EQ(ok["data"]["user_info"]["user_password"], "pw");
  EXPECT_FALSE(ok["data"]["user_info"]["is_user_expired"].get<bool>());
  // Must be an ASSERT: on a non-const json value, indexing an empty array with [0] would add a
  // null element instead of failing.
  ASSERT_EQ(ok["data"]["servers"].size(), 1u);
  EXPECT_EQ(ok["data"]["servers"][0]["vpn_server_id"], 7);
  EXPECT_EQ(ok["data"]["servers"][0]["ip"], "10.77.2.2");
  EXPECT_FALSE(ok["data"]["servers"][0].contains("configs")) << "configurations travel only encrypted";

  // An account from the command line; its password keeps every colon after the first.
  EXPECT_EQ(login("bob@velk.test", "b0b:with:colons").value("code", 0), 200);

  // Wrong letter case, an unknown name and empty fields must give the same code and message, so a
  // refusal does not reveal whether the account exists. The first entry spells out std::pair
  // because the list's element type is deduced from it.
  for (auto [user, password] : {std::pair{"ann@velk.test", "PW"}, {"nobody@velk.test", "pw"}, {"", ""}}) {
    auto refused = login(user, password);
    EXPECT_EQ(refused.value("code", 0), 401) << user;
    EXPECT_EQ(refused.value("message", ""), "Incorrect e-mail address or password");
    EXPECT_FALSE(refused.contains("data"));
  }
}

TEST_F(FakeBackendTest, SignUpNeedsTheCodeBeforeSignIn) {
  const json form = {{"username", "new@velk.test"}, {"password", "n3w"}, {"password_confirmation", "n3w"}};
  auto mismatch = form;
  // The trailing space shows that the two passwords are compared exactly, without trimming.
  mismatch["password_confirmation"] = "n3w ";
  EXPECT_EQ(post("sign-up", mismatch).value("code", 0), 422);
  EXPECT_EQ(post("sign-up", {{"username", "no-at-sign"}, {"password", "x"}, {"password_confirmation", "x"}})
                .value("code", 0),
            422);
  // Accounts from the file count as verified from the start, so this name is taken. An unverified
  // one could be signed up again.
  EXPECT_EQ(
      post("sign-up", {{"username", "ann@velk.test"}, {"password", "x"}, {"password_confirmation", "x"}})
          .value("message", ""),
      "An account with this e-mail address already exists");

  ASSERT_EQ(post("sign-up", form).value("code", 0), 200);
  // Sign-in checks the password before the verified flag: the right password gives 403 here, while
  // a wrong one would give 401.
  EXPECT_EQ(login("new@velk.test", "n3w").value("code", 0), 403) << "not confirmed yet";
  EXPECT_EQ(post("resend-email-verification", {{"username", "new@velk.test"}, {"password", "n3w"}})
                .value("code", 0),
            200);
  auto wrong =
      post("token-verification", {{"username", "new@velk.test"}, {"token", "1111"}, {"token_type", "1"}});
  EXPECT_EQ(wrong.value("code", 0), 422);
  EXPECT_EQ(wrong.value("message", ""), "The code is not valid");
  EXPECT_EQ(
      post("token-verification", {{"username", "new@velk.test"}, {"token", "4242"}, {"token_type", "1"}})
          .value("code", 0),
      200);
  EXPECT_EQ(login("new@velk.test", "n3w").value("code", 0), 200);
  // Confirmed once: neither the code nor a resend applies any more.
  EXPECT_EQ(post("token-verification", {{"username", "new@velk.test"}, {"token", "4242"}}).value("code", 0),
            422);
  EXPECT_EQ(post("resend-email-verification", {{"username", "new@velk.test"}}).value("code", 0), 404);
  // The same form that got 200 above is now refused, because the account has since been verified.
  EXPECT_EQ(post("sign-up", form).value("code", 0), 409);
  EXPECT_NE(read_file(dir / "backend.log").find("sign-up code for new@velk.test: 4242"), std::string::npos);
}

// A reset passes through two flags: the request sets reset_asked, and the right code then sets
// reset_allowed, which reset-password demands. The calls below try each step too early before
// doing it in order.
TEST_F(FakeBackendTest, PasswordResetNeedsARequestedAndConfirmedCode) {
  const json reset = {
      {"username", "ann@velk.test"}, {"password", "fresh"}, {"password_confirmation", "fresh"}};
  EXPECT_EQ(post("reset-password", reset).value("code", 0), 403) << "no code asked for";
  EXPECT_EQ(post("reset-password-token-request", {{"username", "nobody@velk.test"}}).value("code", 0), 404);
  ASSERT_EQ(post("reset-password-token-request", {{"username", "ann@velk.test"}, {"verification_type", "2"}})
                .value("code", 0),
            200);
  EXPECT_EQ(post("reset-password", reset).value("code", 0), 403) << "code not confirmed";
  EXPECT_EQ(post("token-verification", {{"username", "ann@velk.test"}, {"token", "0000"}}).value("code", 0),
            422);
  // The same call also confirms sign-ups. This account is already verified, so the code counts
  // towards the requested reset instead.
  ASSERT_EQ(post("token-verification", {{"username", "ann@velk.test"}, {"token", "4242"}}).value("code", 0),
            200);
  auto mismatch = reset;
  mismatch["password_confirmation"] = "Fresh";
  // A refused attempt leaves the permission in place, which is why the next reset succeeds without
  // a new code.
  EXPECT_EQ(post("reset-password", mismatch).value("code", 0), 422);
  EXPECT_EQ(post("reset-password", reset).value("code", 0), 200);
  EXPECT_EQ(login("ann@velk.test", "pw").value("code", 0), 401);
  EXPECT_EQ(login("ann@velk.test", "fresh").value("code", 0), 200);
  // The successful reset replaced the whole account record, which put both reset flags back to
  // false.
  EXPECT_EQ(post("reset-password", reset).value("code", 0), 403) << "one reset per confirmed code";
}

TEST_F(FakeBackendTest, ConfigurationsDecryptWithOpensslAndWithOurDecryption) {
  // "ann@velk.test_pw" is 16 bytes: the key is two copies, the IV one.
  const std::string iv = "616e6e4076656c6b2e746573745f7077";
  for (auto [kind, plain] :
       {std::pair{"wireguard", wg_text}, {"openvpn", ovpn_text}, {"shadowsocks", ss_text}}) {
    auto reply = download(kind, "ann@velk.test", "pw");
    ASSERT_EQ(reply.value("code", 0), 200) << kind << ": " << reply;
    const std::string data = reply["data"];
    velk_lib::process::Options o;
    o.stdin_data = data;
    // iv + iv is 64 hex digits, the 32 bytes AES-256 needs. This doubling fits only a 16-byte
    // joined text: with the password "fresh" it would be 19 bytes, and the second copy would be
    // cut after 13. -A reads the base64 as one unbroken line, as the backend writes it.
    auto opened = run({"openssl", "enc", "-aes-256-cbc", "-d", "-base64", "-A", "-K", iv + iv, "-iv", iv}, o);
    ASSERT_TRUE(opened && opened->success()) << kind << ": " << (opened ? opened->err : opened.error());
    EXPECT_EQ(opened->out, plain) << kind;
    auto ours = velk_lib::crypto::aes::decrypt_vpn_config("ann@velk.test", "pw", data);
    ASSERT_TRUE(ours) << kind << ": " << ours.error();
    EXPECT_EQ(*ours, plain) << kind;
  }
  // Credentials are checked before the server is looked up, so a wrong password gives 401 and the
  // two requests after it, with the right one, give 404.
  EXPECT_EQ(download("wireguard", "ann@velk.test", "wrong").value("code", 0), 401);
  EXPECT_EQ(download("wireguard", "ann@velk.test", "pw", 8).value("code", 0), 404);
  EXPECT_EQ(post("wireguard-user-con-download", {{"username", "ann@velk.test"}, {"password", "pw"}})
                .value("code", 0),
            404)
      << "no server named";
}

TEST_F(FakeBackendTest, ProbeEchoesItsQuery) {
  const std::string nonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The reply is "pong " and the whole query, so the nonce is searched for anywhere in the text:
  // here nocache comes before it.
  auto body = fetch(base() + "ping.php?nocache=1700000000000&device_id=" + nonce);
  EXPECT_NE(body.find(nonce), std::string::npos) << body;
  // HTTPS only, and only for the names its certificate carries.
  EXPECT_EQ(fetch(base("http") + "ping.php?device_id=" + nonce), "");
  EXPECT_EQ(fetch("https://localhost:" + std::to_string(port) + "/ping.php?device_id=" + nonce).find(nonce) !=
                std::string::npos,
            true);
}

TEST_F(FakeBackendTest, EchoesTheCallersAddressAsThePublicAddress) {
  EXPECT_EQ(fetch(base() + "ip"), "127.0.0.1\n");
  // The raw reply ends in a newline, and the programs' own parser must return the bare address
  // from it.
  EXPECT_EQ(velk_lib::vpn::commands::address_from_reply({200, fetch(base() + "ip")}), "127.0.0.1");
}

TEST_F(FakeBackendTest, LogsOneLinePerRequestWithoutPasswords) {
  login("ann@velk.test", "pw");
  download("openvpn", "ann@velk.test", "pw");
  post("sign-up", {{"username", "x@velk.test"}, {"password", "s3cret"}, {"password_confirmation", "s3cret"}});
  fetch(base() + "ping.php?device_id=abc");
  // A JSON string parses but is not an object, so the backend answers 400 before it looks at the
  // call. It is still logged, as the fifth line.
  fetch(base() + "v1/app/login", json("not an object"));

  auto lines = logged();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["path"], "/v1/app/login");
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["body"]["username"], "ann@velk.test");
  EXPECT_EQ(lines[0]["body"]["password"], "[redacted]");
  // This is the code inside the JSON reply, not the HTTP status, which the backend leaves alone
  // for /v1/app/ calls.
  EXPECT_EQ(lines[0]["code"], 200);
  EXPECT_EQ(lines[0]["content_type"], "application/json");
  EXPECT_EQ(lines[1]["path"], "/v1/app/openvpn-user-con-download");
  // Query values are logged as strings, while body members keep their JSON type, hence the number
  // 1 below.
  EXPECT_EQ(lines[1]["query"]["nocache"], "1700000000000");
  EXPECT_EQ(lines[1]["body"]["connection_type"], 1);
  EXPECT_EQ(lines[2]["body"]["password_confirmation"], "[redacted]");
  EXPECT_EQ(lines[3]["method"], "GET");
  EXPECT_EQ(lines[3]["query"]["device_id"], "abc");
  EXPECT_EQ(lines[4]["code"], 400);
  EXPECT_EQ(read_file(dir / "requests.log").find("s3cret"), std::string::npos);
  // Searched with its quotes, as a JSON string value would appear, so that the letters inside a
  // longer word do not count.
  EXPECT_EQ(read_file(dir / "requests.log").find("\"pw\""), std::string::npos);
}

// The account client of the programs, with its own request bodies: what the
// window will send reaches the fake and what comes back reads and decrypts.
TEST_F(FakeBackendTest, OurClientSignsInAndConnects) {
  namespace api = velk_lib::api;
  // The override outlasts this test's objects, so it is cleared right after the three calls and
  // before the first ASSERT. A failing ASSERT returns at once and would otherwise leave later
  // tests with a certificate path in a deleted directory.
  api::http::set_test_overrides(dir / "ca.pem", std::nullopt);
  // Qualified because plain run in this file means the one that starts a process.
  auto signed_in = velk_test::run(api::call_login(base(), "ann@velk.test", "pw", "dev-1"));
  auto config = velk_test::run(api::call_wireguard_config(base(), "ann@velk.test", "pw", 7, 70, 1));
  auto notice = velk_test::run(api::call_openvpn_config(base(), "ann@velk.test", "pw", 7, 70, 0));
  api::http::set_test_overrides(std::nullopt, std::nullopt);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->code, 200);
  ASSERT_TRUE(signed_in->data && signed_in->data->servers);
  EXPECT_EQ(signed_in->data->servers->at(0).vpn_server_id, 7);
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->code, 200) << config->message.value_or("");
  auto plain = velk_lib::crypto::aes::decrypt_vpn_config("ann@velk.test", "pw", config->data.value_or(""));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, wg_text);
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ(notice->code, 200);
  // The log follows the order of the calls, so index 2 is the OpenVPN request, sent with
  // connection type 0. The count also shows that the client made one request per call.
  auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["body"]["device_id"], "dev-1");
  EXPECT_EQ(lines[2]["body"]["connection_type"], 0);
}

// A plain TEST, since the fixture would start a working backend first. The argument check ends the
// process before the accounts file is opened, so its empty object does not matter.
TEST(FakeBackendStart, RefusesToRunWithoutTls) {
  velk_test::TempDir dir;
  std::ofstream(dir / "a.json") << "{}";
  auto out = run({FAKE_BACKEND, "--accounts", (dir / "a.json").string()});
  // This asks only whether the process could be run. A non-zero exit still yields a result, and
  // its code is checked next.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 2);
  EXPECT_NE(out->err.find("https only"), std::string::npos) << out->err;
}

} // namespace
