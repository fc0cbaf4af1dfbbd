// The icon theme's picture for a file name, as the app_icon command needs it.
//
// The look-up itself needs GTK, which velk_lib never links: program start
// registers an IconLookup (backed by glyphbox) as managed state, and the
// command runs it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/handler/command_handler.hpp"

namespace velk_lib {

struct IconLookup {
  // The bytes of the chosen icon file, or the error's diagnostic form
  // ("(message, (Error type: Kind)"). May throw for a path that cannot be
  // handed to the toolkit (a NUL character).
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::string& path,
                                                                      std::int32_t size)>
      get_icon;
};

inline constexpr std::int32_t kDefaultIconSize = 64;

boost::asio::awaitable<Outcome> app_icon(CommandContext& ctx, const nlohmann::json& args);

} // namespace velk_lib
