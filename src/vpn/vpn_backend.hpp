// The engine front: the one interface every VPN operation goes through.
//
// Each process holds exactly one VpnBackend (the in-process engine, or the
// client of the privileged service) behind a shared pointer. The desktop
// program registers it once in an EngineFrontHolder, never replaces it, and
// every command reads it without a lock; the service shares its engine with
// every client task. Implementations serialise whatever needs serialising
// themselves: callers overlap freely from any worker thread.
//
// Every operation is a coroutine on the shared io_context. It owns its
// arguments (they are taken by value), and the caller keeps the backend
// alive (through its shared pointer) until the operation completes.
//
// g++ 12 mis-compiles a temporary built with braces inside a co_await
// expression (it is destroyed twice), e.g.
//   co_await front->connect(OpenConnectConfig{...});   // crashes
// Build arguments as named values first and move them in. This is the rule
// for every coroutine of ours; tools/lint/await_temporaries.py checks it, so
// code that follows it says so nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vpn/types.hpp"

namespace velk_lib::vpn {

// Connect time-outs are whole seconds, 10 to 300, 60 by default.
inline constexpr std::chrono::seconds kMinConnectTimeout{10};
inline constexpr std::chrono::seconds kMaxConnectTimeout{300};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{60};

// The one rule for every connect time-out that enters the system: below 10
// gives 10, above 300 gives 300 (unsigned comparison), else unchanged.
std::chrono::seconds clamp_connect_timeout(std::uint64_t seconds);

class VpnBackend {
public:
  template <class T>
  using Task = boost::asio::awaitable<T>;
  using Result = std::expected<void, std::string>;

  virtual ~VpnBackend() = default;

  // Declaration order is the slot order of the interface; keep it.

  // Brings one tunnel up with the kill switch, split policy and connect
  // time-out set before it. Completes when the tunnel is up or failed.
  virtual Task<Result> connect(VpnConfig config) = 0;
  // Ends the tunnel (or a bring-up in progress) and undoes its host changes.
  virtual Task<Result> disconnect() = 0;
  // Never fails: a failure is reported as a status with state Error.
  virtual Task<VpnStatus> status() = 0;
  // Stored for later connects and applied at once to a tunnel that is up.
  virtual Task<Result> set_kill_switch(bool enabled) = 0;
  // Stored; takes effect at the next connect.
  virtual Task<Result> set_split_policy(SplitPolicy policy) = 0;
  // Never fails.
  virtual Task<SplitPolicy> get_split_policy() = 0;
  // Stored; limits the bring-up of the next connect.
  virtual Task<Result> set_connect_timeout(std::chrono::seconds timeout) = 0;
  // Never fails; the stored limit, kDefaultConnectTimeout until first set.
  virtual Task<std::chrono::seconds> connect_timeout() = 0;
};

// The holder of the process's engine front. It is made once at start with
// the chosen backend; the reference it holds can never be replaced, so
// readers need no lock.
class EngineFrontHolder {
public:
  explicit EngineFrontHolder(std::shared_ptr<VpnBackend> backend);

  VpnBackend& backend() const { return *backend_; }
  // A reference of its own for a task that may outlive the caller's frame.
  std::shared_ptr<VpnBackend> shared() const { return backend_; }

private:
  const std::shared_ptr<VpnBackend> backend_;
};

} // namespace velk_lib::vpn
