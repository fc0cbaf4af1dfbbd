// Origin, navigation and page-scheme tables of the window shell.
#include <gtest/gtest.h>

#include "shell/bridge.hpp"
#include "shell/navigation_policy.hpp"

namespace velk_lib {
namespace {

TEST(Origins, OwnOriginAndDevelopmentServer) {
  // Without an argument there is no development server, so only the velk scheme on localhost
  // counts as own.
  const shell::OwnOrigins release{};
  const shell::OwnOrigins dev{"http://127.0.0.1:1420"};
  const struct {
    const char* url;
    bool own_release;
    bool own_dev;
  } cases[] = {
      {"velk://localhost/index.html", true, true}, {"velk://localhost/", true, true},
      {"VELK://LOCALHOST/x", true, true},          {"velk://localhost:80/", false, false},
      {"velk://evil/index.html", false, false},    {"velk://localhost.evil.com/", false, false},
      {"velk://user@localhost/", true, true}, // credentials are not the origin
      {"http://127.0.0.1:1420/", false, true},     {"http://127.0.0.1:1421/", false, false},
      {"https://127.0.0.1:1420/", false, false},   {"about:blank", false, false},
      {"file:///index.html", false, false},        {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::is_own_origin(c.url, release), c.own_release) << c.url;
    EXPECT_EQ(shell::is_own_origin(c.url, dev), c.own_dev) << c.url;
  }
}

TEST(Navigation, ForeignAddressesAreRefusedOrHandedToTheOpener) {
  using V = shell::NavigationVerdict;
  // Own pages load in the window, and web, mail and phone links go to the opener. Everything else
  // is refused, including a blob: address that embeds our own origin and "http:example.com", which
  // lacks the slashes before a host.
  const struct {
    const char* url;
    V verdict;
  } cases[] = {
      {"velk://localhost/index.html", V::allow},
      {"velk://localhost/assets/x.js", V::allow},
      {"https://example.com/pay", V::open_externally},
      {"http://example.com", V::open_externally},
      {"HTTPS://example.com", V::open_externally},
      {"mailto:a@b.c", V::open_externally},
      {"tel:+1555", V::open_externally},
      {"http://127.0.0.1:1420/", V::open_externally}, // the dev server only in dev builds
      {"file:///home/u/dropped.pdf", V::refuse},      // a dropped file
      {"file:///etc/passwd", V::refuse},
      {"data:text/html,<b>x</b>", V::refuse},
      {"javascript:alert(1)", V::refuse},
      {"blob:velk://localhost/123", V::refuse},
      {"ftp://example.com/", V::refuse},
      {"velk://other/index.html", V::refuse},
      {"http:example.com", V::refuse},
      {"", V::refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::classify_navigation(c.url, shell::OwnOrigins{}), c.verdict) << c.url;
  // The same address is handed to the opener in the table above; only naming it as the development
  // server makes it load in the window.
  EXPECT_EQ(shell::classify_navigation("http://127.0.0.1:1420/", shell::OwnOrigins{"http://127.0.0.1:1420"}),
            V::allow);
}

TEST(AssetScheme, PathsToKeys) {
  // An empty path and "/" both mean the index page. Valid percent escapes are decoded, so a%20b
  // becomes "a b", while broken ones such as %2 or %zz stay as written. No key results from a path
  // that decodes to a NUL byte or that lacks the leading slash.
  const struct {
    const char* path;
    std::optional<std::string> key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-5HwzTT_f.js", "/assets/index-5HwzTT_f.js"},
      {"/assets/a%20b.png", "/assets/a b.png"},
      {"/a%2", "/a%2"},
      {"/a%zz", "/a%zz"},
      {"/a%00b", std::nullopt},
      {"index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::asset_key_for_path(c.path), c.key) << c.path;
}

TEST(AssetScheme, MimeTypesByExtension) {
  // The extension is matched without regard to case and taken from the last path segment only, so
  // the dot in /dir.v2/noext doesn't count. A missing or unknown extension falls back to
  // application/octet-stream.
  const struct {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-5HwzTT_f.js", "text/javascript"},
      {"/assets/index-omOIrqhV.css", "text/css"},
      {"/assets/geist-latin-wght-normal-Dm3htQBi.woff2", "font/woff2"},
      {"/favicon.png", "image/png"},
      {"/A.PNG", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/noext", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::mime_type_for(c.key), c.type) << c.key;
}

TEST(Events, DispatchScriptNamesTheEventAndCarriesThePayload) {
  // The payload goes into the script unquoted, as null and 1 show, so it must already be valid
  // JSON text. The name gets the prefix "velk:" inside its quotes.
  EXPECT_EQ(shell::event_dispatch_script("close-requested", "null"),
            "window.dispatchEvent(new CustomEvent(\"velk:close-requested\", { detail: null }));");
  // Event names are JSON-quoted, so a name cannot break out of the string.
  EXPECT_EQ(shell::event_dispatch_script("a\");x(\"", "1"),
            "window.dispatchEvent(new CustomEvent(\"velk:a\\\");x(\\\"\", { detail: 1 }));");
}

} // namespace
} // namespace velk_lib
