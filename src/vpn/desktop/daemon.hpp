// The client of the privileged service: the desktop program's engine front
// when it does not run the engine itself.
//
// Every operation is one request on a connection of its own to the service
// socket: connect, write one frame, read one frame, close. Nothing is kept
// between calls (no pool, no queue), so a status poll never waits behind a
// connect that runs for minutes. The only shared state is the socket path,
// fixed at construction, and the connect time-out the client assumes the
// service applies, which sizes the time limit of a connect call.
//
// Before anything is sent the client checks who serves the socket: root or
// our own user, else "daemon connect: the service socket is not owned by
// root" (a connect request carries the account's credentials).
//
// Failures of the exchange are texts that begin "daemon" and travel
// unchanged to the page; status and get_split_policy never fail and fold
// them into an error status or the default policy instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "vpn/ipc.hpp"
#include "vpn/vpn_backend.hpp"

namespace velk_lib::vpn {

// Time limits of one call. The defaults are the desktop program's; tests
// shorten them.
struct DaemonTimeouts {
  // A whole call of every request but connect, from its start to the reply.
  std::chrono::steady_clock::duration call = std::chrono::seconds(15);
  // Added to the connect time-out for a whole connect call: the service
  // brings the tunnel up within the time-out and then still has to answer.
  std::chrono::steady_clock::duration connect_grace = std::chrono::seconds(20);
  // Opening the connection to the socket (part of the whole call).
  std::chrono::steady_clock::duration socket_connect = std::chrono::seconds(2);
};

class DaemonBackend final : public VpnBackend {
public:
  explicit DaemonBackend(std::string socket_path, DaemonTimeouts timeouts = {});

  Task<Result> connect(VpnConfig config) override;
  Task<Result> disconnect() override;
  Task<VpnStatus> status() override;
  Task<Result> set_kill_switch(bool enabled) override;
  Task<Result> set_split_policy(SplitPolicy policy) override;
  Task<SplitPolicy> get_split_policy() override;
  // Sends the whole seconds; only an "ok" reply changes connect_timeout().
  Task<Result> set_connect_timeout(std::chrono::seconds timeout) override;
  // Answered locally, without asking the service.
  Task<std::chrono::seconds> connect_timeout() override;

  const std::string& socket_path() const { return socket_path_; }

private:
  using RpcResult = std::expected<ipc::Response, std::string>;

  // One request, one reply, within the call's time limit. Logs nothing.
  Task<RpcResult> rpc(ipc::Request request);
  // A request answered by "ok" or "err".
  Task<Result> call_for_ok(ipc::Request request);

  const std::string socket_path_;
  std::atomic<std::uint64_t> connect_timeout_secs_;
  const DaemonTimeouts timeouts_;
};

} // namespace velk_lib::vpn
