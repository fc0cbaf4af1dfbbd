// Google sign-in for a desktop client: the OAuth 2.0 authorization-code
// flow with PKCE (S256) and a loopback redirect. The browser shows Google's
// pages; we open the first one, take the single redirect on a one-shot
// listener on 127.0.0.1, exchange the code and read the e-mail address from
// the ID token.
//
// The ID token's signature is not checked: it comes straight from the token
// endpoint over verified TLS, which is what protects it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk_lib::google_oauth {

// Opens a URL in the user's default browser; the desktop shell implements it.
class UrlOpener {
public:
  virtual ~UrlOpener() = default;
  virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

struct Settings {
  std::string auth_endpoint;  // ".../o/oauth2/v2/auth"
  std::string token_endpoint; // ".../token"
  std::string client_id;
  std::string client_secret;
  std::string issuer; // the ID token's "iss"
};
// The build's settings (cmake/AccountSettings.cmake).
Settings configured_settings();
// Empty when every setting is there; else "This build has no Google sign-in:
// configure it with " and the build settings that are missing.
std::string missing_settings(const Settings& settings);

struct TokenResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
// Reads a token reply (members may be absent or null, others are ignored).
std::expected<TokenResponse, std::string> read_token_response(std::string_view body);

// The whole flow; answers the account's e-mail address or an error text.
// Incomplete settings are refused before anything is opened. Cancelling the
// coroutine closes the listener.
boost::asio::awaitable<std::expected<std::string, std::string>> run_inner(std::shared_ptr<UrlOpener> opener,
                                                                          Settings settings);

// n random bytes in URL-safe Base64 without padding.
std::string random_b64url(std::size_t n);
// URL-safe Base64 without padding of SHA-256(verifier).
std::string pkce_challenge(std::string_view verifier);
// One query component: "%XX" decoded, "+" as a space, other "%" kept;
// invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);
// The application/x-www-form-urlencoded serializer of one name or value.
std::string form_encode(std::string_view text);
// The e-mail of an ID token whose issuer, audience, expiry (against `now`)
// and verified flag pass.
std::expected<std::string, std::string> extract_email(std::string_view id_token, const Settings& settings,
                                                      std::chrono::system_clock::time_point now);
std::expected<std::string, std::string> extract_email(std::string_view id_token, const Settings& settings);
// 12 random bytes in URL-safe Base64 without padding (16 characters).
std::string random_throwaway_password();

// The two pages the listener answers with.
std::string_view success_page();
std::string_view failure_page();

} // namespace velk_lib::google_oauth
