// The command bridge between the page and native code, as the page sees it.
//
// Requests. The window registers one WebKit script-message handler with
// reply, named "velk". The page sends
//
//     window.webkit.messageHandlers.velk.postMessage({ cmd, args })
//
// where `cmd` is a command name (text) and `args` one object with the
// command's camelCase argument keys ({} when there are none). The returned
// promise fulfils
// with the command's JSON value (null for a command without a result) and
// rejects with an Error whose `message` is the command's plain English error
// text, exactly as native code wrote it.
//
// Names:
//  - the thirty application commands (secure_store_status ... vpn_connect,
//    autostart_set, autostart_is_enabled): no grant needed; an unknown name
//    rejects with "Command NAME not found";
//  - "plugin:NAME|COMMAND": the shell's own commands, allowed only when on
//    the page's permission list (see context/permissions.hpp), otherwise
//    rejected with "COMMAND not allowed on window \"main\" for this origin".
//    The ones the shell answers:
//      "plugin:event|listen"   {event}            -> listener id (number)
//      "plugin:event|unlisten" {event, eventId}   -> null
//      "plugin:event|emit"     {event, payload?}  -> null (to the page itself)
//      "plugin:opener|open_url" {url}             -> null; only mailto:, tel:,
//                                 http:// and https:// addresses are opened
//      "plugin:autostart|enable" / "disable" / "is_enabled" -> boolean/null
//      "plugin:dialog|message" {message, title?, kind?} -> null
//      "plugin:dialog|open" {title?, directory?, multiple?} -> path(s) or null
//      "plugin:dialog|save" {title?, defaultPath?} -> path or null
//      "plugin:app|name" / "version" / "identifier" -> text
//
// Events. Native code delivers an event by dispatching a DOM CustomEvent on
// `window` named "velk:" + event, with the payload as `detail`:
//  - "velk:close-requested" (detail null): the user asked to close the window.
//    While the page holds at least one "close-requested" listener (registered
//    with "plugin:event|listen" since the page last loaded) the window stays
//    open and only this event is sent; the page ends the program with
//    quit_app. With no listener (the page failed to load, its web process
//    died, or it never listened) the window closes normally.
//  - "velk:focus" (detail null): the window gained the keyboard focus.
//
//    const id = await window.webkit.messageHandlers.velk.postMessage(
//        { cmd: "plugin:event|listen", args: { event: "close-requested" } });
//    window.addEventListener("velk:close-requested", onClose);
//
// Links. A primary-button click (no Meta or Alt, not cancelled by the page) on
// an <a href> with target "_blank", or made with Ctrl or Shift, whose address
// is http, https, mailto or tel, opens that address in the system's default
// handler instead of the view.
//
// Origin. Requests are served only while the view shows the application's
// own page (velk://localhost, and the development server in development
// builds); any other page is answered with an error and nothing runs.
#pragma once

#include <string>
#include <string_view>

namespace velk_lib::shell {

inline constexpr std::string_view kHandlerName = "velk";
inline constexpr std::string_view kEventPrefix = "velk:";
inline constexpr std::string_view kCloseRequested = "close-requested";
inline constexpr std::string_view kFocus = "focus";

// The script that dispatches one event in the page.
std::string event_dispatch_script(std::string_view event, const std::string& payload_json);

} // namespace velk_lib::shell
