// The permission table of the application context: which command the page
// may call from which window and origin.
#include <gtest/gtest.h>

#include "context/permissions.hpp"

namespace velk_lib {
namespace {

using context::OriginKind;
using context::PermissionRequest;

// Pins down the permission rules by calling the lookup functions with fixed inputs and comparing
// the answers. The tests share no state and can run in any order. One covers decisions by command,
// window and origin, one the list of granted commands, one the addresses the opener may open, and
// one the wildcard matcher on its own.
TEST(Permissions, PluginCommandsNeedTheGrantTheWindowAndTheLocalOrigin) {
  // The refused event rows each change one thing in the accepted "plugin:event|listen" row: the
  // origin, the window, the case of a letter or a trailing blank. Names therefore have to match
  // exactly, and an empty window name matches nothing.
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
  // The per-plugin counts below add up to this 96, so a command added to or taken from the grant
  // needs both changed. EXPECT lets the test go on and show which plugin differs.
  EXPECT_EQ(all.size(), 96u);
  std::map<std::string, int> per_plugin;
  for (auto name : all) {
    ASSERT_TRUE(name.starts_with("plugin:"));
    auto bar = name.find('|');
    // Without a bar, the subtraction below would start from npos and the whole rest of the name
    // would count as the plugin.
    ASSERT_NE(bar, std::string_view::npos);
    // 7 is the length of "plugin:". In "plugin:event|listen" the bar is at 12, so substr(7, 5)
    // gives "event".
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
  // A star also matches nothing at all.
  EXPECT_TRUE(context::wildcard_match("*", ""));
  // The text has two places for the middle b, and either choice leaves a tail that the second star
  // can cover up to the final c.
  EXPECT_TRUE(context::wildcard_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(context::wildcard_match("a*b*c", "aXbYbZ"));
  // Adjacent stars act like one: together they take "yy" and leave the x.
  EXPECT_TRUE(context::wildcard_match("**x", "yyx"));
  // Long texts stay fast (no back-tracking blow-up).
  EXPECT_FALSE(context::wildcard_match("*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

} // namespace
} // namespace velk_lib
