// WebDriver automation of the window, for the window tests. Only the test
// build of the program links this; the shipped program has no automation.
#pragma once

namespace velk_lib::shell {

// Lets WebKitWebDriver drive the window: the web context allows automation,
// the view is created as controlled by automation, and a new automation
// session is handed that view. Call before velk_lib::run().
void enable_automation();

} // namespace velk_lib::shell
