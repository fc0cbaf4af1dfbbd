// One task per accepted connection: admission by peer credentials, then
// requests read and answered strictly one after another until the client
// closes the connection. The handler keeps nothing between requests: every
// change lives in the one engine that all connections share.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "admission.hpp"
#include "vpn/ipc.hpp"
#include "vpn/vpn_backend.hpp"

namespace velkvpnd {

using Socket = boost::asio::local::stream_protocol::socket;

// Performs one request on the engine and builds its response. caller: the
// user id of the client, from its peer credentials; a split policy it sets
// moves only that user's processes (the request itself cannot say whose).
boost::asio::awaitable<velk_lib::vpn::ipc::Response> perform(velk_lib::vpn::VpnBackend& engine,
                                                             velk_lib::vpn::ipc::Request request,
                                                             uid_t caller);

// The request loop for the client with user id caller. Ends quietly (no
// error) when the client closes the connection, also inside a frame; any
// other read or write failure is the error.
template <class AsyncStream>
boost::asio::awaitable<std::expected<void, velk_lib::vpn::ipc::FrameError>> handle_stream(
    AsyncStream& stream, velk_lib::vpn::VpnBackend& engine, uid_t caller) {
  namespace ipc = velk_lib::vpn::ipc;
  for (;;) {
    auto reading = ipc::read_frame<ipc::Request>(stream);
    auto request = co_await std::move(reading);
    if (!request) {
      if (request.error().is_end_of_stream()) co_return std::expected<void, ipc::FrameError>{};
      co_return std::unexpected(request.error());
    }
    auto performing = perform(engine, std::move(*request), caller);
    auto response = co_await std::move(performing);
    auto writing = ipc::write_frame(stream, response);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
  }
}

// Admission, the request loop, its outcome logged; closes the connection.
boost::asio::awaitable<void> handle_client(Socket socket, std::shared_ptr<velk_lib::vpn::VpnBackend> engine,
                                           std::shared_ptr<const AdmissionSetting> admission);

} // namespace velkvpnd
