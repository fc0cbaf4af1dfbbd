// The socket server of the service: prepares the socket, accepts
// connections (one detached task each) and shuts down on SIGTERM or SIGINT,
// disconnecting the engine and removing the socket file.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include "admission.hpp"
#include "vpn/vpn_backend.hpp"

namespace velkvpnd {

// The socket's part of start-up: an old socket at the path is removed (any other
// kind of file there is refused, never deleted), a missing parent chain is
// created, the socket bound, listening, with mode 0666.
std::expected<boost::asio::local::stream_protocol::acceptor, std::string> prepare_socket(
    const boost::asio::any_io_executor& executor, const std::string& path);

// What the service does with its engine once a signal came, before it removes
// the socket; empty: the engine's disconnect.
using ShutDown = std::function<boost::asio::awaitable<void>()>;

// Serves until SIGTERM or SIGINT; the error of a failed start-up step. The
// caller owns `signals` and keeps it until the process ends, so the handlers
// stay installed and a second signal during the shut-down is only queued.
boost::asio::awaitable<std::expected<void, std::string>> serve_unix(
    std::shared_ptr<velk_lib::vpn::VpnBackend> engine, boost::asio::signal_set& signals,
    ShutDown shut_down = {});

// Creates the engine, with `blocking` as its pool for blocking work, and
// serves it.
boost::asio::awaitable<std::expected<void, std::string>> run_console(boost::asio::signal_set& signals,
                                                                     boost::asio::any_io_executor blocking);

} // namespace velkvpnd
