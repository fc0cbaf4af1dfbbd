// Which body answers each command of the table.
//
// Commands whose bodies are not part of this program yet answer an error
// that names them, so the page shows a plain text instead of hanging.
#include <fmt/format.h>

#include "lib/command_handler.hpp"
#include "lib/icon_lookup.hpp"
#include "lib/platform_commands.hpp"

namespace velk_lib {

namespace {

boost::asio::awaitable<Outcome> not_built(CommandContext& ctx, const nlohmann::json&) {
  co_return std::unexpected(fmt::format("command {} is not available in this build yet", ctx.name));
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
  b.tasks["app_icon"] = app_icon;
  return b;
}

} // namespace velk_lib
