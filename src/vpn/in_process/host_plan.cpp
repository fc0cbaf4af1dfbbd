/*
 * Runs a plan's commands and builds the undo steps that reverse them. apply() takes the changes in
 * order, collects the undo commands that qualify, and has the crash journal track each step. A
 * failed command does not stop the plan: later commands and changes still run.
 */
#include "vpn/in_process/host_plan.hpp"

#include <utility>

#include "vpn/in_process/journal.hpp"

namespace velk_lib::vpn::in_process::host_plan {

namespace {

void write(spdlog::logger& log, const Note& note) {
  if (note.text.empty()) return;
  if (note.level == Note::Level::warn) {
    log.warn("{}", note.text);
  } else {
    log.info("{}", note.text);
  }
}

bool run(const Command& command, const Runner& runner) {
  if (command.empty()) return false;
  return host_command::succeeded(host_command::run(command, *runner.log, runner.on_start_failure));
}

} // namespace

UndoList apply(const Plan& plan, const Runner& runner) {
  UndoList undo;
  for (const auto& change : plan) {
    std::vector<Command> undoing;
    for (std::size_t i = 0; i < change.apply.size(); ++i) {
      const bool ok = run(change.apply[i], runner);
      // When only the second of two adds succeeds, just undo[1] is kept. The size check allows an
      // apply command without a partner.
      if (change.when == Change::Undo::each_applied && ok && i < change.undo.size()) {
        undoing.push_back(change.undo[i]);
      }
    }
    if (change.when == Change::Undo::always) undoing = change.undo;
    write(*runner.log, change.applied);
    if (undoing.empty() && change.undone.text.empty()) continue;

    journal::Change entries;
    // The entries are copied here because the step below takes undoing over by move.
    for (const auto& command : undoing) entries.push_back(journal::command(command));
    undo.push(journal::track(std::move(entries),
                             UndoStep([undoing = std::move(undoing), note = change.undone, runner] {
                               for (const auto& command : undoing) (void)run(command, runner);
                               write(*runner.log, note);
                             })));
  }
  return undo;
}

} // namespace velk_lib::vpn::in_process::host_plan
