// Host changes as data. A host module's planner (a pure function) says which
// commands make each change and which undo it; apply() is the one place that
// runs them, through the host command runner, records in the crash journal
// the undo commands of what it ran, and hands back the undo steps.
//
//   plan (pure, tested as tables) -> apply (runs `ip`/`nft`, journal) -> UndoList
//
// A change whose undo is per command deletes only what its own commands made:
// an add that failed (the route existed already) is not undone, so teardown
// never removes a route the tunnel did not make.
#pragma once

#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "vpn/in_process/host_command.hpp"
#include "vpn/in_process/undo.hpp"

namespace velk_lib::vpn::in_process::host_plan {

using Command = std::vector<std::string>; // argv; argv[0] is looked up on the search path

// A log line of the plan, written by the applier at its place in the order.
struct Note {
  enum class Level { info, warn };
  Level level = Level::info;
  std::string text; // empty: no line
  bool operator==(const Note&) const = default;
};

struct Change {
  enum class Undo {
    each_applied, // undo[i] reverses apply[i] and runs only when apply[i] succeeded
    always,       // every undo command runs, whatever the apply commands did
  };
  std::vector<Command> apply;
  std::vector<Command> undo; // run in this order at teardown
  Undo when = Undo::each_applied;
  Note applied; // after the apply commands
  Note undone;  // after the undo commands
  bool operator==(const Change&) const = default;
};

using Plan = std::vector<Change>;

// How the applier runs a module's commands: its logger (failures are logged
// there) and whether a program that cannot start is worth a warning.
struct Runner {
  spdlog::logger* log;
  host_command::OnStartFailure on_start_failure = host_command::OnStartFailure::silent;
};

// Runs the plan's changes in order and returns one undo step per change that
// has something to undo (or to say), in the order of the plan, each recorded
// in the crash journal until it has run.
UndoList apply(const Plan& plan, const Runner& runner);

} // namespace velk_lib::vpn::in_process::host_plan
