// Bodies of quit_app, current_os, current_arch, autostart_set and
// autostart_is_enabled. None touches the store, the backend or the engine.
#include "lib/platform/platform_commands.hpp"

#include "lib/platform/autostart.hpp"

namespace velk_lib {

Outcome quit_app(CommandContext& ctx, const nlohmann::json&) {
  // Disconnects nothing: a tunnel the service runs stays up, which is why
  // the page disconnects before it quits.
  if (ctx.app.request_exit) ctx.app.request_exit(0);
  return nullptr;
}

Outcome current_os(CommandContext&, const nlohmann::json&) { return "linux"; }

Outcome current_arch(CommandContext&, const nlohmann::json&) { return "x86_64"; }

Outcome autostart_is_enabled(CommandContext& ctx, const nlohmann::json&) {
  auto manager = ctx.app.state.get<AutostartManager>();
  if (!manager) return std::unexpected(std::string(kAutostartMissing));
  auto enabled = manager->is_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  return *enabled;
}

Outcome autostart_set(CommandContext& ctx, const nlohmann::json& args) {
  auto manager = ctx.app.state.get<AutostartManager>();
  if (!manager) return std::unexpected(std::string(kAutostartMissing));
  auto done = args.at("enabled").get<bool>() ? manager->enable() : manager->disable();
  if (!done) return std::unexpected(done.error());
  return autostart_is_enabled(ctx, args);
}

} // namespace velk_lib
