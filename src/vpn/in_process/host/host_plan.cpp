#include "vpn/in_process/host/host_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/process.hpp"
#include "util/text.hpp"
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

// Runs one command; a failure is logged as host_command::run logs it.
host_command::Result run(const Command& command, const Runner& runner) {
  if (command.empty()) return std::unexpected(std::string("empty command"));
  if (!runner.exec) {
    if (!runner.warn_on_failure) return host_command::run_quiet(command);
    return host_command::run(command, *runner.log, runner.on_start_failure);
  }
  auto result = runner.exec(command, {});
  if (!runner.warn_on_failure) return result;
  if (!result) {
    if (runner.on_start_failure == host_command::OnStartFailure::warn)
      runner.log->warn("VPN: `{}` failed to run: {}", process::command_line(command), result.error());
  } else if (!result->success()) {
    runner.log->warn("VPN: {}", host_command::failure_text(process::command_line(command), *result));
  }
  return result;
}

// Whether a command failed because what it adds is there already
// ("RTNETLINK answers: File exists").
bool already_exists(const host_command::Result& result) {
  return result && !result->success() && !result->timed_out &&
         text::utf8_lossy(result->err).find("File exists") != std::string::npos;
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

bool feed_step(const Feed& feed, const Runner& runner) {
  auto& log = *runner.log;
  auto result = execute(runner.exec, feed.argv, feed.input);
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

host_command::Result execute(const Exec& exec, const Command& argv, const std::string& input) {
  return exec ? exec(argv, input) : host_command::run_quiet(argv, input);
}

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

  // A change with a step that must succeed, or whose undo always runs, keeps
  // all its undo commands. Otherwise undo[i] is owned while apply[i] may have
  // made its change: from before it runs until it is known to have failed.
  const bool guarded = change.write || change.feed;
  const bool keep_all = guarded || change.when == Change::Undo::always;
  std::vector<bool> owned;
  if (!keep_all) owned.assign(std::min(change.apply.size(), change.undo.size()), true);
  const auto undoing = [&] {
    if (keep_all) return change.undo;
    std::vector<Command> commands;
    for (std::size_t i = 0; i < owned.size(); ++i)
      if (owned[i]) commands.push_back(change.undo[i]);
    return commands;
  };
  const auto entries = [&] {
    journal::Change list;
    if (change.write)
      list.push_back(journal::resolver(change.write->path, change.write->existed, change.write->previous));
    for (const auto& command : undoing()) list.push_back(journal::command(command));
    return list;
  };

  // Written ahead: a crash from here on leaves the repair its undo.
  const std::uint64_t id = journal::record(entries());
  for (std::size_t i = 0; i < change.apply.size(); ++i) {
    const auto result = run(change.apply[i], runner);
    if (i >= owned.size() || host_command::succeeded(result)) continue;
    // There already, left by an unclean exit that the repair could not
    // remove: ours again.
    if (already_exists(result) && journal::adopt(journal::command(change.undo[i]))) {
      log.info("VPN: `{}` found what an unclean exit left; it is undone at teardown",
               process::command_line(change.apply[i]));
      continue;
    }
    owned[i] = false;
    journal::update(id, entries());
  }

  const bool done =
      (!change.write || write_step(*change.write, log)) && (!change.feed || feed_step(*change.feed, runner));
  if (!done) {
    run_all(change.cleanup, runner);
    journal::erase(id);
    write(log, change.failed);
    return std::nullopt;
  }
  write(log, change.applied);
  auto commands = undoing();
  if (commands.empty() && !change.write && change.undone.text.empty()) {
    journal::erase(id);
    return UndoStep();
  }
  UndoStep step([undoing = std::move(commands), file = change.write, note = change.undone, runner] {
    if (file) restore_file(file->path, file->existed, file->previous);
    run_all(undoing, runner);
    write(*runner.log, note);
  });
  return journal::tracked(id, std::move(step));
}

UndoList apply(const Plan& plan, const Runner& runner) {
  UndoList undo;
  for (const auto& change : plan) {
    if (auto step = apply_change(change, runner)) undo.push(std::move(*step));
  }
  return undo;
}

} // namespace velk_lib::vpn::in_process::host_plan
