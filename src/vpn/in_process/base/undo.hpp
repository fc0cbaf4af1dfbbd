// Undo steps: every change the engine makes to host state (a route, a DNS
// override, a firewall table, a private folder) comes with one.
//
// An UndoStep is a one-shot, move-only action: running it consumes it, so it
// can never run twice; dropping one without running it reverses nothing. An
// UndoList runs its steps last-first, each exactly once. Steps may run on
// another thread than the one that made them.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace velk_lib::vpn::in_process {

class UndoStep {
public:
  UndoStep() = default;
  explicit UndoStep(std::move_only_function<void()> action) : action_(std::move(action)) {}

  UndoStep(UndoStep&&) noexcept = default;
  UndoStep& operator=(UndoStep&&) noexcept = default;
  UndoStep(const UndoStep&) = delete;
  UndoStep& operator=(const UndoStep&) = delete;

  explicit operator bool() const { return static_cast<bool>(action_); }

  // Runs the action once and releases it; an empty step does nothing.
  void run() && {
    auto action = std::exchange(action_, nullptr);
    if (action) action();
  }

private:
  std::move_only_function<void()> action_;
};

class UndoList {
public:
  void push(UndoStep step) {
    if (step) steps_.push_back(std::move(step));
  }
  bool empty() const { return steps_.empty(); }
  std::size_t size() const { return steps_.size(); }

  // Moves another list's steps behind this one's, in their order.
  void append(UndoList other) {
    for (auto& step : other.steps_) steps_.push_back(std::move(step));
    other.steps_.clear();
  }

  // Runs every step, last pushed first, and leaves the list empty.
  void run_all() {
    auto steps = std::exchange(steps_, {});
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) std::move(*it).run();
  }

  // One step that owns the whole list and runs it last-first.
  UndoStep combine() && {
    return UndoStep([steps = std::move(*this)]() mutable { steps.run_all(); });
  }

private:
  std::vector<UndoStep> steps_;
};

} // namespace velk_lib::vpn::in_process
