// Which body answers each command of the table.
//
// Commands whose bodies are not part of this program yet answer an error
// that names them, so the page shows a plain text instead of hanging.
#include "lib/command_bodies.hpp"

#include <fmt/format.h>

#include "google_oauth/oauth.hpp"
#include "lib/account/account_commands.hpp"
#include "lib/handler/command_handler.hpp"
#include "lib/account/google_login.hpp"
#include "lib/platform/icon_lookup.hpp"
#include "lib/platform/platform_commands.hpp"
#include "models/login/login_result.hpp"
#include "vpn/desktop/commands.hpp"

namespace velk_lib {

namespace {

boost::asio::awaitable<Outcome> not_built(CommandContext& ctx, const nlohmann::json&) {
  co_return std::unexpected(fmt::format("command {} is not available in this build yet", ctx.name));
}

// The sign-in's view of the shell's URL opener.
class ShellOpener final : public google_oauth::UrlOpener {
public:
  explicit ShellOpener(std::shared_ptr<velk_lib::UrlOpener> opener) : opener_(std::move(opener)) {}
  std::expected<void, std::string> open(const std::string& url) override {
    if (!opener_) return std::unexpected(std::string("the URL opener is not available"));
    return opener_->open_url(url);
  }

private:
  std::shared_ptr<velk_lib::UrlOpener> opener_;
};

boost::asio::awaitable<Outcome> google_login_body(CommandContext& ctx, const nlohmann::json&) {
  std::shared_ptr<google_oauth::UrlOpener> opener = std::make_shared<ShellOpener>(ctx.app.url_opener);
  GoogleLoginOptions options;
  auto signing_in = google_login(std::move(opener), std::move(options));
  auto result = co_await std::move(signing_in);
  if (!result) co_return std::unexpected(result.error());
  co_return nlohmann::ordered_json::parse(models::to_json_text(*result));
}

} // namespace

CommandBodies default_bodies() {
  CommandBodies b;
  b.main_thread = {
      {"quit_app", quit_app},
      {"current_os", current_os},
      {"current_arch", current_arch},
      {"autostart_set", autostart_set},
      {"autostart_is_enabled", autostart_is_enabled},
  };
  for (const CommandSpec& spec : command_table())
    if (spec.runs == RunsOn::task) b.tasks.emplace(std::string(spec.name), not_built);
  add_account_bodies(b);
  vpn::commands::add_bodies(b);
  b.tasks["app_icon"] = app_icon;
  b.tasks["google_login"] = google_login_body;
  return b;
}

} // namespace velk_lib
