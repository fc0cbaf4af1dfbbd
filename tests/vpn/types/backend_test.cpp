// The connect time-out rule and the holder of the engine front.
#include "vpn/vpn_backend.hpp"

#include <limits>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace velk_lib::vpn;

// Both limits are checked with a neighbour on each side: 9 is raised to 10, 11 passes unchanged,
// 299 passes and 301 is cut to 300.
TEST(ClampConnectTimeout, Table) {
  struct Case {
    std::uint64_t in;
    std::int64_t out;
  };
  const Case cases[] = {{0, 10},
                        {9, 10},
                        {10, 10},
                        {11, 11},
                        {60, 60},
                        {299, 299},
                        {300, 300},
                        {301, 300},
                        {std::numeric_limits<std::uint64_t>::max(), 300},
                        // Negative if it were compared as a signed number.
                        {std::uint64_t{1} << 63, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_connect_timeout(c.in).count(), c.out) << "input " << c.in;
  }
}

// A backend that only remembers what it was given: proves the interface can
// be implemented and driven from a coroutine through the holder.
class RecordingBackend final : public VpnBackend {
public:
  // Keeps just the alternative's name as an owned string, so it can still be read after the
  // by-value config is gone.
  Task<Result> connect(VpnConfig config) override {
    last_variant = std::string(variant_name(config));
    co_return Result{};
  }
  // Fails on each call, even after a connect, which gives the test a fixed error text to carry out
  // of the coroutine.
  Task<Result> disconnect() override { co_return std::unexpected(std::string("Not connected")); }
  Task<VpnStatus> status() override { co_return VpnStatus{}; }
  Task<Result> set_kill_switch(bool) override { co_return Result{}; }
  Task<Result> set_split_policy(SplitPolicy p) override {
    policy = std::move(p);
    co_return Result{};
  }
  Task<SplitPolicy> get_split_policy() override { co_return policy; }
  // Stores the value as given; the range rule is applied by the caller, through
  // clamp_connect_timeout.
  Task<Result> set_connect_timeout(std::chrono::seconds t) override {
    timeout = t;
    co_return Result{};
  }
  Task<std::chrono::seconds> connect_timeout() override { co_return timeout; }

  std::string last_variant;
  SplitPolicy policy = default_split_policy();
  std::chrono::seconds timeout = kDefaultConnectTimeout;
};

TEST(EngineFrontHolder, SharesOneBackendWithCoroutines) {
  auto backend = std::make_shared<RecordingBackend>();
  const EngineFrontHolder holder(backend);
  EXPECT_EQ(&holder.backend(), backend.get());
  EXPECT_EQ(holder.shared().get(), backend.get());

  asio::io_context io;
  // The lambda is passed uncalled, so co_spawn keeps its captured front alive across the
  // suspensions. Nothing in it runs until io.run().
  auto done = asio::co_spawn(
      io,
      [front = holder.shared()]() -> asio::awaitable<std::string> {
        EXPECT_EQ((co_await front->connect_timeout()).count(), 60);
        (void)co_await front->set_connect_timeout(clamp_connect_timeout(5));
        EXPECT_EQ((co_await front->connect_timeout()).count(), 10);
        VpnConfig config = OpenConnectConfig{"gw", "443", "u", "p"};
        auto r = co_await front->connect(std::move(config));
        EXPECT_TRUE(r.has_value());
        auto d = co_await front->disconnect();
        // An unexpected success would yield an empty string and fail the comparison after the run.
        co_return d ? std::string() : d.error();
      },
      asio::use_future);
  // Must come before done.get(): this thread drives the coroutine, so waiting on the future first
  // would block forever.
  io.run();
  EXPECT_EQ(done.get(), "Not connected");
  EXPECT_EQ(backend->last_variant, "OpenConnect");
}

// A null pointer is refused at construction, before backend() could have to return a reference to
// nothing.
TEST(EngineFrontHolder, RefusesAnEmptyBackend) {
  EXPECT_THROW(EngineFrontHolder(nullptr), std::invalid_argument);
}

} // namespace
