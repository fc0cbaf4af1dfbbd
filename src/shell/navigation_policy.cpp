// Origin, navigation, asset-key and MIME rules of the window shell.
#include "shell/navigation_policy.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text.hpp"

namespace velk_lib::shell {

std::optional<std::string> origin_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  if (!std::ranges::all_of(scheme, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in an address never count toward its origin.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return scheme + "://" + text::ascii_lower(authority);
}

bool is_own_origin(std::string_view url, const OwnOrigins& own) {
  auto origin = origin_of(url);
  if (!origin) return false;
  if (*origin == kAppOrigin) return true;
  return own.dev_origin && *origin == *own.dev_origin;
}

NavigationVerdict classify_navigation(std::string_view url, const OwnOrigins& own) {
  if (is_own_origin(url, own)) return NavigationVerdict::allow;
  const auto colon = url.find(':');
  const std::string scheme =
      colon == std::string_view::npos ? std::string() : text::ascii_lower(url.substr(0, colon));
  // Only complete web addresses go out; "http:foo" without "//" does not.
  if ((scheme == "http" || scheme == "https") && origin_of(url)) return NavigationVerdict::open_externally;
  // These have no "//" and therefore no origin, so the scheme alone decides.
  if (scheme == "mailto" || scheme == "tel") return NavigationVerdict::open_externally;
  return NavigationVerdict::refuse;
}

namespace {

// The -1 for a character that is not a hex digit makes the caller keep the percent sign as text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

std::optional<std::string> asset_key_for_path(std::string_view path) {
  if (path.empty() || path == "/") return std::string("/index.html");
  if (!path.starts_with("/")) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands: in "/a%2" the sign is at 2, and 2
    // + 2 is not below the size 4.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        key += c;
        // Skips the two digits; the loop's own step passes the percent sign. Decoding happens
        // once, so "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    key += path[i];
  }
  return key;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  }};
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder, as in "/v1.2/readme", so the key has no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string ext = text::ascii_lower(key.substr(dot));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  if (ext == ".txt") return "text/plain";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

} // namespace velk_lib::shell
