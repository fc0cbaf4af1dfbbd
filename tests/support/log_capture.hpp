// Captures the lines that chosen log targets write while the capture lives,
// for tests that check log texts; it leaves the loggers as it found them.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

namespace velk_test {

struct LogForm {
  // "<level> <target> <message>" instead of "<level> <message>".
  bool with_target = false;
  // Lower the targets to debug level while capturing.
  bool debug = false;
};

class LogCapture {
public:
  explicit LogCapture(std::initializer_list<std::string_view> targets, LogForm form = {})
      : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern(form.with_target ? "%l %n %v" : "%l %v");
    for (const auto& target : targets) {
      auto logger = velk_lib::log::get(target);
      levels_.push_back(logger->level());
      if (form.debug) logger->set_level(spdlog::level::debug);
      logger->sinks().push_back(sink_);
      loggers_.push_back(std::move(logger));
    }
  }
  explicit LogCapture(std::string_view target, LogForm form = {}) : LogCapture({target}, form) {}
  ~LogCapture() {
    for (std::size_t i = 0; i < loggers_.size(); ++i) {
      std::erase(loggers_[i]->sinks(), sink_);
      loggers_[i]->set_level(levels_[i]);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured line with its line break, in the order written.
  std::vector<std::string> lines() const {
    for (const auto& logger : loggers_) logger->flush();
    return sink_->lines();
  }
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line;
    return all;
  }
  bool has(std::string_view fragment) const { return text().find(fragment) != std::string::npos; }
  bool contains(std::string_view fragment) const { return has(fragment); }

private:
  // Lines are read while other threads may still log: the sink's own mutex
  // guards them.
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      lines_.emplace_back(formatted.data(), formatted.size());
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> levels_;
};

} // namespace velk_test
