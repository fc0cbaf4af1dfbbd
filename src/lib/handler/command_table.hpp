// The thirty commands of the page: names, argument keys and types, and where
// each runs. The handler (command_handler.hpp) reads the arguments with
// read_arguments before any body sees them, so a body can take its values
// for granted.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk_lib {

enum class RunsOn {
  main_thread, // in place, between the window's events
  task,        // one task of its own on the runtime
};

enum class ArgType {
  text,
  boolean,
  int32,  // signed 32-bit
  int64,  // signed 64-bit
  uint64, // unsigned 64-bit
  split_policy,
};

struct ArgSpec {
  std::string_view key; // camelCase, as the page sends it
  ArgType type;
  bool optional = false; // a missing member or null leaves it unset
};

struct CommandSpec {
  std::string_view name;
  RunsOn runs;
  std::span<const ArgSpec> args;
};

// The table, in the handler's order.
std::span<const CommandSpec> command_table();

// The entry of an exact, case-sensitive name, or null.
const CommandSpec* find_command(std::string_view name);

// The arguments of one request: a JSON value, or raw bytes when the page sent
// a binary payload.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Checks every argument of `spec` in table order and answers an object with
// exactly the named members that are present (optional ones left out when
// missing or null). The first fault is answered as
// "invalid args `KEY` for command `NAME`: REASON".
std::expected<nlohmann::json, std::string> read_arguments(const CommandSpec& spec, const Payload& payload);

// "Command NAME not found".
std::string command_not_found(std::string_view name);

} // namespace velk_lib
