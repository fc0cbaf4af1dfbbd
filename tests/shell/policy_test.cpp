// Permission, origin and navigation tables of the window shell.
#include <gtest/gtest.h>

#include "context/permissions.hpp"
#include "shell/bridge.hpp"
#include "shell/navigation_policy.hpp"

namespace velk_lib {
namespace {

using context::OriginKind;
using context::PermissionRequest;

TEST(Permissions, PluginCommandsNeedTheGrantTheWindowAndTheLocalOrigin) {
  const struct {
    const char* command;
    const char* window;
    OriginKind origin;
    bool allowed;
  } cases[] = {
      {"vpn_status", "main", OriginKind::local, true},   // application command
      {"vpn_status", "other", OriginKind::remote, true}, // never checked
      {"plugin:event|listen", "main", OriginKind::local, true},
      {"plugin:event|unlisten", "main", OriginKind::local, true},
      {"plugin:opener|open_url", "main", OriginKind::local, true},
      {"plugin:window|internal_toggle_maximize", "main", OriginKind::local, true},
      {"plugin:autostart|enable", "main", OriginKind::local, true},
      {"plugin:dialog|save", "main", OriginKind::local, true},
      {"plugin:window|close", "main", OriginKind::local, false},
      {"plugin:window|destroy", "main", OriginKind::local, false},
      {"plugin:window|set_title", "main", OriginKind::local, false},
      {"plugin:opener|open_path", "main", OriginKind::local, false},
      {"plugin:shell|execute", "main", OriginKind::local, false},
      {"plugin:event|listen", "main", OriginKind::remote, false},
      {"plugin:event|listen", "settings", OriginKind::local, false},
      {"plugin:event|listen", "", OriginKind::local, false},
      {"plugin:Event|listen", "main", OriginKind::local, false},
      {"plugin:event|listen ", "main", OriginKind::local, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context::permission_allows(PermissionRequest{c.command, c.window, c.origin}), c.allowed)
        << c.command << " from " << c.window;
}

TEST(Permissions, TheGrantHoldsNinetySixCommandsByPlugin) {
  auto all = context::allowed_plugin_commands();
  EXPECT_EQ(all.size(), 96u);
  std::map<std::string, int> per_plugin;
  for (auto name : all) {
    ASSERT_TRUE(name.starts_with("plugin:"));
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos);
    ++per_plugin[std::string(name.substr(7, bar - 7))];
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7},
                                                    {"autostart", 3},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 11},
                                                    {"webview", 4},
                                                    {"window", 26}}));
}

TEST(Permissions, OpenerScope) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://pay.example.com/plan?x=1", true},
      {"http://example.com", true},
      {"mailto:help@example.com", true},
      {"tel:+15551234", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/a", false},
      {"example.com", false},
      {"javascript:alert(1)", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"", false},
      {" https://example.com", false},
      {"http:example.com", false},
      {"velk://localhost/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(context::opener_scope_allows(c.url), c.allowed) << c.url;
}

TEST(Permissions, WildcardMatchesTheWholeText) {
  EXPECT_TRUE(context::wildcard_match("main", "main"));
  EXPECT_FALSE(context::wildcard_match("main", "main2"));
  EXPECT_TRUE(context::wildcard_match("*", ""));
  EXPECT_TRUE(context::wildcard_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(context::wildcard_match("a*b*c", "aXbYbZ"));
  EXPECT_TRUE(context::wildcard_match("**x", "yyx"));
  // Long texts stay fast (no back-tracking blow-up).
  EXPECT_FALSE(context::wildcard_match("*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(Origins, OwnOriginAndDevelopmentServer) {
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
  EXPECT_EQ(shell::classify_navigation("http://127.0.0.1:1420/", shell::OwnOrigins{"http://127.0.0.1:1420"}),
            V::allow);
}

TEST(AssetScheme, PathsToKeys) {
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
  EXPECT_EQ(shell::event_dispatch_script("close-requested", "null"),
            "window.dispatchEvent(new CustomEvent(\"velk:close-requested\", { detail: null }));");
  // Event names are JSON-quoted, so a name cannot break out of the string.
  EXPECT_EQ(shell::event_dispatch_script("a\");x(\"", "1"),
            "window.dispatchEvent(new CustomEvent(\"velk:a\\\");x(\\\"\", { detail: 1 }));");
}

} // namespace
} // namespace velk_lib
