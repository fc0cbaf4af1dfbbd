// Host changes as data. A host module's planner (a pure function) says which
// commands make each change and which undo it; apply() is the one place that
// runs them, through the host command runner, records in the crash journal
// the undo commands of what it ran, and hands back the undo steps.
//
//   plan (pure, tested as tables) -> apply (runs `ip`/`nft`, journal) -> UndoList
//
// The journal is written ahead: the undo of a change is recorded (and synced)
// before its first command runs, so a crash at any point leaves the repair at
// the next start what to undo; undoing what never happened is harmless there.
//
// A change whose undo is per command deletes only what its own commands made:
// an add that failed (the route existed already) is not undone, and its
// entry leaves the journal again, so teardown never removes a route the
// tunnel did not make. The one exception is a change that an unclean exit
// left and its repair could not remove (journal::adopt): an add that finds it
// there takes it over, and teardown removes it.
//
// A change may also carry one step that must succeed for the change to count:
// a file replaced whole (the resolver override) or a program fed a text on
// standard input (the kill switch's `nft -f -` transaction). Such a change is
// journalled before that step runs (its undo is always safe to run), and when
// the step fails the applier runs the change's cleanup commands, drops the
// journal entry, logs the change's failure line and hands back nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "vpn/in_process/host/host_command.hpp"
#include "vpn/in_process/base/undo.hpp"

namespace velk_lib::vpn::in_process::host_plan {

using Command = std::vector<std::string>; // argv; argv[0] is looked up on the search path

// A log line of the plan, written by the applier at its place in the order.
struct Note {
  enum class Level { info, warn };
  Level level = Level::info;
  std::string text; // empty: no line
  bool operator==(const Note&) const = default;
};

// A file replaced whole (through a symbolic link), and what puts it back.
struct FileWrite {
  std::string path;
  std::string bytes;    // the new content
  bool existed = true;  // false: the undo removes the file the write created
  std::string previous; // what the undo writes back when it existed
  bool operator==(const FileWrite&) const = default;
};

// A program fed a text on standard input. Its failures are logged with the
// prefix and the program's shown name:
//   VPN(ks): spawn `nft` failed: <error>
//   VPN(ks): `nft` exited exit status: 1: <stderr>
struct Feed {
  Command argv;
  std::string input;
  std::string shown;      // the program, as failures name it
  std::string log_prefix; // "VPN(ks): "
  bool operator==(const Feed&) const = default;
};

struct Change {
  enum class Undo {
    each_applied, // undo[i] reverses apply[i] and runs only when apply[i] succeeded
    always,       // every undo command runs, whatever the apply commands did
  };
  std::vector<Command> apply;
  std::vector<Command> undo; // run in this order at teardown
  Undo when = Undo::each_applied;
  Note applied;                   // after the apply commands
  Note undone;                    // after the undo commands
  std::vector<Note> before;       // logged before anything runs
  std::optional<FileWrite> write; // after the apply commands; undone before the undo commands
  std::optional<Feed> feed;       // after the write
  std::vector<Command> cleanup;   // when the write or the feed failed
  Note failed;                    // after the cleanup
  bool operator==(const Change&) const = default;
};

using Plan = std::vector<Change>;

// Runs one command (with standard input) and reports how it ended; the
// real one is host_command::run_quiet. Tests put a fake in.
using Exec = std::function<host_command::Result(const Command& argv, const std::string& input)>;

// How the applier runs a module's commands: its logger (failures are logged
// there), whether a program that cannot start is worth a warning, whether
// a command that ran and failed is (the kill switch's deletes of a table that
// may be gone are not), and what runs them (empty: the real programs).
struct Runner {
  spdlog::logger* log;
  host_command::OnStartFailure on_start_failure = host_command::OnStartFailure::silent;
  bool warn_on_failure = true;
  Exec exec;
};

// Runs argv through exec, or the real program when exec is empty.
host_command::Result execute(const Exec& exec, const Command& argv, const std::string& input = {});

// Runs the plan's changes in order and returns one undo step per change that
// has something to undo (or to say), in the order of the plan, each recorded
// in the crash journal (before its commands run) until it has run.
UndoList apply(const Plan& plan, const Runner& runner);

// Runs one change. None when its write or feed failed (cleanup run, nothing
// journalled); else its undo step, empty when there is nothing to undo.
std::optional<UndoStep> apply_change(const Change& change, const Runner& runner);

// Replaces the file's content (through a symbolic link): 0, or the errno of
// the failure.
int write_file(const std::filesystem::path& file, const std::string& bytes);
// Writes the previous bytes back (existed), or removes the file a write
// created; failures are passed over.
void restore_file(const std::filesystem::path& file, bool existed, const std::string& previous);

} // namespace velk_lib::vpn::in_process::host_plan
