// A value behind a mutex that can be reached only through with_lock(fn).
//
// fn is a plain function run while the mutex is held. It cannot be a
// coroutine (a function returning an awaitable is refused at compile time),
// so no asynchronous wait can ever happen under the lock: take what you need
// out, release, then wait.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velk_lib::vpn::in_process {

namespace detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};
} // namespace detail

template <class T>
class Guarded {
public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class Fn>
  requires std::is_invocable_v<Fn, T&>
  decltype(auto) with_lock(Fn&& fn) {
    using Result = std::invoke_result_t<Fn, T&>;
    static_assert(!detail::is_awaitable<std::remove_cvref_t<Result>>::value,
                  "with_lock takes a plain function: never wait while holding the engine mutex");
    std::lock_guard lock(mutex_);
    return std::invoke(std::forward<Fn>(fn), value_);
  }

private:
  std::mutex mutex_;
  T value_;
};

} // namespace velk_lib::vpn::in_process
