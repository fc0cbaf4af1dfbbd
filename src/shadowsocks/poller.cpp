#include "shadowsocks/poller.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "shadowsocks/log.hpp"

namespace velk_shadowsocks {

Poller::Poller(const Strand& strand) : strand_(strand), gate_(strand) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  const int gate = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0 || gate < 0) {
    const int err = errno;
    for (const int fd : {epoll_, gate})
      if (fd >= 0) ::close(fd);
    throw boost::system::system_error(err, boost::system::system_category(), "epoll_create1");
  }
  gate_.assign(gate);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  if (::epoll_ctl(gate, EPOLL_CTL_ADD, epoll_, &event) < 0) {
    const int err = errno;
    ::close(epoll_);
    throw boost::system::system_error(err, boost::system::system_category(), "epoll_ctl");
  }
}

Poller::~Poller() { ::close(epoll_); }

std::uint64_t Poller::add(int fd) {
  const std::uint64_t key = next_key_++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "epoll_ctl");
  watches_.emplace(key, Watch{});
  return key;
}

void Poller::remove(std::uint64_t key, int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  const auto it = watches_.find(key);
  if (it == watches_.end()) return;
  Watch watch = std::move(it->second);
  watches_.erase(it);
  abort(watch.read);
  abort(watch.write);
}

asio::awaitable<void> Poller::run() {
  for (;;) {
    if (serve_ready()) {
      // More is ready than one turn serves: let the strand's other work in.
      // Deferred, the next turn goes on on this thread once that is done,
      // rather than on whichever thread of the runtime takes it first.
      co_await asio::defer(strand_, asio::use_awaitable);
    } else {
      auto wait = wait_for_runtime();
      co_await std::move(wait);
      epoll_event report{};
      ::epoll_wait(gate_.native_handle(), &report, 1, 0); // takes the report: shut
    }
  }
}

std::span<std::uint8_t> Poller::scratch() {
  if (scratch_.empty()) scratch_.resize(k_scratch_size);
  return scratch_;
}

asio::awaitable<void> Poller::wait_for(std::uint64_t key, Ready ready, bool again) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this, key, ready, again](auto handler) {
        const auto it = watches_.find(key);
        Waiter waiter;
        waiter.slot = asio::get_associated_cancellation_slot(handler);
        waiter.handler = std::make_unique<ResumerOf<decltype(handler)>>(std::move(handler));
        if (it == watches_.end()) return abort(waiter);
        if (again && !in_turn_) return resume_later(waiter); // no turn is under way to come back to
        Waiter& slot_of = ready == Ready::read ? it->second.read : it->second.write;
        if (waiter.slot.is_connected())
          waiter.slot.assign([this, key, ready](asio::cancellation_type) { cancel(key, ready); });
        slot_of = std::move(waiter);
        if (again) again_.push_back(key);
      },
      asio::use_awaitable);
}

asio::awaitable<void> Poller::wait_for_runtime() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this](auto handler) {
        gate_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        if (::epoll_ctl(gate_.native_handle(), EPOLL_CTL_MOD, epoll_, &event) < 0) {
          logger()->warn("the service's poller could not be armed: {}", std::strerror(errno));
          boost::system::error_code ignored;
          gate_.cancel(ignored); // ends the wait, and with it the service
        }
      },
      asio::use_awaitable);
}

Poller::Handler Poller::take(Waiter& waiter) {
  if (waiter.slot.is_connected()) waiter.slot.clear();
  waiter.slot = {};
  return std::move(waiter.handler);
}

void Poller::complete_later(Waiter& waiter, boost::system::error_code ec) {
  if (!waiter.handler) return;
  asio::post(strand_, [handler = std::shared_ptr<Resumer>(take(waiter)), ec] { handler->resume(ec); });
}

void Poller::cancel(std::uint64_t key, Ready ready) {
  const auto it = watches_.find(key);
  if (it != watches_.end()) abort(ready == Ready::read ? it->second.read : it->second.write);
}

bool Poller::serve_ready() {
  using Clock = std::chrono::steady_clock;
  constexpr int k_batch = 64;
  epoll_event events[k_batch];
  const auto started = Clock::now();
  turn_until_ = started + k_turn;
  in_turn_ = true;
  const struct EndOfTurn {
    bool& in_turn;
    ~EndOfTurn() { in_turn = false; }
  } end_of_turn{in_turn_};
  // The moment counts from the last event served, in this turn or one
  // before it: the thread is handed back once nothing has come for k_linger.
  bool waited = false; // the last round found nothing
  while (!turn_over()) {
    int timeout_ms = 0;
    if (again_.empty() && waited) {
      const auto now = Clock::now();
      if (now - last_event_ >= k_linger) return false;
      // Rounded up, or a wait of a fraction of a millisecond would not wait;
      // never negative, which would wait for ever.
      const auto wait = std::min(last_event_ + k_linger, turn_until_) - now;
      timeout_ms = std::max(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    const int n = ::epoll_wait(epoll_, events, k_batch, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw boost::system::system_error(errno, boost::system::system_category(), "epoll_wait");
    for (int i = 0; i < n; ++i) resume(events[i]);
    if (n > 0) last_event_ = Clock::now();
    const bool served_again = !again_.empty();
    if (served_again) resume_again();
    waited = n == 0 && !served_again;
  }
  return true;
}

void Poller::resume_again() {
  coming_back_.swap(again_);
  for (const std::uint64_t key : coming_back_) {
    const auto it = watches_.find(key);
    if (it == watches_.end()) continue; // removed meanwhile
    if (Handler reader = take(it->second.read)) reader->resume({});
  }
  coming_back_.clear();
}

void Poller::resume(const epoll_event& event) {
  const auto it = watches_.find(event.data.u64);
  if (it == watches_.end()) return;
  constexpr std::uint32_t trouble = EPOLLERR | EPOLLHUP;
  Handler reader = event.events & (EPOLLIN | EPOLLRDHUP | trouble) ? take(it->second.read) : Handler();
  Handler writer = event.events & (EPOLLOUT | trouble) ? take(it->second.write) : Handler();
  // Both are taken first: the reader may close the descriptor and forget it.
  if (reader) reader->resume({});
  if (writer) writer->resume({});
}

} // namespace velk_shadowsocks
