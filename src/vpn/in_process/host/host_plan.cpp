/*
 * Carries out host changes given as data and turns each into one undo step. Within a change the
 * apply commands run first, then the file write, then the feed; a failed command lets the change
 * go on, while a failed write or feed ends it. The undo step keeps its own copies of the commands
 * and file content, but only a pointer to the logger, which must outlive it.
 */
#include "vpn/in_process/host/host_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vpn/in_process/host/journal.hpp"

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
  // An empty command counts as failed, so the undo paired with it is not queued under
  // each_applied.
  if (command.empty()) return false;
  // On this path a program that cannot start is not logged either, whatever on_start_failure says.
  if (!runner.warn_on_failure) return host_command::succeeded(host_command::run_quiet(command));
  return host_command::succeeded(host_command::run(command, *runner.log, runner.on_start_failure));
}

void run_all(const std::vector<Command>& commands, const Runner& runner) {
  for (const auto& command : commands) (void)run(command, runner);
}

// The change's write, logged when it fails; a write that failed half-way
// puts the previous content back.
bool write_step(const FileWrite& file, spdlog::logger& log) {
  // The write truncates the file first, so a failure can leave it empty or cut short.
  if (const int error = write_file(file.path, file.bytes); error != 0) {
    log.warn("VPN: cannot write {}: {}", file.path, std::strerror(error));
    restore_file(file.path, file.existed, file.previous);
    return false;
  }
  return true;
}

bool feed_step(const Feed& feed, spdlog::logger& log) {
  // Run quietly because the failure lines below carry the feed's own prefix and shown name instead
  // of the runner's.
  auto result = host_command::run_quiet(feed.argv, feed.input);
  if (!result) {
    log.warn("{}spawn `{}` failed: {}", feed.log_prefix, feed.shown, result.error());
    return false;
  }
  if (!result->success()) {
    log.warn("{}{}", feed.log_prefix, host_command::failure_text(feed.shown, *result));
    return false;
  }
  return true;
}

// Removes the file a write created; a symbolic link that pointed nowhere
// before keeps pointing there.
void remove_created(const std::filesystem::path& file) {
  std::error_code ec;
  // Resolving the link first makes the removal hit the file behind it and not the link itself. It
  // fails when the file was never created, and then there is nothing to remove.
  const auto target = std::filesystem::canonical(file, ec);
  if (ec) return;
  std::filesystem::remove(target, ec);
}

} // namespace

int write_file(const std::filesystem::path& file, const std::string& bytes) {
  // The content is replaced in place, so an existing file keeps its owner and mode; 0644, less the
  // umask, applies only to a new one.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int error = 0;
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
  // remaining 6. An interrupted call changes nothing and is tried again.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      error = EIO;
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

void restore_file(const std::filesystem::path& file, bool existed, const std::string& previous) {
  if (existed) {
    (void)write_file(file, previous);
  } else {
    remove_created(file);
  }
}

std::optional<UndoStep> apply_change(const Change& change, const Runner& runner) {
  auto& log = *runner.log;
  for (const auto& note : change.before) write(log, note);

  // A change with a step that must succeed undoes with all its undo
  // commands, and is journalled before that step: its undo is harmless even
  // if a crash comes before the step does.
  const bool guarded = change.write || change.feed;
  // Zero means nothing was journalled; the erase and tracked calls below accept it and do nothing
  // with the journal.
  std::uint64_t id = 0;
  if (guarded) {
    journal::Change entries;
    if (change.write)
      entries.push_back(journal::resolver(change.write->path, change.write->existed, change.write->previous));
    for (const auto& command : change.undo) entries.push_back(journal::command(command));
    if (!entries.empty()) id = journal::record(std::move(entries));
  }

  std::vector<Command> undoing;
  for (std::size_t i = 0; i < change.apply.size(); ++i) {
    const bool ok = run(change.apply[i], runner);
    // With three pairs where the second apply fails, undo commands 0 and 2 are queued and 1 is
    // left out. The size test allows apply commands that have no counterpart.
    if (change.when == Change::Undo::each_applied && ok && i < change.undo.size())
      undoing.push_back(change.undo[i]);
  }
  if (guarded || change.when == Change::Undo::always) undoing = change.undo;

  // The short circuit keeps the feed from running after a failed write.
  const bool done =
      (!change.write || write_step(*change.write, log)) && (!change.feed || feed_step(*change.feed, log));
  if (!done) {
    // Cleanup comes before the erase, so a crash in between still leaves the journal entry to undo
    // from.
    run_all(change.cleanup, runner);
    journal::erase(id);
    write(log, change.failed);
    return std::nullopt;
  }
  write(log, change.applied);
  // An empty step still tells the caller that the change went through, unlike the nullopt above.
  if (undoing.empty() && !change.write && change.undone.text.empty()) return UndoStep();

  // Only the commands that will run at teardown are left to undo after a crash.
  journal::Change entries;
  // A guarded change was already recorded above; recording it here as well would undo it twice
  // after a crash.
  if (!guarded) {
    for (const auto& command : undoing) entries.push_back(journal::command(command));
  }
  UndoStep step([undoing = std::move(undoing), file = change.write, note = change.undone, runner] {
    if (file) restore_file(file->path, file->existed, file->previous);
    run_all(undoing, runner);
    write(*runner.log, note);
  });
  if (guarded) return journal::tracked(id, std::move(step));
  return journal::track(std::move(entries), std::move(step));
}

UndoList apply(const Plan& plan, const Runner& runner) {
  UndoList undo;
  for (const auto& change : plan) {
    if (auto step = apply_change(change, runner)) undo.push(std::move(*step));
  }
  return undo;
}

} // namespace velk_lib::vpn::in_process::host_plan
