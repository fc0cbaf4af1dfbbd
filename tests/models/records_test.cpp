// Reading the backend's records leniently, and writing the stored copy.
#include <limits>

#include <gtest/gtest.h>

#include "models/records.hpp"

using namespace velk_lib::models;

namespace {

// Checks how read_record turns backend JSON into records and how to_json_text writes them back.
// Numbers and flags are read leniently, from strings as well, while texts, objects and lists must
// have the right JSON type. Most tests wrap one value in a small reply, pass it through read_ok or
// read_err, and compare the member or the error message. The writing tests then read the written
// text again and expect an equal record. A failed read_ok records a test failure and returns an
// empty record, so callers check that data is present before going into it.
SignUpResponse read_ok(const std::string& text) {
  auto r = read_record<SignUpResponse>(text);
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().to_string());
  return r ? *r : SignUpResponse{};
}

// Returns the message without its position, which to_string() adds. Text that reads without error
// fails the test and gives an empty string.
std::string read_err(const std::string& text) {
  auto r = read_record<SignUpResponse>(text);
  EXPECT_FALSE(r) << text;
  return r ? "" : r.error().message;
}

// A SignUpResponse whose data holds one server with `member` set to `json`.
std::string with_server_member(const std::string& member, const std::string& json) {
  // The json argument is pasted in as it stands, so a text value must bring its own quotes: "lat"
  // with 52.1 gives {"lat":52.1}, a number.
  return R"({"code":200,"data":{"servers":[{")" + member + R"(":)" + json + "}]}}";
}

TEST(LenientReaders, CodeAcceptsNumbersAndNumericStrings) {
  struct Case {
    std::string json;
    std::optional<std::int32_t> code;
  } cases[] = {
      {"200", 200},
      {"200.0", 200},
      {R"("200")", 200},
      {R"("2e2")", 200},
      {R"("  200  ")", 200},
      {R"("")", std::nullopt},
      {R"(" \t ")", std::nullopt},
      {"null", std::nullopt},
      {R"("+7")", 7},
      {"-3.9", -3},
      {R"("\u00a0 42\u3000")", 42},
  };
  // Strings are trimmed, of Unicode spaces such as U+00A0 and U+3000 too, and then read as
  // numbers. A blank string counts as absent, like null, not as 0. Fractions are cut towards zero,
  // so -3.9 gives -3.
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(R"({"code":)" + c.json + "}").code, c.code) << c.json;
  }
  EXPECT_EQ(read_err(R"({"code":true})"), "expected a number, got true");
  EXPECT_EQ(read_err(R"({"code":[1]})"), "expected a number, got [1]");
  EXPECT_EQ(read_err(R"({"code":{"a":1}})"), "expected a number, got {\"a\":1}");
}

