/*
 * Reads the backend's replies in one forward pass over the text, and writes the account data back
 * out as JSON. Each read_record specialisation hands a reader function to read_whole, which owns
 * the JsonReader and turns a thrown ReadFailure into an error value. Below that, objects are read
 * by read_object from tables pairing a key with a callback, and nested records repeat the pattern
 * on the same reader. The reader's position is the shared state, so each callback has to consume
 * exactly its own value. The writers use the same keys as the readers, which lets stored data be
 * read back.
 */
#include "models/records.hpp"

#include <functional>
#include <initializer_list>
#include <utility>

#include "models/json_reader.hpp"
#include "models/lenient.hpp"

namespace velk_lib::models {

namespace {

using lenient::opt_bool;
using lenient::opt_i32;
using lenient::opt_i64;

// One row of a record's key table. The callbacks capture the record under construction by
// reference, so a table is only usable while that record is alive, here for the length of the
// read_object call.
struct Member {
  std::string_view key;
  std::function<void(JsonReader&)> read;
};

// Walks one object: known keys go to their member reader (once each),
// unknown keys are skipped with their value.
void read_object(JsonReader& r, std::string_view what, std::initializer_list<Member> members) {
  r.begin_object(what);
  // One flag per table row, at the same index as the row in `members`.
  std::vector<bool> seen(members.size(), false);
  while (auto key = r.next_key()) {
    std::size_t index = 0;
    const Member* found = nullptr;
    for (const Member& m : members) {
      if (m.key == *key) {
        found = &m;
        break;
      }
      ++index;
    }
    // The value of an unknown key must still be consumed, or the next call to next_key would start
    // in front of that value. Unknown keys have no flag, so repeating one is not an error here.
    if (!found) {
      (void)r.read_value();
      continue;
    }
    // The flag follows the key and not the value, so {"code":null,"code":200} fails as a duplicate
    // even though the first one left the member absent.
    if (seen[index]) r.fail("duplicate field `" + *key + "`");
    seen[index] = true;
    found->read(r);
  }
}

// Null gives an absent text, but "" stays a present, empty one; the lenient number and flag
// readers treat "" as absent instead.
std::optional<std::string> opt_text(JsonReader& r) {
  if (r.take_null()) return std::nullopt;
  return r.read_string();
}

// Members whose keys do not occur keep their initial absent state, so {} gives a record with
// nothing set. The lambdas' own `r` hides the outer one but refers to the same reader, passed on
// by read_object.
UserData read_user_data(JsonReader& r) {
  UserData d;
  read_object(
      r, "struct UserData",
      {
          {"user_name", [&](JsonReader& r) { d.user_name = opt_text(r); }},
          {"user_password", [&](JsonReader& r) { d.user_password = opt_text(r); }},
          {"subscription_end_action", [&](JsonReader& r) { d.subscription_end_action = opt_text(r); }},
          {"expire_in_days", [&](JsonReader& r) { d.expire_in_days = opt_i32(r); }},
          {"validity_date", [&](JsonReader& r) { d.validity_date = opt_text(r); }},
          {"expired_at", [&](JsonReader& r) { d.expired_at = opt_text(r); }},
          {"is_user_expired", [&](JsonReader& r) { d.is_user_expired = opt_bool(r); }},
      });
  return d;
}

// The two ids keep 64 bits; the other integers go through opt_i32 and wrap, so a priority of
// 4294967297 is stored as 1. An id sent as "" becomes absent, and build_login_result later leaves
// that server out. Keys mix two spellings and are compared exactly: "country_name" would be
// skipped as unknown.
ServerInformation read_server(JsonReader& r) {
  ServerInformation s;
  read_object(r, "struct ServerInformation",
              {
                  {"vpn_server_id", [&](JsonReader& r) { s.vpn_server_id = opt_i64(r); }},
                  {"ip_id", [&](JsonReader& r) { s.ip_id = opt_i64(r); }},
                  {"countryName", [&](JsonReader& r) { s.countryName = opt_text(r); }},
                  {"countryShortCode", [&](JsonReader& r) { s.countryShortCode = opt_text(r); }},
                  {"countryCode", [&](JsonReader& r) { s.countryCode = opt_text(r); }},
                  {"ip", [&](JsonReader& r) { s.ip = opt_text(r); }},
                  {"server_name", [&](JsonReader& r) { s.server_name = opt_text(r); }},
                  {"server_city", [&](JsonReader& r) { s.server_city = opt_text(r); }},
                  {"is_free", [&](JsonReader& r) { s.is_free = opt_i32(r); }},
                  {"is_fast_server", [&](JsonReader& r) { s.is_fast_server = opt_i32(r); }},
                  {"is_gaming", [&](JsonReader& r) { s.is_gaming = opt_i32(r); }},
                  {"is_online_stream", [&](JsonReader& r) { s.is_online_stream = opt_i32(r); }},
                  {"is_adblocker", [&](JsonReader& r) { s.is_adblocker = opt_i32(r); }},
                  {"type", [&](JsonReader& r) { s.type = opt_i32(r); }},
                  {"typeTxt", [&](JsonReader& r) { s.typeTxt = opt_text(r); }},
                  {"priority", [&](JsonReader& r) { s.priority = opt_i32(r); }},
                  {"config", [&](JsonReader& r) { s.config = opt_text(r); }},
                  {"platform", [&](JsonReader& r) { s.platform = opt_text(r); }},
                  {"connection_type", [&](JsonReader& r) { s.connection_type = opt_i32(r); }},
                  {"group_name", [&](JsonReader& r) { s.group_name = opt_text(r); }},
                  {"network", [&](JsonReader& r) { s.network = opt_i32(r); }},
                  {"lat", [&](JsonReader& r) { s.lat = opt_text(r); }},
                  {"lng", [&](JsonReader& r) { s.lng = opt_text(r); }},
              });
  return s;
}

GoogleSignUpConfig read_google_config(JsonReader& r) {
  GoogleSignUpConfig g;
  read_object(r, "struct GoogleSignUpConfig",
              {
                  {"client_id", [&](JsonReader& r) { g.client_id = opt_text(r); }},
                  {"is_enabled", [&](JsonReader& r) { g.is_enabled = opt_bool(r); }},
              });
  return g;
}

// Adds null handling to readers that start by opening an object. T is named by the caller, since
// it cannot be deduced from the arguments.
template <class T, class F>
std::optional<T> nullable(JsonReader& r, F read) {
  if (r.take_null()) return std::nullopt;
  return read(r);
}

// Null gives an absent list and [] a present, empty one. The elements get no such null handling:
// read_server opens an object at once.
std::optional<std::vector<ServerInformation>> read_servers(JsonReader& r) {
  if (r.take_null()) return std::nullopt;
  std::vector<ServerInformation> servers;
  r.begin_array("a sequence");
  while (r.next_element()) servers.push_back(read_server(r));
  return servers;
}

// Serves both as the `data` member of a sign-in reply, wrapped in nullable, and as the whole of a
// stored text, where it is used bare.
SignUpResponseData read_data(JsonReader& r) {
  SignUpResponseData d;
  read_object(
      r, "struct SignUpResponseData",
      {
          {"user_info", [&](JsonReader& r) { d.user_info = nullable<UserData>(r, read_user_data); }},
          {"servers", [&](JsonReader& r) { d.servers = read_servers(r); }},
          {"user_type", [&](JsonReader& r) { d.user_type = opt_i32(r); }},
          {"user_status", [&](JsonReader& r) { d.user_status = opt_i32(r); }},
          {"show_banner", [&](JsonReader& r) { d.show_banner = opt_bool(r); }},
          {"price_plan",
           [&](JsonReader& r) {
             // Takes in the whole value, whatever its type. Null is then mapped to absent, so that
             // it reads like the other members and an absent plan, written as null, comes back
             // absent.
             nlohmann::json value = r.read_value();
             d.price_plan = value.is_null() ? std::nullopt : std::optional<nlohmann::json>(std::move(value));
           }},
          {"privacy_policy_url", [&](JsonReader& r) { d.privacy_policy_url = opt_text(r); }},
          {"terms_and_condition_url", [&](JsonReader& r) { d.terms_and_condition_url = opt_text(r); }},
          {"google_signup_config",
           [&](JsonReader& r) {
             d.google_signup_config = nullable<GoogleSignUpConfig>(r, read_google_config);
           }},
          {"message", [&](JsonReader& r) { d.message = opt_text(r); }},
          {"response_code", [&](JsonReader& r) { d.response_code = opt_i32(r); }},
      });
  return d;
}

// The three envelopes differ only in the type of `data`, so the caller supplies the reader for
// that member; its result must be assignable to Envelope::data.
template <class Envelope, class DataReader>
Envelope read_envelope(JsonReader& r, std::string_view what, DataReader read_data_member) {
  Envelope e;
  read_object(r, what,
              {
                  {"code", [&](JsonReader& r) { e.code = opt_i32(r); }},
                  {"data", [&](JsonReader& r) { e.data = read_data_member(r); }},
                  {"message", [&](JsonReader& r) { e.message = opt_text(r); }},
              });
  return e;
}

// The one place where ReadFailure is caught: the readers below simply let it pass through, and the
// partly filled record is discarded. Other exceptions are not caught here.
template <class Record, class F>
std::expected<Record, errors::ReadError> read_whole(std::string_view text, F read) {
  JsonReader r(text);
  try {
    Record record = read(r);
    // Without this check, text left over after a complete record would go unnoticed.
    r.expect_end();
    return record;
  } catch (const ReadFailure& failure) {
    return std::unexpected(failure.error);
  }
}

// Picks the conversion at compile time. Numbers, flags and texts convert directly; a record type
// needs its own to_json overload, and an absent value of any type becomes null.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& value) {
  if (!value) return nullptr;
  // nlohmann::json and ordered_json are different types, so the value is carried over as text.
  // Invalid UTF-8 is replaced, as dump would otherwise throw. nlohmann::json sorts object keys, so
  // {"b":1,"a":2} is written with "a" first.
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json::parse(
        value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return to_json(*value);
  }
}

} // namespace

