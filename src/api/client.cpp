/*
 * Sends the account and configuration requests as JSON POSTs and turns each reply into a record or
 * an error text. The public calls build a body and pass it to post_async, which fixes the URL and
 * has run_blocking run post_json on a thread of its own; post_json makes the exchange and
 * read_json reads the reply. The calls are lazy: the body and URL are ready when a call returns,
 * but nothing is sent until the result is awaited. No state is shared between calls. Reply text
 * goes through redact before it reaches the log or an error.
 */
#include "api/client.hpp"

#include <chrono>

#include "api/blocking.hpp"
#include "api/settings.hpp"
#include "util/log.hpp"
#include "util/stop_texts.hpp"
#include "util/text.hpp"

namespace velk_lib::api {

namespace {

using nlohmann::json;

auto logger() { return log::get("velk_lib::api"); }

// The base has to end in a slash, since none is added: "B/" and "login" give "B/v1/app/login".
std::string endpoint(const std::string& base, std::string_view path) {
  return base + "v1/app/" + std::string(path);
}

// post_async is a plain function and must return something awaitable even when it refuses, so this
// small coroutine carries the text. It takes the text by value because the body runs only when
// awaited, after the caller's string may be gone.
template <class Record>
Call<Record> refused_at_once(std::string text) {
  co_return std::unexpected(std::move(text));
}

// The device description that sign-in and sign-up carry.
void add_device(json& body, std::string_view device_id) {
  // Assignment by key replaces a value the body already has under the same name, so callers fill
  // in their own fields first and must not reuse these names.
  body["application_id"] = std::string(application_id());
  // The version appears in three fields that have to change together: the name 1.1.1, the code 6
  // and the joined form "1.1.1 (6)".
  body["application_version"] = "1.1.1";
  body["application_version_code"] = 6;
  body["brand"] = "Linux";
  body["device_id"] = std::string(device_id);
  body["device_type"] = "3";
  // Sent as a string, not as a JSON boolean.
  body["isRooted"] = "false";
  body["last_login_ip"] = "";
  body["model"] = "Linux PC";
  // The device id goes out a second time under this name.
  body["onesignal_push_subscription_id"] = std::string(device_id);
  body["osName"] = "Linux";
  body["osPlatform"] = "x86_64";
  body["osVersion"] = "Desktop";
  body["vpnAppVersion"] = "1.1.1 (6)";
}

// The first `n` characters (not bytes) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n, bool& cut) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The stop comes at the
    // lead byte of character n + 1, so no character is split: with n = 2, "aéb" (4 bytes) stops at
    // "b" and yields the 3 bytes of "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  cut = i < text.size();
  return text.substr(0, i);
}

// Every backend call passes here. A build without a backend address has an
// empty base (the base-address rule): the call is refused before anything
// is sent or looked up.
template <class Record>
Call<Record> post_async(const std::string& base, std::string path, json body, std::string label) {
  if (base.empty()) return refused_at_once<Record>(std::string(k_no_backend));
  // The URL is built while the captures are made, so `base`, a reference to the caller's
  // parameter, is not needed once this function returns. The thread then works on its own copies.
  return run_blocking<Result<Record>>(
      [url = endpoint(base, path), body = std::move(body), label = std::move(label)] {
        return post_json<Record>(url, body, label);
      });
}

Call<models::WgConfigResponse> config_download(std::string base, std::string username, std::string password,
                                               std::string path, std::int64_t vpn_server_id,
                                               std::int64_t ip_id, std::int32_t connection_type) {
  // The credentials travel in the body, not in the URL, which read_json writes to the log.
  json body = {{"connection_type", connection_type},
               {"ipId", ip_id},
               {"password", std::move(password)},
               {"username", std::move(username)},
               {"vpnServerId", vpn_server_id}};
  // The millisecond stamp makes each download's URL differ, so a cache does not answer with an
  // earlier configuration. The target is built before `path` is moved away as the label, which
  // therefore stays free of the query.
  std::string target = path + "?nocache=" + std::to_string(unix_millis());
  return post_async<models::WgConfigResponse>(base, std::move(target), std::move(body), std::move(path));
}

} // namespace

std::int64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives 0 instead of a negative number.
  return ms < 0 ? 0 : ms;
}

std::string upgrade_required(std::string_view message) {
  return stop_texts::k_upgrade_required + std::string(message);
}

