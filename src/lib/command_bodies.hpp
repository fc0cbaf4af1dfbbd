// The assembly of the command table: which body answers each command. It
// sits above the rooms that write the bodies (account, platform, the VPN
// commands), so none of them depends on it.
#pragma once

#include "lib/handler/command_handler.hpp"

namespace velk_lib {

// The bodies the program runs: the platform commands, app_icon and, for the
// commands not built yet, a body that answers a clear error naming it.
CommandBodies default_bodies();

} // namespace velk_lib
