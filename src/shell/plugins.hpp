// The shell's three plug-ins: the URL opener, the dialogs and launch at
// login. Program start adds them in that order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/handler/url_opener.hpp"
#include "shell/shell.hpp"

namespace velk_lib::shell {

// Opens addresses with GIO's default handler, after the opener's scope check
// (mailto:, tel:, http://, https:// only). Safe from any thread: launches
// happen on the main thread.
class GioUrlOpener final : public UrlOpener {
public:
  std::expected<void, std::string> open_url(std::string_view url) override;
};

// "opener": open_url, reveal_item_in_dir; registers the URL opener in the
// application handle and puts the link-click watcher into the page.
std::unique_ptr<Plugin> make_opener_plugin(std::shared_ptr<UrlOpener> opener);

// "dialog": message, open, save.
std::unique_ptr<Plugin> make_dialog_plugin();

// "autostart": registers the launch-at-login manager (entry named after the
// product, launching the running program with `launch_args`).
std::unique_ptr<Plugin> make_autostart_plugin(std::vector<std::string> launch_args = {});

// The page script of the opener: link clicks that would open a new window go
// to the system's handler instead.
std::string link_click_script();

} // namespace velk_lib::shell
