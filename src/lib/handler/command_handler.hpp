// The one way from the page to native code.
//
// The window shell calls handle() on the main thread for every command
// request. A name outside the table is answered "no" (the shell then replies
// "Command NAME not found"). The five in-place commands read their arguments
// and run right there; every other request becomes one task on the runtime,
// which reads the arguments itself, runs the body and sends the one reply.
// The handler keeps no state between requests and never waits for a task.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/handler/app_handle.hpp"
#include "lib/handler/command_table.hpp"

namespace velk_lib {

// A command's answer: one JSON value (null for none) or an English error text.
// Objects keep the order their members were written in, so a record reaches
// the page with its members as the record declares them.
using Outcome = std::expected<nlohmann::ordered_json, std::string>;

// Sends the reply of one request. The shell's implementation may be called
// from any thread and forwards to the main thread; it is called exactly once.
using CommandReply = std::function<void(Outcome)>;

struct CommandRequest {
  std::string name;
  Payload args;
};

// What a body receives besides its checked arguments.
struct CommandContext {
  AppHandle& app;
  std::string_view name;
};

using MainThreadBody = std::function<Outcome(CommandContext&, const nlohmann::json& args)>;
using TaskBody = std::function<boost::asio::awaitable<Outcome>(CommandContext&, const nlohmann::json& args)>;

struct CommandBodies {
  std::map<std::string, MainThreadBody, std::less<>> main_thread;
  std::map<std::string, TaskBody, std::less<>> tasks;
};

class CommandHandler {
public:
  // `app` must carry a runtime for the task commands. The program passes
  // default_bodies() (lib/command_bodies.hpp); tests pass their own.
  explicit CommandHandler(std::shared_ptr<AppHandle> app, CommandBodies bodies);

  // True when the request was taken over (its reply sent, or a task owns
  // it); false when the name is not a command of the table.
  bool handle(CommandRequest request, CommandReply reply) const;

private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<const CommandBodies> bodies_;
};

} // namespace velk_lib
