// A scripted environment for protocol tests: a clock the test moves, a fixed
// wall clock, and random bytes that come from a script first and from a
// deterministic pattern after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wireguard/environment.hpp"

namespace velk_wireguard::test {

inline std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct FakeWorld {
  Instant now{std::chrono::seconds(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1600000000)};
  std::deque<std::vector<std::uint8_t>> scripted; // handed out whole when the size fits
  std::uint8_t pattern = 1;

  void advance(std::chrono::nanoseconds by) {
    now += by;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
};

inline Environment environment_of(std::shared_ptr<FakeWorld> world) {
  Environment env;
  env.now = [world] { return world->now; };
  env.wall_now = [world] { return world->wall; };
  env.random_bytes = [world](std::span<std::uint8_t> out) {
    if (!world->scripted.empty() && world->scripted.front().size() == out.size()) {
      std::copy(world->scripted.front().begin(), world->scripted.front().end(), out.begin());
      world->scripted.pop_front();
      return;
    }
    for (auto& b : out) b = world->pattern = static_cast<std::uint8_t>(world->pattern * 73 + 41);
  };
  return env;
}

} // namespace velk_wireguard::test
