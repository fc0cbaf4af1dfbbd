// The real clocks and random generator.
#include "wireguard/environment.hpp"

#include <cstdlib>

#include <sodium.h>

namespace velk_wireguard {

// Supplies the production hooks as lambdas that capture nothing, so copies share no state.
Environment Environment::system() {
  Environment env;
  env.now = [] {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
  };
  env.wall_now = [] { return std::chrono::system_clock::now(); };
  env.random_bytes = [](std::span<std::uint8_t> out) {
    // Repeating this on later calls is harmless: sodium_init returns 1 once initialised.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out.data(), out.size());
  };
  return env;
}

} // namespace velk_wireguard
