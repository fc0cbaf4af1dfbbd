// The engine's building blocks: stop signal, task handle, host lock and the
// host-command runner.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include <boost/asio/strand.hpp>

#include "support/runtime.hpp"
#include "vpn/in_process/host/host_command.hpp"
#include "vpn/in_process/host/host_lock.hpp"
#include "vpn/in_process/base/task.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velk_lib::vpn::in_process;
using velk_test::Runtime;
using velk_test::sleep_for;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 1;
}

// Waiters and the descriptor alike see the signal, however it fires and
// whenever they start watching.
TEST(StopSignal, FiresWhenSentOrWhenTheSenderIsDropped) {
  Runtime rt;
  {
    auto [sender, receiver] = make_stop_signal(rt.executor());
    EXPECT_FALSE(receiver.stop_requested());
    const int fd = receiver.descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    sender.send();
    sender.send(); // twice is harmless
    EXPECT_TRUE(receiver.stop_requested());
    EXPECT_TRUE(readable(fd));
    EXPECT_TRUE(readable(fd)) << "stays readable";
    EXPECT_EQ(receiver.descriptor(), fd) << "one descriptor per signal";
    rt.run([](StopReceiver r) -> asio::awaitable<void> { co_await r.wait(); }(receiver));
  }
  {
    auto [sender, receiver] = make_stop_signal(rt.executor());
    const int fd = receiver.descriptor();
    auto waiting = rt.start([](StopReceiver r) -> asio::awaitable<bool> {
      co_await r.wait();
      co_return r.stop_requested();
    }(receiver));
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(readable(fd));
    { StopSender gone = std::move(sender); }
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(readable(fd));
  }
  {
    // A receiver whose sender is gone before anyone waits or asks fires at once.
    auto [sender, receiver] = make_stop_signal(rt.executor());
    { StopSender gone = std::move(sender); }
    EXPECT_TRUE(readable(receiver.descriptor()));
    rt.run([](StopReceiver r) -> asio::awaitable<void> { co_await r.wait(); }(receiver));
  }
  EXPECT_EQ(StopReceiver().descriptor(), -1) << "a default-made receiver never fires";
}

TEST(TaskHandle, ReportsTheEndWaitsWithALimitAndAborts) {
  Runtime rt;
  auto [sender, receiver] = make_stop_signal(rt.executor());
  TaskHandle task =
      spawn_task(rt.executor(), [](StopReceiver r) -> asio::awaitable<void> { co_await r.wait(); }(receiver));
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(task.outcome());
  EXPECT_FALSE(rt.run(task.wait_for(30ms)));
  sender.send();
  EXPECT_TRUE(rt.run(task.wait_for(5s)));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(task.outcome()->end, TaskOutcome::End::completed);

  // Abort cancels a task stuck in a wait of its own.
  TaskHandle stuck = spawn_task(rt.executor(), sleep_for(1h));
  stuck.abort();
  EXPECT_TRUE(rt.run(stuck.wait_for(5s)));
  EXPECT_EQ(stuck.outcome()->end, TaskOutcome::End::aborted);
  stuck.abort(); // on a finished task: nothing

  // A body that throws counts as finished, with its message.
  TaskHandle failing = spawn_task(rt.executor(), []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto outcome = rt.run(failing.wait());
  EXPECT_EQ(outcome.end, TaskOutcome::End::failed);
  EXPECT_EQ(outcome.message, "boom");
}

TEST(TaskHandle, DroppingTheHandleDetachesTheTask) {
  Runtime rt;
  std::atomic<bool> ran_to_end{false};
  auto [sender, receiver] = make_stop_signal(rt.executor());
  {
    TaskHandle dropped =
        spawn_task(rt.executor(), [](StopReceiver r, std::atomic<bool>& flag) -> asio::awaitable<void> {
          co_await r.wait();
          flag = true;
        }(receiver, ran_to_end));
  }
  rt.run(sleep_for(20ms));
  EXPECT_FALSE(ran_to_end);
  sender.send();
  for (int i = 0; i < 500 && !ran_to_end; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ran_to_end);
}

TEST(HostLock, HoldersNeverOverlapAndAreServedInOrder) {
  Runtime rt(6);
  HostLock lock(rt.executor());
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::string order;
  std::mutex order_mutex;
  struct Shared {
    HostLock& lock;
    std::atomic<int>& inside;
    std::atomic<int>& overlaps;
    std::string& order;
    std::mutex& order_mutex;
    asio::any_io_executor pool;
  } shared{lock, inside, overlaps, order, order_mutex, rt.executor()};
  // The held part runs on the runtime's threads, so holders really take turns
  // across threads; the lock goes back from there as well.
  auto hold = [](Shared s, char name, HostLock::Held held) -> asio::awaitable<void> {
    if (s.inside.fetch_add(1) != 0) ++s.overlaps;
    {
      std::lock_guard l(s.order_mutex);
      s.order += name;
    }
    co_await sleep_for(2ms);
    s.inside.fetch_sub(1);
    held.release();
  };
  auto holder = [hold](Shared s, char name) -> asio::awaitable<void> {
    auto held = co_await s.lock.acquire();
    auto body = hold(s, name, std::move(held));
    co_await asio::co_spawn(s.pool, std::move(body), asio::use_awaitable);
  };
  // The waiters queue up while the test holds the lock. They start on one
  // strand, which runs each until it waits for the lock before it starts the
  // next: arrival order is start order however the threads are scheduled.
  auto first = lock.try_acquire();
  ASSERT_TRUE(first);
  auto arrivals = asio::make_strand(rt.executor());
  std::vector<std::future<void>> holders;
  for (int i = 0; i < 8; ++i)
    holders.push_back(asio::co_spawn(arrivals, holder(shared, static_cast<char>('a' + i)), asio::use_future));
  // Everything started before this marker has reached the lock.
  asio::co_spawn(
      arrivals, []() -> asio::awaitable<void> { co_return; }(), asio::use_future)
      .get();
  first.release();
  for (auto& h : holders) h.get();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(order, "abcdefgh");

  auto held = lock.try_acquire();
  EXPECT_TRUE(held);
  EXPECT_FALSE(lock.try_acquire());
  held.release();
  EXPECT_TRUE(lock.try_acquire());
}

TEST(HostCommand, WarningNamesCommandStatusAndTrimmedError) {
  auto out =
      host_command::run_quiet({"sh", "-c", "printf '  RTNETLINK answers: File exists\\n' >&2; exit 2"});
  ASSERT_TRUE(out);
  EXPECT_FALSE(host_command::succeeded(out));
  EXPECT_EQ(host_command::failure_text("ip route add 10.0.0.0/8", *out),
            "`ip route add 10.0.0.0/8` exited exit status: 2: RTNETLINK answers: File exists");

  velk_lib::process::Output hung;
  hung.timed_out = true;
  EXPECT_EQ(host_command::failure_detail(hung), "did not finish within 30 s and was stopped");

  auto piped = host_command::run_quiet({"cat"}, "ruleset\n");
  ASSERT_TRUE(piped);
  EXPECT_TRUE(host_command::succeeded(piped));
  EXPECT_EQ(piped->out, "ruleset\n");

  auto missing = host_command::run_quiet({"/nonexistent/velk-no-such-tool"});
  EXPECT_FALSE(missing);
}