// `data` is an object or null here, so a refusal such as {"code":400,"data":null} still reads,
// with `data` absent.
template <>
std::expected<SignUpResponse, errors::ReadError> read_record<SignUpResponse>(std::string_view text) {
  return read_whole<SignUpResponse>(text, [](JsonReader& r) {
    return read_envelope<SignUpResponse>(
        r, "struct SignUpResponse", [](JsonReader& r) { return nullable<SignUpResponseData>(r, read_data); });
  });
}

// `data` is plain text or null in this reply; an object there does not fit opt_text.
template <>
std::expected<CommonApiResponse, errors::ReadError> read_record<CommonApiResponse>(std::string_view text) {
  return read_whole<CommonApiResponse>(text, [](JsonReader& r) {
    return read_envelope<CommonApiResponse>(r, "struct CommonApiResponse", opt_text);
  });
}

// The configuration stays the text that was sent; nothing is decoded or decrypted at this stage.
template <>
std::expected<WgConfigResponse, errors::ReadError> read_record<WgConfigResponse>(std::string_view text) {
  return read_whole<WgConfigResponse>(text, [](JsonReader& r) {
    return read_envelope<WgConfigResponse>(r, "struct WgConfigResponse", opt_text);
  });
}

// Uses read_data without nullable, so the text must hold an object; {} is enough and gives a
// record with every member absent.
template <>
std::expected<SignUpResponseData, errors::ReadError> read_record<SignUpResponseData>(std::string_view text) {
  return read_whole<SignUpResponseData>(text, read_data);
}

