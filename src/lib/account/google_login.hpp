// The body of the page's google_login command: the Google sign-in under a
// 300-second limit, then the backend sign-in with the Google e-mail and a
// throwaway password, the session stored in one store write, and the page's
// login result.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "google_oauth/oauth.hpp"
#include "models/login/login_result.hpp"

namespace velk_lib {

struct GoogleLoginOptions {
  google_oauth::Settings oauth = google_oauth::configured_settings();
  // The backend address; by default the store's "temp-base-url", else the
  // configured primary address.
  std::optional<std::string> base_url;
  std::chrono::milliseconds limit{std::chrono::seconds(300)}; // covers the browser part only
};

// Errors: "Sign-in timed out — close the browser tab and try again.", the
// sign-in's texts (among them the settings a build lacks), the HTTP client's
// text (among them the refusal of a build without a backend address), the
// reply reader's text (label "google-login"), "Empty response from server",
// the reply's message or "Google sign-in failed", or the store's text.
boost::asio::awaitable<std::expected<models::LoginResult, std::string>> google_login(
    std::shared_ptr<google_oauth::UrlOpener> opener, GoogleLoginOptions options = {});

} // namespace velk_lib
