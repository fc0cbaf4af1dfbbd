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
//   Gate   an epoll descriptor of its own that passes one report of another
//          descriptor's readiness (to read or to write), then stays shut
//          until armed again. A loop that waits on its descriptors itself
//          while busy hands the runtime the gate, not the descriptors: the
//          runtime then hears of them only while the loop sleeps, instead
//          of waking a thread of its own at every packet that arrives.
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
  // The same, waiting up to `timeout` (whole milliseconds) for one to be.
  std::uint32_t wait(std::chrono::milliseconds timeout) const;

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

class Gate {
public:
  enum class Ready { read, write };

  // Watches fd, which must stay open while the gate does; shut at first.
  static std::expected<Gate, std::string> create(int fd, Ready ready);

  // Lets one report through: the gate turns readable as soon as the
  // descriptor is ready, at once when it is already (a waiter that watches
  // the gate for its turning readable sets its wait first, then arms).
  std::error_code arm();
  // Takes the report, if one came: the gate is shut and not readable again
  // until armed.
  void take();

  int fd() const { return fd_.get(); }

private:
  Gate(process::Fd fd, int watched, std::uint32_t events)
      : fd_(std::move(fd)), watched_(watched), events_(events) {}
  process::Fd fd_;
  int watched_ = -1;
  std::uint32_t events_ = 0;
};

} // namespace velk_lib::readiness
