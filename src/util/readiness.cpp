/*
 * Wraps epoll and timerfd so that a loop can sleep on one descriptor and then ask what woke it.
 * Set and Alarm are built through create(), which reports failure as text; later calls return
 * error codes. Neither type reads the descriptors it handles, so whatever is readable stays
 * readable for its owner.
 */
#include "util/readiness.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velk_lib::readiness {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

} // namespace

std::expected<Set, std::string> Set::create() {
  process::Fd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("epoll: {}", std::strerror(errno)));
  return Set(std::move(fd));
}

std::error_code Set::add(int fd, std::uint32_t tag) {
  epoll_event event{};
  event.events = EPOLLIN; // level-triggered: ready() sees what is still unread
  event.data.u32 = tag;
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return last_error();
  return {};
}

std::uint32_t Set::ready() const {
  std::array<epoll_event, 32> events{};
  int n = -1;
  do {
    // The zero timeout makes this a poll. If it fails, n stays negative, the loop below is skipped
    // and the result is 0, the same as nothing readable.
    n = ::epoll_wait(fd_.get(), events.data(), static_cast<int>(events.size()), 0);
  } while (n < 0 && errno == EINTR);
  std::uint32_t tags = 0;
  for (int i = 0; i < n; ++i) tags |= events[static_cast<std::size_t>(i)].data.u32;
  return tags;
}

std::expected<Alarm, std::string> Alarm::create() {
  // libstdc++'s steady_clock reads CLOCK_MONOTONIC.
  process::Fd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd) return std::unexpected(fmt::format("timerfd: {}", std::strerror(errno)));
  return Alarm(std::move(fd));
}

std::error_code Alarm::set(std::chrono::steady_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  const auto whole = duration_cast<seconds>(since);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(whole.count());
  // For 1.5 s, whole is 1 and the remainder 500,000,000 ns, which keeps tv_nsec below the full
  // second that timerfd_settime rejects.
  spec.it_value.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(since - whole).count());
  // All zero would disarm the timer instead of setting it to a time past.
  if (spec.it_value.tv_sec <= 0 && spec.it_value.tv_nsec <= 0) {
    spec.it_value.tv_sec = 0;
    spec.it_value.tv_nsec = 1;
  }
  if (::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return last_error();
  return {};
}

} // namespace velk_lib::readiness
