// Request routing: look-up, argument reading, in-place run or task spawn.
#include "lib/handler/command_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "lib/handler/runtime.hpp"
#include "util/log.hpp"

namespace velk_lib {
namespace asio = boost::asio;

CommandHandler::CommandHandler(std::shared_ptr<AppHandle> app, CommandBodies bodies)
    : app_(std::move(app)), bodies_(std::make_shared<const CommandBodies>(std::move(bodies))) {}

namespace {

Outcome missing_body(std::string_view name) {
  return std::unexpected(fmt::format("command {} has no body in this program", name));
}

} // namespace

bool CommandHandler::handle(CommandRequest request, CommandReply reply) const {
  const CommandSpec* spec = find_command(request.name);
  if (!spec) return false;

  if (spec->runs == RunsOn::main_thread) {
    const auto args = read_arguments(*spec, request.args);
    if (!args) {
      reply(std::unexpected(args.error()));
      return true;
    }
    auto body = bodies_->main_thread.find(spec->name);
    CommandContext ctx{*app_, spec->name};
    reply(body == bodies_->main_thread.end() ? missing_body(spec->name) : body->second(ctx, *args));
    return true;
  }

  // The task owns the request, the reply and references to what it reads;
  // nothing waits for it.
  auto task = [app = app_, bodies = bodies_, spec, payload = std::move(request.args),
               reply = std::move(reply)]() -> asio::awaitable<void> {
    Outcome outcome;
    try {
      // The arguments stay a named value of the body's own type.
      const auto args = read_arguments(*spec, payload);
      if (!args) {
        outcome = std::unexpected(args.error());
      } else {
        auto body = bodies->tasks.find(spec->name);
        CommandContext ctx{*app, spec->name};
        if (body == bodies->tasks.end()) {
          outcome = missing_body(spec->name);
        } else {
          auto call = body->second(ctx, *args);
          outcome = co_await std::move(call);
        }
      }
    } catch (const std::exception& e) {
      log::get("velk_lib::commands")->error("command {} failed: {}", spec->name, e.what());
      outcome = std::unexpected(fmt::format("command {} failed: {}", spec->name, e.what()));
    }
    reply(std::move(outcome));
  };
  asio::co_spawn(app_->runtime->executor(), std::move(task), asio::detached);
  return true;
}

} // namespace velk_lib