// Each value is read into a 64-bit and a 32-bit member. The 64-bit one clamps at its limits and
// turns NaN into 0; the 32-bit one holds the low half of that result and does not clamp. So
// 4294967297, which is 2^32 + 1, gives 1, while 1e30 clamps to the maximum, whose low 32 bits are
// all ones, and gives -1. The minimum has only zeros there and gives 0.
TEST(LenientReaders, SixtyFourAndThirtyTwoBitIntegers) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string json;
    std::optional<std::int64_t> id;       // vpn_server_id (64-bit)
    std::optional<std::int32_t> priority; // priority (low 32 bits)
  } cases[] = {
      {R"("4294967297")", 4294967297, 1},
      {"3000000000", 3000000000, static_cast<std::int32_t>(3000000000LL - 4294967296LL)},
      {"18446744073709551615", max, -1},
      {"1e30", max, -1},
      {"-1e30", min, 0},
      {R"("99999999999999999999")", max, -1},
      {R"("inf")", max, -1},
      {R"("-Infinity")", min, 0},
      {R"("1.9")", 1, 1},
      {R"("-1.9")", -1, -1},
      {R"("NaN")", 0, 0},
      {R"(".5")", 0, 0},
      {R"("5.")", 5, 5},
      {R"("-2E1")", -20, -20},
      {"-9223372036854775808", min, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto id = read_ok(with_server_member("vpn_server_id", c.json));
    ASSERT_TRUE(id.data && id.data->servers);
    EXPECT_EQ(id.data->servers->at(0).vpn_server_id, c.id);
    auto prio = read_ok(with_server_member("priority", c.json));
    EXPECT_EQ(prio.data->servers->at(0).priority, c.priority);
  }
  // Digit grouping, hexadecimal, inner blanks and a missing mantissa or exponent fail the read;
  // they do not become absent or 0.
  for (std::string bad : {"1,000", "0x10", "1 000", "e5", "1e", "--1", "in f", "."}) {
    EXPECT_EQ(read_err(with_server_member("is_free", "\"" + bad + "\"")),
              "expected a number, got string \"" + bad + "\"");
  }
  // The message shows the text after trimming, with its inner quotes escaped again.
  EXPECT_EQ(read_err(with_server_member("is_free", R"(" say \"hi\" ")")),
            R"(expected a number, got string "say \"hi\"")");
}

TEST(LenientReaders, Flags) {
  struct Case {
    std::string json;
    std::optional<bool> value;
  } cases[] = {
      {R"(" Yes ")", true},    {R"("y")", true},       {R"("\tTRUE ")", true}, {"1", true},
      {"2.5", true},           {"true", true},         {R"("No")", false},     {R"("n")", false},
      {R"("0")", false},       {"0", false},           {"-0.0", false},        {"false", false},
      {R"("")", std::nullopt}, {"null", std::nullopt},
  };
  // Words are trimmed and matched without regard to case, and a number is true unless it equals
  // zero, so 2.5 is true and -0.0 is false. Blank text is absent, which callers can tell from
  // false.
  for (const auto& c : cases) {
    auto r = read_ok(R"({"data":{"google_signup_config":{"is_enabled":)" + c.json + "}}}");
    ASSERT_TRUE(r.data && r.data->google_signup_config) << c.json;
    EXPECT_EQ(r.data->google_signup_config->is_enabled, c.value) << c.json;
  }
  // The rejected word appears trimmed and in lower case, unlike in the number errors, which keep
  // the letters as sent.
  EXPECT_EQ(read_err(R"({"data":{"show_banner":" Maybe "}})"), R"(expected a bool, got "maybe")");
  EXPECT_EQ(read_err(R"({"data":{"show_banner":[]}})"), "expected a bool, got []");
}

TEST(RecordReading, StrictTextsAndShapes) {
  struct Case {
    const char* name;
    std::string json;
  } failing[] = {
      {"number where text is expected", with_server_member("lat", "52.1")},
      {"bool where text is expected", R"({"message":true})"},
      {"null element in the server list", R"({"data":{"servers":[null]}})"},
      {"server list that is an object", R"({"data":{"servers":{}}})"},
      {"user record that is a string", R"({"data":{"user_info":"x"}})"},
      {"outermost null", "null"},
      {"outermost array", "[]"},
      {"empty text", ""},
      {"truncated", R"({"code":200,"data":{"user_info":{)"},
      {"trailing comma", R"({"code":200,})"},
      {"lone surrogate", R"({"message":"\ud800"})"},
      {"invalid UTF-8", "{\"message\":\"\xff\"}"},
      {"raw control character", "{\"message\":\"a\nb\"}"},
  };
  for (const auto& c : failing) {
    EXPECT_FALSE(read_record<SignUpResponse>(c.json)) << c.name;
  }
  // The type of data depends on the record: an object fails for CommonApiResponse, and a number
  // fails for WgConfigResponse.
  auto data_text = read_record<CommonApiResponse>(R"({"data":{"a":1}})");
  EXPECT_FALSE(data_text);
  EXPECT_FALSE(read_record<WgConfigResponse>(R"({"data":5})"));
  // An empty text stays an empty text here, whereas the number and flag readers treat one as
  // absent.
  EXPECT_EQ(read_record<WgConfigResponse>(R"({"code":"426","data":null,"message":""})").value(),
            (WgConfigResponse{426, std::nullopt, ""}));

  auto escaped = read_ok(R"({"message":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/"})");
  EXPECT_EQ(escaped.message, "café 😀 \"q\" \\ /");
  EXPECT_EQ(read_ok(R"({"message":"  "})").message, "  ") << "texts are not trimmed";
}

TEST(RecordReading, KeysDuplicatesAndUnknownMembers) {
  EXPECT_EQ(read_err(R"({"code":1,"message":"a","code":2})"), "duplicate field `code`");
  EXPECT_EQ(read_err(R"({"data":{"user_info":{"user_name":"a","user_name":"b"}}})"),
            "duplicate field `user_name`");
  // Keys are compared after their escapes are decoded.
  EXPECT_EQ(read_err(R"({"code":1,"\u0063ode":2})"), "duplicate field `code`");
  // Unknown keys may repeat and hold anything, nested deeply.
  auto r = read_ok(R"({"x":1,"x":[{"a":{"b":[[{"c":null}]]}}],"code":200,"Code":"not a number","x":"y"})");
  EXPECT_EQ(r.code, 200);
  // Letter case matters.
  EXPECT_EQ(read_ok(R"({"data":{"servers":[{"countryname":"x","countryName":"Y"}]}})")
                .data->servers->at(0)
                .countryName,
            "Y");

  // An empty object gives a data record whose members are all absent, while null gives no data
  // record at all.
  auto empty = read_ok(R"({"code":200,"data":{}})");
  ASSERT_TRUE(empty.data);
  EXPECT_EQ(*empty.data, SignUpResponseData{});
  EXPECT_EQ(read_ok(R"({"data":null})").data, std::nullopt);
}

