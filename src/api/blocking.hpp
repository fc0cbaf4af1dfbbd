// Runs blocking work (an HTTP exchange, a probe race) off the asynchronous
// runtime: each call gets a thread of its own, and the awaiting coroutine
// resumes on its own executor with the result. The runtime keeps running
// until every such thread has reported back.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk_lib::api {

// `work` is held in shared state: the thread owns it, the coroutine frame
// only waits. Cancelling the awaiting coroutine (for instance by a time limit
// raced against it) requests a stop through the token; the coroutine resumes
// once the work has returned. Callers inside a coroutine pass a named
// std::function, not a lambda temporary within the co_await expression.
template <class Result>
boost::asio::awaitable<Result> run_blocking(std::function<Result(std::stop_token)> work) {
  namespace asio = boost::asio;
  auto job = std::make_shared<std::function<Result(std::stop_token)>>(std::move(work));
  auto stop = std::make_shared<std::stop_source>();
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [executor, job, stop](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
    auto guard = asio::make_work_guard(executor);
    std::thread([handler = std::move(handler), job, stop, guard = std::move(guard)]() mutable {
      auto result = std::make_shared<Result>((*job)(stop->get_token()));
      auto target = asio::get_associated_executor(handler, guard.get_executor());
      asio::post(target, [handler = std::move(handler), result]() mutable {
        std::move(handler)(std::move(*result));
      });
    }).detach();
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiation),
                                                                                      asio::use_awaitable);
  Result result = co_await std::move(operation);
  co_return result;
}

// The same for work that cannot stop early: a stop request is not seen.
template <class Result>
boost::asio::awaitable<Result> run_blocking(std::function<Result()> work) {
  std::function<Result(std::stop_token)> unstoppable = [work = std::move(work)](std::stop_token) {
    return work();
  };
  auto operation = run_blocking(std::move(unstoppable));
  Result result = co_await std::move(operation);
  co_return result;
}

} // namespace velk_lib::api