nlohmann::ordered_json to_json(const UserData& u) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["user_name"] = opt(u.user_name);
  o["user_password"] = opt(u.user_password);
  o["subscription_end_action"] = opt(u.subscription_end_action);
  o["expire_in_days"] = opt(u.expire_in_days);
  o["validity_date"] = opt(u.validity_date);
  o["expired_at"] = opt(u.expired_at);
  o["is_user_expired"] = opt(u.is_user_expired);
  return o;
}

// A new member needs a row in read_server as well as a line here. If only the writer knew the key,
// its value would be skipped on reading back and the records would no longer be equal.
nlohmann::ordered_json to_json(const ServerInformation& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["vpn_server_id"] = opt(s.vpn_server_id);
  o["ip_id"] = opt(s.ip_id);
  o["countryName"] = opt(s.countryName);
  o["countryShortCode"] = opt(s.countryShortCode);
  o["countryCode"] = opt(s.countryCode);
  o["ip"] = opt(s.ip);
  o["server_name"] = opt(s.server_name);
  o["server_city"] = opt(s.server_city);
  o["is_free"] = opt(s.is_free);
  o["is_fast_server"] = opt(s.is_fast_server);
  o["is_gaming"] = opt(s.is_gaming);
  o["is_online_stream"] = opt(s.is_online_stream);
  o["is_adblocker"] = opt(s.is_adblocker);
  o["type"] = opt(s.type);
  o["typeTxt"] = opt(s.typeTxt);
  o["priority"] = opt(s.priority);
  o["config"] = opt(s.config);
  o["platform"] = opt(s.platform);
  o["connection_type"] = opt(s.connection_type);
  o["group_name"] = opt(s.group_name);
  o["network"] = opt(s.network);
  o["lat"] = opt(s.lat);
  o["lng"] = opt(s.lng);
  return o;
}

nlohmann::ordered_json to_json(const GoogleSignUpConfig& g) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["client_id"] = opt(g.client_id);
  o["is_enabled"] = opt(g.is_enabled);
  return o;
}

nlohmann::ordered_json to_json(const SignUpResponseData& d) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["user_info"] = opt(d.user_info);
  // Written out by hand because opt would need a to_json overload for a vector. An absent list
  // becomes null and an empty one [], the distinction read_servers makes.
  if (d.servers) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : *d.servers) list.push_back(to_json(s));
    o["servers"] = std::move(list);
  } else {
    o["servers"] = nullptr;
  }
  o["user_type"] = opt(d.user_type);
  o["user_status"] = opt(d.user_status);
  o["show_banner"] = opt(d.show_banner);
  o["price_plan"] = opt(d.price_plan);
  o["privacy_policy_url"] = opt(d.privacy_policy_url);
  o["terms_and_condition_url"] = opt(d.terms_and_condition_url);
  o["google_signup_config"] = opt(d.google_signup_config);
  o["message"] = opt(d.message);
  o["response_code"] = opt(d.response_code);
  return o;
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_text(const SignUpResponseData& data) { return compact(to_json(data)); }

} // namespace velk_lib::models