TEST(RecordReading, TrailingTextAndPositions) {
  EXPECT_TRUE(read_record<SignUpResponseData>("{}\n"));
  EXPECT_TRUE(read_record<SignUpResponseData>(" {} \r\n\t "));
  auto trailing = read_record<SignUpResponseData>("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "trailing characters");
  EXPECT_EQ(trailing.error().line, 1u);
  // The x is the fourth character, yet the column is 3, the number of characters before it.
  EXPECT_EQ(trailing.error().column, 3u);

  auto multi = read_record<SignUpResponse>("{\n  \"code\": 200,\n  \"code\": 1\n}");
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().message, "duplicate field `code`");
  EXPECT_EQ(multi.error().line, 3u);
  // The second key ends at column 8 of its line, and the error points at column 9, the colon after
  // it.
  EXPECT_EQ(multi.error().to_string(), "duplicate field `code` at line 3 column 9");
}

TEST(RecordWriting, AllAbsentRecordWritesEveryKeyAsNull) {
  SignUpResponseData empty;
  std::string text = to_json_text(empty);
  EXPECT_EQ(text,
            R"({"user_info":null,"servers":null,"user_type":null,"user_status":null,"show_banner":null,)"
            R"("price_plan":null,"privacy_policy_url":null,"terms_and_condition_url":null,)"
            R"("google_signup_config":null,"message":null,"response_code":null})");
  // Absent members are written as null and null is read as absent, so the round trip loses
  // nothing.
  EXPECT_EQ(read_record<SignUpResponseData>(text).value(), empty);

  // Records that are present but empty must be written as objects full of nulls, not as null, or
  // reading them back would give a different value.
  SignUpResponseData nested;
  nested.user_info = UserData{};
  nested.servers = std::vector<ServerInformation>{ServerInformation{}};
  nested.google_signup_config = GoogleSignUpConfig{};
  std::string nested_text = to_json_text(nested);
  EXPECT_NE(nested_text.find(R"("user_info":{"user_name":null,"user_password":null,)"), std::string::npos);
  EXPECT_NE(nested_text.find(R"("servers":[{"vpn_server_id":null,"ip_id":null,"countryName":null,)"),
            std::string::npos);
  EXPECT_NE(nested_text.find(R"("lat":null,"lng":null}])"), std::string::npos);
  EXPECT_EQ(read_record<SignUpResponseData>(nested_text).value(), nested);
}

// The reply mixes numbers, numeric strings, blanks and nulls on purpose. Reading settles them into
// typed members, and from then on writing and reading must leave both record and text unchanged.
TEST(RecordWriting, FullRecordRoundTrips) {
  const std::string reply = R"({"code":"200","message":"ok","data":{
    "user_info":{"user_name":"ann@example.com","user_password":"p\"w","subscription_end_action":"renew",
                 "expire_in_days":"12","validity_date":" 2030-01-01 ","expired_at":"","is_user_expired":"no"},
    "servers":[{"vpn_server_id":"7","ip_id":8,"countryName":"Germany","countryShortCode":"DE","countryCode":"49",
                "ip":"10.0.0.1:443","server_name":"Berlin 1","server_city":"Berlin","is_free":"1","is_fast_server":0,
                "is_gaming":" 1 ","is_online_stream":"","is_adblocker":null,"type":3,"typeTxt":"WireGuard",
                "priority":"2","config":"","platform":"linux","connection_type":1,"group_name":"eu","network":4,
                "lat":"52.5","lng":"13.4"}],
    "user_type":3,"user_status":1,"show_banner":1,"price_plan":{"z":[1,2.5,"x"],"a":{"n":null}},
    "privacy_policy_url":"https://p/","terms_and_condition_url":"https://t/",
    "google_signup_config":{"client_id":"cid","is_enabled":"TRUE"},"message":"hi","response_code":"200"}})";
  auto r = read_record<SignUpResponse>(reply);
  ASSERT_TRUE(r) << r.error().to_string();
  const SignUpResponseData& d = *r->data;
  EXPECT_EQ(d.user_info->user_password, "p\"w");
  EXPECT_EQ(d.user_info->expire_in_days, 12);
  EXPECT_EQ(d.user_info->validity_date, " 2030-01-01 ");
  EXPECT_EQ(d.user_info->is_user_expired, false);
  EXPECT_EQ(d.servers->at(0).is_gaming, 1);
  EXPECT_EQ(d.servers->at(0).is_online_stream, std::nullopt);
  // The plan is kept as free-form JSON. The comparison ignores key order, so a and z may change
  // places.
  EXPECT_EQ(d.price_plan, nlohmann::json::parse(R"({"a":{"n":null},"z":[1,2.5,"x"]})"));

  std::string stored = to_json_text(d);
  // user_info is written first, so in compact text the first blank is the one that leads
  // validity_date.
  EXPECT_EQ(stored.find_first_of(" \n"), stored.find(" 2030")) << "no white space outside texts";
  auto back = read_record<SignUpResponseData>(stored);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(to_json_text(*back), stored);
}

} // namespace
