// The WireGuard bring-up of the connect sequence: set the tunnel up, start its
// packet loop as a task with a stop signal, and hand both, with the undo
// steps of the routes and DNS, to the engine. It never waits for a
// handshake: the connection counts as up once the loop runs.
#pragma once

#include <memory>

#include "vpn/in_process/tunnels/bring_up.hpp"

namespace velk_lib::vpn::in_process::tunnel {

std::shared_ptr<BringUp> make_bring_up();

} // namespace velk_lib::vpn::in_process::tunnel
