// The app_icon command: one blocking job per call, answered as a PNG data
// address whatever the file's format.
#include "lib/platform/icon_lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/handler/runtime.hpp"
#include "util/base64.hpp"

namespace velk_lib {
namespace asio = boost::asio;

asio::awaitable<Outcome> app_icon(CommandContext& ctx, const nlohmann::json& args) {
  const std::string path = args.at("path").get<std::string>();
  const std::int32_t size = args.contains("size") ? args.at("size").get<std::int32_t>() : kDefaultIconSize;
  auto lookup = ctx.app.state.get<IconLookup>();
  if (!lookup || !lookup->get_icon)
    co_return std::unexpected(
        std::string("icon extract failed: (the icon look-up is not available, (Error type: "
                    "GtkInitError)"));

  using Result = std::expected<std::vector<std::uint8_t>, std::string>;
  auto job = [lookup, path, size]() -> asio::awaitable<Result> { co_return lookup->get_icon(path, size); };
  Result result;
  try {
    result = co_await asio::co_spawn(ctx.app.runtime->blocking().get_executor(), std::move(job),
                                     asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("icon task panicked: ") + e.what());
  }
  if (!result) co_return std::unexpected("icon extract failed: " + result.error());
  co_return "data:image/png;base64," + base64::encode(std::span(*result));
}

} // namespace velk_lib