// Copies the text byte by byte and, where a listed key is followed by a colon and a string, writes
// the key with a fixed value instead. It scans plain text rather than parsing JSON, because
// read_json also needs it for bodies that failed to parse. For example, {"password" : "a\"b"}
// becomes {"password":"[redacted]"}.
std::string redact(std::string_view text) {
  static constexpr std::string_view keys[] = {"\"user_password\"", "\"password\"", "\"store_password\""};
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (std::string_view key : keys) {
      // The keys include both quotes, so a match is a whole name and not the beginning of a longer
      // one.
      if (text.substr(i, key.size()) != key) continue;
      std::size_t j = i + key.size();
      while (j < text.size() && is_ws(text[j])) ++j;
      if (j >= text.size() || text[j] != ':') continue;
      ++j;
      while (j < text.size() && is_ws(text[j])) ++j;
      if (j >= text.size() || text[j] != '"') continue;
      ++j;
      bool closed = false;
      while (j < text.size()) {
        // A backslash and the byte after it are skipped as a pair, so an escaped quote does not
        // end the value early. After a trailing backslash j may pass the end, which the loop
        // condition catches before the next read.
        if (text[j] == '\\') {
          j += 2;
          continue;
        }
        if (text[j] == '"') {
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) continue;
      out.append(key);
      out.append(":\"[redacted]\"");
      // Scanning resumes after the closing quote, so nothing of the value is copied.
      i = j + 1;
      replaced = true;
      break;
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The HTTP status does not decide the outcome: a 4xx reply whose body reads as a Record is
// returned as that record, and the status only appears in the log and in error texts.
template <class Record>
Result<Record> read_json(const http::Response& response, std::string_view label) {
  const std::string status = http::status_text(response.status);
  // Checked first, so that a body cut off in transit is reported as such and not as a parse error.
  if (response.body_error) {
    return std::unexpected(std::string(label) + " \u2014 failed reading response body (" + status +
                           "): " + *response.body_error);
  }
  // This makes the text valid UTF-8, which first_chars relies on further down.
  const std::string body = text::utf8_lossy(response.body);
  auto log = logger();
  // The arguments of the log call are evaluated even if the line is dropped, so the check saves
  // redacting every body when debug logging is off.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("{} <- {} {} ({} bytes): {}", label, status, response.url, body.size(), redact(body));
  }
  auto record = models::read_record<Record>(body);
  if (record) return std::move(*record);

  const auto& e = record.error();
  // Redaction comes before the cut to 200 characters. The other way round, a cut inside a password
  // would remove its closing quote and redact would no longer recognise the value.
  const std::string redacted = redact(body);
  log->error("{} <- HTTP {} from {}\n  parse error: {} (line {}, column {})\n  body: {}", label, status,
             response.url, e.message, e.line, e.column, redacted);
  bool cut = false;
  std::string_view excerpt = first_chars(redacted, 200, cut);
  return std::unexpected("Response parse error (" + std::string(label) + ", HTTP " + status +
                         "): " + e.message + " at line " + std::to_string(e.line) + " col " +
                         std::to_string(e.column) + " \u2014 body: " + std::string(excerpt) +
                         (cut ? "\u2026" : ""));
}

// The template bodies are visible only here, so each record type used from another source file
// needs its own line, here and for post_json below.
template Result<models::SignUpResponse> read_json(const http::Response&, std::string_view);
template Result<models::CommonApiResponse> read_json(const http::Response&, std::string_view);
template Result<models::WgConfigResponse> read_json(const http::Response&, std::string_view);

template <class Record>
Result<Record> post_json(const std::string& url, const nlohmann::json& body, std::string_view label) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/json", "Cache-Control: no-cache, no-store, must-revalidate",
                     "Pragma: no-cache", "Expires: 0"};
  // With the replace handler, invalid UTF-8 in a user's input becomes U+FFFD. The default handler
  // would throw, and an exception leaving the thread that run_blocking starts would end the
  // process.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // post_async passes work that takes no stop token, so cancelling the awaiting coroutine does not
  // interrupt the exchange; it resumes only once perform returns. This limit is what is set to
  // bound that wait.
  request.total_limit = std::chrono::seconds(30);
  auto response = http::perform(request);
  if (!response) return std::unexpected(response.error());
  return read_json<Record>(*response, label);
}

template Result<models::SignUpResponse> post_json(const std::string&, const nlohmann::json&,
                                                  std::string_view);
template Result<models::CommonApiResponse> post_json(const std::string&, const nlohmann::json&,
                                                     std::string_view);
template Result<models::WgConfigResponse> post_json(const std::string&, const nlohmann::json&,
                                                    std::string_view);

json login_body(std::string_view username, std::string_view password, std::string_view device_id,
                bool google) {
  // One flag fills two fields: a Google sign-in also allows a direct sign-up, a password sign-in
  // allows neither.
  const char* flag = google ? "YES" : "NO";
  json body = {{"username", std::string(username)},
               {"password", std::string(password)},
               {"is_google_request", flag},
               {"return_server_configuration", "NO"},
               {"allow_direct_signup", flag}};
  add_device(body, device_id);
  return body;
}

