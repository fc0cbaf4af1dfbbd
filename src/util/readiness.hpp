// Readiness of several descriptors behind one.
//
//   Set    an epoll descriptor of its own, level-triggered, that turns
//          readable while any descriptor in it is readable. A loop that
//          watches several sources waits on this one descriptor, then asks
//          which are ready, without reading any: one wait per wake-up instead
//          of one per source.
//   Alarm  a timer descriptor on the clock of std::chrono::steady_clock that
//          turns readable at the time it is set to and stays so until it is
//          set again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "util/process.hpp"

namespace velk_lib::readiness {

class Set {
public:
  static std::expected<Set, std::string> create();

  // Watches fd for readability; `tag`, a bit of its own, stands for it in
  // ready(). fd must stay open while it is watched.
  std::error_code add(int fd, std::uint32_t tag);
  // The tags of the descriptors readable now, without waiting; 0 when none.
  std::uint32_t ready() const;

  int fd() const { return fd_.get(); }

private:
  explicit Set(process::Fd fd) : fd_(std::move(fd)) {}
  process::Fd fd_;
};

class Alarm {
public:
  static std::expected<Alarm, std::string> create();

  // Readable from `at` on (at once for a time already past) until set again.
  std::error_code set(std::chrono::steady_clock::time_point at);

  int fd() const { return fd_.get(); }

private:
  explicit Alarm(process::Fd fd) : fd_(std::move(fd)) {}
  process::Fd fd_;
};

} // namespace velk_lib::readiness
