// One asynchronous lock that serialises every change of host state a tunnel
// makes (routes, DNS, pidfiles, private folders): a bring-up holds it from its
// first change until it has committed or undone everything, a teardown holds it
// while the undo steps run. A superseded bring-up therefore never interleaves
// its changes with a teardown or with the next bring-up.
//
// Waiting for the lock is an asynchronous wait: never await it while holding
// the engine mutex. Waiters are served in arrival order.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk_lib::vpn::in_process {

class HostLock {
public:
  // Held while alive; releases the lock when destroyed.
  class Held {
  public:
    Held() = default;
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    explicit operator bool() const { return lock_ != nullptr; }
    void release() {
      if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock();
    }

  private:
    friend class HostLock;
    explicit Held(HostLock* lock) : lock_(lock) {}
    HostLock* lock_ = nullptr;
  };

  explicit HostLock(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

  // Waits until the lock is free and takes it.
  boost::asio::awaitable<Held> acquire() {
    // The channel holds at most one token: sending it takes the lock, and a
    // second sender waits until the holder takes the token out again.
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Held(this);
  }

  // Takes the lock only if it is free right now.
  Held try_acquire() {
    if (slot_.try_send(boost::system::error_code{})) return Held(this);
    return Held();
  }

private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

} // namespace velk_lib::vpn::in_process