Call<models::SignUpResponse> call_login(std::string base, std::string username, std::string password,
                                        std::string device_id) {
  return post_async<models::SignUpResponse>(base, "login", login_body(username, password, device_id, false),
                                            "login");
}

// Uses the same path as call_login; the flag in the body and the label in logs and errors tell the
// two apart.
Call<models::SignUpResponse> call_google_login(std::string base, std::string email, std::string password,
                                               std::string device_id) {
  return post_async<models::SignUpResponse>(base, "login", login_body(email, password, device_id, true),
                                            "google-login");
}

Call<models::SignUpResponse> call_sign_up(std::string base, std::string username, std::string password,
                                          std::string device_id) {
  // The username, password and device id are copied, not moved, because the password is written
  // twice and add_device still needs the id.
  json body = {{"username", username},
               {"password", password},
               {"password_confirmation", password},
               {"enable_email_verification", "1"},
               {"udid", device_id},
               {"country", "US"}};
  add_device(body, device_id);
  return post_async<models::SignUpResponse>(base, "sign-up", std::move(body), "sign-up");
}

Call<models::CommonApiResponse> call_verify_otp(std::string base, std::string username, std::string code) {
  json body = {{"username", std::move(username)},
               {"token", std::move(code)},
               {"application_id", std::string(application_id())},
               {"token_type", "1"}};
  return post_async<models::CommonApiResponse>(base, "token-verification", std::move(body),
                                               "token-verification");
}

Call<models::CommonApiResponse> call_resend_otp(std::string base, std::string username, std::string password,
                                                std::string context) {
  json body = {{"username", std::move(username)},
               {"password", std::move(password)},
               {"application_id", std::string(application_id())},
               {"verification_type", "2"}};
  // Only the exact text "sign_up" selects the email verification; any other context, an empty one
  // included, asks for a password reset token. Both share the label "resend-otp", so the logged
  // URL shows which was used.
  const char* path = context == "sign_up" ? "resend-email-verification" : "reset-password-token-request";
  return post_async<models::CommonApiResponse>(base, path, std::move(body), "resend-otp");
}

Call<models::CommonApiResponse> call_forgot_password(std::string base, std::string username) {
  json body = {{"username", std::move(username)},
               {"application_id", std::string(application_id())},
               {"verification_type", "2"}};
  // The same path as the reset branch of call_resend_otp, but without a password in the body.
  return post_async<models::CommonApiResponse>(base, "reset-password-token-request", std::move(body),
                                               "forgot-password");
}

Call<models::SignUpResponse> call_reset_password(std::string base, std::string username,
                                                 std::string password) {
  // The one password fills both fields, so a comparison with what the user typed a second time has
  // to happen before this call.
  json body = {
      {"username", std::move(username)}, {"password", password}, {"password_confirmation", password}};
  return post_async<models::SignUpResponse>(base, "reset-password", std::move(body), "reset-password");
}

// Here the caller chooses the path, which also becomes the label; the three calls below fix theirs
// and otherwise send the same body.
Call<models::WgConfigResponse> call_vpn_config(std::string base, std::string username, std::string password,
                                               std::string path, std::int64_t vpn_server_id,
                                               std::int64_t ip_id, std::int32_t connection_type) {
  return config_download(std::move(base), std::move(username), std::move(password), std::move(path),
                         vpn_server_id, ip_id, connection_type);
}

Call<models::WgConfigResponse> call_openvpn_config(std::string base, std::string username,
                                                   std::string password, std::int64_t vpn_server_id,
                                                   std::int64_t ip_id, std::int32_t connection_type) {
  return config_download(std::move(base), std::move(username), std::move(password),
                         "openvpn-user-con-download", vpn_server_id, ip_id, connection_type);
}

Call<models::WgConfigResponse> call_wireguard_config(std::string base, std::string username,
                                                     std::string password, std::int64_t vpn_server_id,
                                                     std::int64_t ip_id, std::int32_t connection_type) {
  return config_download(std::move(base), std::move(username), std::move(password),
                         "wireguard-user-con-download", vpn_server_id, ip_id, connection_type);
}

Call<models::WgConfigResponse> call_shadowsocks_config(std::string base, std::string username,
                                                       std::string password, std::int64_t vpn_server_id,
                                                       std::int64_t ip_id, std::int32_t connection_type) {
  return config_download(std::move(base), std::move(username), std::move(password),
                         "shadowsocks-user-con-download", vpn_server_id, ip_id, connection_type);
}

} // namespace velk_lib::api
