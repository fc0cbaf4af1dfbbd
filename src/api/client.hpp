// The desktop program's client of the account backend's HTTPS JSON API.
//
// Every call is one POST of a compact JSON object (keys in ascending byte
// order) to the base address + "v1/app/" + the call's path, on a new HTTP
// client with a 30-second total limit and no retry; the reply is read by
// read_json into its record whatever the HTTP status. Whether the operation
// succeeded is the caller's decision from the record's `code` (200).
// Errors are texts: the HTTP library's description for transport failures,
// read_json's texts for unreadable replies, and k_no_backend at once, with
// nothing sent or looked up, for an empty base address (a build without a
// backend address).
//
// Calls are coroutines on the caller's executor; the exchange itself runs on
// a thread of its own. Parameters are taken by value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "models/records.hpp"

namespace velk_lib::api {

template <class T>
using Result = std::expected<T, std::string>;
template <class T>
using Call = boost::asio::awaitable<Result<T>>;

// Sign-in with user name and password (the device identity from
// get_or_create_device_id). Label "login".
Call<models::SignUpResponse> call_login(std::string base, std::string username, std::string password,
                                        std::string device_id);
// The Google form of the sign-in: the account's e-mail, a throwaway
// password, and "YES" for "is_google_request" and "allow_direct_signup".
// Label "google-login".
Call<models::SignUpResponse> call_google_login(std::string base, std::string email, std::string password,
                                               std::string device_id);
// Account creation. Label "sign-up".
Call<models::SignUpResponse> call_sign_up(std::string base, std::string username, std::string password,
                                          std::string device_id);
// One-time code check. Label "token-verification".
Call<models::CommonApiResponse> call_verify_otp(std::string base, std::string username, std::string code);
// Sends a code again: to "resend-email-verification" when `context` is
// exactly "sign_up", else to "reset-password-token-request". `password` is
// the pending sign-up's, or "". Label "resend-otp".
Call<models::CommonApiResponse> call_resend_otp(std::string base, std::string username, std::string password,
                                                std::string context);
// Requests a password-reset code. Label "forgot-password".
Call<models::CommonApiResponse> call_forgot_password(std::string base, std::string username);
// Sets a new password. Label "reset-password".
Call<models::SignUpResponse> call_reset_password(std::string base, std::string username,
                                                 std::string password);

// A server's encrypted configuration from `path` (+ "?nocache=" and the Unix
// time in ms). connection_type 1 reports a connection being made, 0 one
// being ended. Label: the path.
Call<models::WgConfigResponse> call_vpn_config(std::string base, std::string username, std::string password,
                                               std::string path, std::int64_t vpn_server_id,
                                               std::int64_t ip_id, std::int32_t connection_type);
Call<models::WgConfigResponse> call_openvpn_config(std::string base, std::string username,
                                                   std::string password, std::int64_t vpn_server_id,
                                                   std::int64_t ip_id, std::int32_t connection_type);
Call<models::WgConfigResponse> call_wireguard_config(std::string base, std::string username,
                                                     std::string password, std::int64_t vpn_server_id,
                                                     std::int64_t ip_id, std::int32_t connection_type);
Call<models::WgConfigResponse> call_shadowsocks_config(std::string base, std::string username,
                                                       std::string password, std::int64_t vpn_server_id,
                                                       std::int64_t ip_id, std::int32_t connection_type);

// The sign-in body: the user's credentials, the three request flags ("YES"
// for a Google sign-in, else "NO") and the device description.
nlohmann::json login_body(std::string_view username, std::string_view password, std::string_view device_id,
                          bool google);

// One POST of `body` in the common form, read as Record under `label`.
template <class Record>
Result<Record> post_json(const std::string& url, const nlohmann::json& body, std::string_view label);

// Reads a reply into its record. Texts:
//   "<label> — failed reading response body (<status>): <error>"
//   "Response parse error (<label>, HTTP <status>): <error> at line <l> col <c> — body: <first 200
//   characters>[…]"
// Logs the (redacted) body at debug level, and unreadable replies at error
// level, under velk_lib::api.
template <class Record>
Result<Record> read_json(const http::Response& response, std::string_view label);

// The text with the string values of "user_password", "password" and
// "store_password" replaced by "[redacted]"; works on any text, JSON or not.
std::string redact(std::string_view text);

// "UPGRADE_REQUIRED:" followed by the message.
std::string upgrade_required(std::string_view message);

// Milliseconds since the Unix epoch (0 before it), for "nocache".
std::int64_t unix_millis();

} // namespace velk_lib::api
