// Automation hook: answers WebKitWebDriver's sessions with the one view.
#include "shell/automation.hpp"

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace velk_lib::shell {
namespace {

// Hands the shell's existing view to WebDriver instead of creating one, in two signal steps: the
// context announces a session, then the session asks for its view. The shell passes through both
// signals as a raw pointer, so it must outlive them.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer shell) {
  return WEBKIT_WEB_VIEW(static_cast<Shell*>(shell)->web_view());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer shell) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velk");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference to the info, so this only gives up the one from creation.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
}

} // namespace

void enable_automation() {
  set_automation_hook(AutomationHook{
      .enabled = [] { return true; },
      .attach =
          [](void* web_context, Shell& shell) {
            g_signal_connect(WEBKIT_WEB_CONTEXT(web_context), "automation-started",
                             G_CALLBACK(on_automation_started), &shell);
          },
  });
}

} // namespace velk_lib::shell
