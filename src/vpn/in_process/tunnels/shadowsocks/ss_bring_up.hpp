// The engine's Shadowsocks entry: ss::start behind the BringUp interface of
// the connect sequence, with the real routes and the DNS override. Its task
// has no stop signal (teardown aborts it).
#pragma once

#include <memory>

#include "vpn/in_process/tunnels/bring_up.hpp"

namespace velk_lib::vpn::in_process::ss {

std::shared_ptr<BringUp> make_bring_up();

} // namespace velk_lib::vpn::in_process::ss
