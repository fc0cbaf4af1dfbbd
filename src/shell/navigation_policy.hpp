// Pure rules of the window shell: which addresses are the application's own
// page, what happens to a navigation, which asset key an address of the app
// scheme names and which MIME type a key is served with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk_lib::shell {

// The page is served under this scheme and host: "velk://localhost/...".
inline constexpr std::string_view kAppScheme = "velk";
inline constexpr std::string_view kAppOrigin = "velk://localhost";
inline constexpr std::string_view kAppStartUrl = "velk://localhost/index.html";

// The origins of the application's own page: the app scheme and, in
// development builds only, the page's development server.
struct OwnOrigins {
  std::optional<std::string> dev_origin; // "http://127.0.0.1:1420", development builds
};

// "scheme://host[:port]" of an absolute address, lower-cased scheme and
// host; none for an address without an authority (mailto:, about:blank).
std::optional<std::string> origin_of(std::string_view url);

bool is_own_origin(std::string_view url, const OwnOrigins& own);

enum class NavigationVerdict {
  allow,           // the application's own page
  open_externally, // refused here, handed to the URL opener
  refuse,          // refused and dropped (file:, data:, javascript:, ...)
};

// Navigations of the top frame or a sub-frame, user-made or scripted.
// Dropped files arrive as file: addresses and are refused like any other.
NavigationVerdict classify_navigation(std::string_view url, const OwnOrigins& own);

// The asset key for the path of an app-scheme request: "/" and "" name the
// start page "/index.html"; percent escapes are decoded; none for a path
// that does not begin with "/" or that decodes to a NUL.
std::optional<std::string> asset_key_for_path(std::string_view path);

// MIME type by file-name extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view key);

} // namespace velk_lib::shell
