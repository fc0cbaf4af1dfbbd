// What the service refuses before it touches the system.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "shadowsocks/core.hpp"
#include "shadowsocks/service.hpp"

using namespace velk_shadowsocks;

namespace {

// Turns a config text into the service's final result. A parse failure carries the prefix "config:
// ", while an error from run_client comes back unchanged, so a test that matches the bare message
// also shows that the config was accepted.
std::expected<void, std::string> run_once(const std::string& text) {
  auto config = load_client_config(text);
  if (!config) return std::unexpected("config: " + config.error());
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, run_client(*config), boost::asio::use_future);
  // Returns once the coroutine has ended and no work is left, so the get() below finds a finished
  // future and does not block.
  io.run();
  return future.get();
}

std::string document(const std::string& locals) {
  return R"({"servers":[{"server":"192.0.2.1","server_port":8388,"method":"aes-256-gcm","password":"p"}],"locals":[)" +
         locals + "]}";
}

const std::string tun =
    R"({"protocol":"tun","tun_interface_name":"velkss0","tun_interface_address":"10.255.0.2/24"})";

} // namespace

TEST(ShadowsocksServiceSetup, RefusesLocalSidesItCannotServe) {
  // Joining the same entry twice gives a locals array of two, hence the 2 in the message.
  auto two = run_once(document(tun + "," + tun));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "one local side is supported, 2 configured");

  auto narrow = run_once(document(
      R"({"protocol":"tun","tun_interface_name":"velkss0","tun_interface_address":"10.255.0.2/32"})"));
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error(),
            "tun device velkss0: an address prefix of /30 or wider, or a destination, is needed");
}

// The service's strand is made over the io_context behind whatever executor
// run_client is awaited on; an executor of anything else is refused.
TEST(ShadowsocksServiceSetup, FindsTheIoContextBehindItsExecutor) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto plain = io.get_executor();
  const struct {
    const char* name;
    asio::any_io_executor executor;
    bool found;
  } cases[] = {
      {"the io_context's own", plain, true},
      {"a strand of it", asio::make_strand(plain), true},
      {"a strand over an any_io_executor of it", asio::make_strand(asio::any_io_executor(plain)), true},
      {"one that tracks work", asio::prefer(plain, asio::execution::outstanding_work.tracked), true},
      {"a thread pool's", pool.get_executor(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runtime = runtime_of(c.executor);
    ASSERT_EQ(runtime.has_value(), c.found);
    if (runtime) EXPECT_EQ(&asio::query(*runtime, asio::execution::context), &io);
  }
  pool.join();
}
