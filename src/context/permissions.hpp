// What the page may call of the shell's own plug-in commands.
//
// The application's thirty commands need no grant. A "plugin:NAME|command"
// request runs only when the command is on the allow list, the calling
// window is "main" and the page is the application's own (local) page. The
// URL opener additionally checks each address against its scope: mailto:,
// tel:, http:// and https:// addresses only.
#pragma once

#include <span>
#include <string_view>

namespace velk_lib::context {

enum class OriginKind {
  local,  // the page served from the embedded asset table (or the dev server)
  remote, // anything else
};

struct PermissionRequest {
  std::string_view command; // full name, "plugin:opener|open_url"
  std::string_view window;  // label of the calling window
  OriginKind origin;
};

// True when the name does not begin with "plugin:" (an application command)
// or when the grant allows it for that window and origin.
bool permission_allows(const PermissionRequest& request);

// The 96 allowed plug-in commands, sorted.
std::span<const std::string_view> allowed_plugin_commands();

// The URL opener's address scope.
bool opener_scope_allows(std::string_view url);

// Wildcard match over the whole text: "*" stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text);

} // namespace velk_lib::context
