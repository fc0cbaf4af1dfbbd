// The connect time-out rule and the holder of the engine front.
#include "vpn/vpn_backend.hpp"

#include <stdexcept>

namespace velk_lib::vpn {

// Both limits are compared as unsigned 64-bit numbers before the cast to the signed rep, so 2^64 -
// 1 gives 300 and cannot turn negative.
std::chrono::seconds clamp_connect_timeout(std::uint64_t seconds) {
  const auto low = static_cast<std::uint64_t>(kMinConnectTimeout.count());
  const auto high = static_cast<std::uint64_t>(kMaxConnectTimeout.count());
  if (seconds < low) return kMinConnectTimeout;
  if (seconds > high) return kMaxConnectTimeout;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

EngineFrontHolder::EngineFrontHolder(std::shared_ptr<VpnBackend> backend) : backend_(std::move(backend)) {
  // Refusing null here is what lets backend() dereference without a check.
  if (!backend_) throw std::invalid_argument("engine front holder needs a backend");
}

} // namespace velk_lib::vpn
