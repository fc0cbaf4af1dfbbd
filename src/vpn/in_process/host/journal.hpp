// The crash journal: every host change the engine has applied and not yet
// undone, in a small file beside the pidfiles, so that a start after a crash
// or kill -9 can undo exactly what was left behind.
//
//   * The journal is written ahead: a change is recorded (and synced) before
//     its command runs, since undoing what never happened is harmless; its
//     entry goes when its command failed (nothing to undo) or when its undo
//     step has run.
//   * The file ("velkvpn-journal.json") is owned by the engine's user (root),
//     mode 0600, and replaced atomically (written beside, synced, renamed),
//     so a crash mid-write leaves the old or the new list, never half of one.
//     Without entries there is no file.
//   * Recording is process-wide and off until open(): tests that drive host
//     modules directly record nothing.
//   * recover() reads a left file before the engine serves anyone, undoes its
//     entries last-first, logs each step and removes the file. It runs only
//     `ip` and `nft` commands, and only from a file of our own that nobody
//     else can write. What is not there to remove (a change whose command
//     never ran) is passed over quietly; what could not be removed stays in
//     the journal, for the next start to retry, and an add at connect that
//     finds it there takes it over (adopt). A temporary file of a write that
//     a crash cut short is removed and never read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/in_process/base/undo.hpp"
#include "vpn/in_process/host/host_plan.hpp"

namespace velk_lib::vpn::in_process::journal {

inline constexpr std::string_view k_file_name = "velkvpn-journal.json";

// A process moved into a cgroup, and the cgroup it came from.
struct MovedProcess {
  std::int32_t pid = 0;
  std::uint64_t start = 0; // its start time (clock ticks after boot): tells a reused pid apart
  std::string origin;      // the folder of the cgroup it was in
  bool operator==(const MovedProcess&) const = default;
};

// How to undo one applied change after a crash.
struct Entry {
  enum class Kind {
    command,  // run argv (`ip` or `nft`)
    resolver, // put the resolver file's previous bytes back, or remove a file the override created
    cgroup,   // remove the (empty) cgroup folder
    moved,    // move the processes in the cgroup folder at path back where they came from
  };
  Kind kind = Kind::command;
  std::vector<std::string> argv;
  std::string path;
  bool existed = true;                 // resolver: the file was there before the override
  std::string bytes;                   // resolver: its previous content
  std::vector<MovedProcess> processes; // moved: the processes moved in
  bool operator==(const Entry&) const = default;
};

Entry command(std::vector<std::string> argv);
Entry resolver(std::string path, bool existed, std::string bytes);
Entry cgroup(std::string path);
Entry moved(std::string cgroup_path, std::vector<MovedProcess> processes);

// For log lines: "ip route del 10.0.0.0/8", "restore /etc/resolv.conf",
// "remove cgroup /sys/fs/cgroup/velkvpn.split", "move 2 process(es) out of
// cgroup /sys/fs/cgroup/velkvpn.split".
std::string describe(const Entry& entry);

// One applied change: the entries that undo it, in the order they run.
using Change = std::vector<Entry>;

// The file's text, and back. Changes in the order they were applied; they
// are undone last first.
std::string to_text(const std::vector<Change>& changes);
std::expected<std::vector<Change>, std::string> from_text(std::string_view text);

// Beside the pidfiles: the service socket's folder.
std::filesystem::path default_path();

// Records into the file at path from now on (process-wide).
void open(const std::filesystem::path& path);
// Stops recording; entries still open stay in the file.
void close();

// Records a change about to be applied; the id to erase it by (0: not
// recording, or nothing to record).
std::uint64_t record(Change change);
// Replaces what the change under id undoes (erases it when empty).
void update(std::uint64_t id, Change change);
void erase(std::uint64_t id);

// Whether entry is one that the repair of an unclean exit could not undo; if
// so, it is handed over to the caller's record (which holds it already) and
// leaves the repair's.
bool adopt(const Entry& entry);

// Records the change and returns a step that runs undo, then erases it.
UndoStep track(Change change, UndoStep undo);
// The same for changes recorded already under id.
UndoStep tracked(std::uint64_t id, UndoStep undo);

// Undoes what a left journal at path records and removes it (and a left
// temporary file beside it). Blocking. Returns the changes, or the parts of
// them, that could not be undone, in the order they were applied. exec runs
// the commands (empty: the real programs).
std::vector<Change> recover(const std::filesystem::path& path, const host_plan::Exec& exec = {});

// What a process that runs the engine does before it serves anyone:
// recover(path), then open(path) keeping what could not be undone.
void recover_and_record(const std::filesystem::path& path, const host_plan::Exec& exec = {});

} // namespace velk_lib::vpn::in_process::journal
