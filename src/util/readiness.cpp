#include "util/readiness.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <algorithm>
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

std::uint32_t Set::ready() const { return wait(std::chrono::milliseconds(0)); }

std::uint32_t Set::wait(std::chrono::milliseconds timeout) const {
  std::array<epoll_event, 32> events{};
  // An interrupted wait counts as having waited: the caller asks again.
  const int n = ::epoll_wait(fd_.get(), events.data(), static_cast<int>(events.size()),
                             static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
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

std::expected<Gate, std::string> Gate::create(int fd, Ready ready) {
  process::Fd gate(::epoll_create1(EPOLL_CLOEXEC));
  if (!gate) return std::unexpected(fmt::format("epoll: {}", std::strerror(errno)));
  const std::uint32_t events = (ready == Ready::read ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
  // Added shut. An armed gate that made a report nobody took would pass on
  // every later change of the descriptor's readiness (every datagram sent,
  // for one watching for room to write) to whoever watches the gate.
  epoll_event event{};
  event.events = EPOLLONESHOT; // with the error and hang-up that epoll adds, taken below
  if (::epoll_ctl(gate.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return std::unexpected(fmt::format("epoll: {}", std::strerror(errno)));
  Gate made(std::move(gate), fd, events);
  made.take();
  return made;
}

std::error_code Gate::arm() {
  // A report still untaken would keep arming from making a new one, and
  // the new one is what wakes a wait begun since.
  take();
  epoll_event event{};
  event.events = events_;
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_MOD, watched_, &event) != 0) return last_error();
  return {};
}

void Gate::take() {
  epoll_event event{};
  (void)::epoll_wait(fd_.get(), &event, 1, 0);
}

} // namespace velk_lib::readiness
