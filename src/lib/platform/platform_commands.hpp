// The five in-place commands: quit, the build's operating system and
// processor, and launch at login.
#pragma once

#include "lib/handler/command_handler.hpp"

namespace velk_lib {

Outcome quit_app(CommandContext& ctx, const nlohmann::json& args);
Outcome current_os(CommandContext& ctx, const nlohmann::json& args);
Outcome current_arch(CommandContext& ctx, const nlohmann::json& args);
Outcome autostart_set(CommandContext& ctx, const nlohmann::json& args);
Outcome autostart_is_enabled(CommandContext& ctx, const nlohmann::json& args);

inline constexpr std::string_view kAutostartMissing = "autostart plugin failed to initialise";

} // namespace velk_lib
