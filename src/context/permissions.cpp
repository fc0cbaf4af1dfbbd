// The resolved permission grant of the page, fixed at build time.
#include "context/permissions.hpp"

#include <algorithm>
#include <array>

namespace velk_lib::context {
namespace {

using namespace std::string_view_literals;

// Sorted so look-up can bisect; the static_assert below keeps it that way.
constexpr std::array kAllowed = {
    "plugin:app|bundle_type"sv,
    "plugin:app|identifier"sv,
    "plugin:app|name"sv,
    "plugin:app|register_listener"sv,
    "plugin:app|remove_listener"sv,
    "plugin:app|shell_version"sv,
    "plugin:app|version"sv,
    "plugin:autostart|disable"sv,
    "plugin:autostart|enable"sv,
    "plugin:autostart|is_enabled"sv,
    "plugin:dialog|message"sv,
    "plugin:dialog|open"sv,
    "plugin:dialog|save"sv,
    "plugin:event|emit"sv,
    "plugin:event|emit_to"sv,
    "plugin:event|listen"sv,
    "plugin:event|unlisten"sv,
    "plugin:image|from_bytes"sv,
    "plugin:image|from_path"sv,
    "plugin:image|new"sv,
    "plugin:image|rgba"sv,
    "plugin:image|size"sv,
    "plugin:menu|append"sv,
    "plugin:menu|create_default"sv,
    "plugin:menu|get"sv,
    "plugin:menu|insert"sv,
    "plugin:menu|is_checked"sv,
    "plugin:menu|is_enabled"sv,
    "plugin:menu|items"sv,
    "plugin:menu|new"sv,
    "plugin:menu|popup"sv,
    "plugin:menu|prepend"sv,
    "plugin:menu|remove"sv,
    "plugin:menu|remove_at"sv,
    "plugin:menu|set_accelerator"sv,
    "plugin:menu|set_as_app_menu"sv,
    "plugin:menu|set_as_help_menu_for_nsapp"sv,
    "plugin:menu|set_as_window_menu"sv,
    "plugin:menu|set_as_windows_menu_for_nsapp"sv,
    "plugin:menu|set_checked"sv,
    "plugin:menu|set_enabled"sv,
    "plugin:menu|set_icon"sv,
    "plugin:menu|set_text"sv,
    "plugin:menu|text"sv,
    "plugin:opener|open_url"sv,
    "plugin:opener|reveal_item_in_dir"sv,
    "plugin:path|basename"sv,
    "plugin:path|dirname"sv,
    "plugin:path|extname"sv,
    "plugin:path|is_absolute"sv,
    "plugin:path|join"sv,
    "plugin:path|normalize"sv,
    "plugin:path|resolve"sv,
    "plugin:path|resolve_directory"sv,
    "plugin:resources|close"sv,
    "plugin:tray|get_by_id"sv,
    "plugin:tray|new"sv,
    "plugin:tray|remove_by_id"sv,
    "plugin:tray|set_icon"sv,
    "plugin:tray|set_icon_as_template"sv,
    "plugin:tray|set_menu"sv,
    "plugin:tray|set_show_menu_on_left_click"sv,
    "plugin:tray|set_temp_dir_path"sv,
    "plugin:tray|set_title"sv,
    "plugin:tray|set_tooltip"sv,
    "plugin:tray|set_visible"sv,
    "plugin:webview|get_all_webviews"sv,
    "plugin:webview|internal_toggle_devtools"sv,
    "plugin:webview|webview_position"sv,
    "plugin:webview|webview_size"sv,
    "plugin:window|available_monitors"sv,
    "plugin:window|current_monitor"sv,
    "plugin:window|cursor_position"sv,
    "plugin:window|get_all_windows"sv,
    "plugin:window|inner_position"sv,
    "plugin:window|inner_size"sv,
    "plugin:window|internal_toggle_maximize"sv,
    "plugin:window|is_always_on_top"sv,
    "plugin:window|is_closable"sv,
    "plugin:window|is_decorated"sv,
    "plugin:window|is_enabled"sv,
    "plugin:window|is_focused"sv,
    "plugin:window|is_fullscreen"sv,
    "plugin:window|is_maximizable"sv,
    "plugin:window|is_maximized"sv,
    "plugin:window|is_minimizable"sv,
    "plugin:window|is_minimized"sv,
    "plugin:window|is_resizable"sv,
    "plugin:window|is_visible"sv,
    "plugin:window|monitor_from_point"sv,
    "plugin:window|outer_position"sv,
    "plugin:window|outer_size"sv,
    "plugin:window|primary_monitor"sv,
    "plugin:window|scale_factor"sv,
    "plugin:window|theme"sv,
    "plugin:window|title"sv,
};
// The count is pinned so that an entry cannot be added or dropped unnoticed; change this number
// together with the list.
static_assert(kAllowed.size() == 96);
// Order is by byte value, where "_" comes before the lower-case letters: "set_as_window_menu"
// therefore stands before "set_as_windows_menu_for_nsapp". An entry out of place would make the
// binary search miss commands that are listed.
static_assert(std::ranges::is_sorted(kAllowed));

// Every entry of the grant is alike: window pattern "main", local origin.
constexpr std::string_view kWindowPattern = "main";

constexpr std::array kOpenerScope = {"mailto:*"sv, "tel:*"sv, "http://*"sv, "https://*"sv};

} // namespace

// Both views are walked by index and nothing is allocated. A star first takes no characters and
// grows by one each time the rest of the pattern fails. For "*b" on "ab", the star starts empty,
// "b" fails against "a", the star takes the "a", and "b" then matches the end.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one back-track point: linear in practice, never
  // exponential.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Only the latest star is remembered. Going back to an earlier one could not help, because
      // the later star can absorb whatever the earlier one would have.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The star takes one more character: resume moves forward and the pattern restarts just
      // behind the star. Since resume only grows, the loop must end.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up here, so what remains of the pattern may only be stars, which match nothing;
  // any other leftover character means no match.
  return p == pattern.size();
}

// The span refers to static storage and stays valid for the whole run.
std::span<const std::string_view> allowed_plugin_commands() { return kAllowed; }

// A plug-in command has to pass three tests: listed, right window, local origin. A name without
// the prefix returns early, so its window and origin play no part. A plug-in name that is not
// listed is refused, which makes refusal the default for new commands.
bool permission_allows(const PermissionRequest& request) {
  if (!request.command.starts_with("plugin:")) return true;
  if (!std::ranges::binary_search(kAllowed, request.command)) return false;
  return wildcard_match(kWindowPattern, request.window) && request.origin == OriginKind::local;
}

// One fitting pattern is enough. The address is not parsed, only compared as text from its first
// character, so leading white space makes it fail.
bool opener_scope_allows(std::string_view url) {
  return std::ranges::any_of(kOpenerScope,
                             [&](std::string_view pattern) { return wildcard_match(pattern, url); });
}

} // namespace velk_lib::context
