// Captures the lines that chosen log targets write, for tests that check
// log texts. Removed from the loggers again when it goes away.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "util/log.hpp"

namespace velk_test {

class LogCapture {
public:
  explicit LogCapture(std::vector<std::string> targets)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %v");
    for (const auto& target : targets) {
      auto logger = velk_lib::log::get(target);
      logger->sinks().push_back(sink_);
      loggers_.push_back(std::move(logger));
    }
  }
  ~LogCapture() {
    for (auto& logger : loggers_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured line, "level message" ("info VPN(ovpn): ...").
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line;
    return all;
  }
  bool has(std::string_view fragment) const { return text().find(fragment) != std::string::npos; }

private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

} // namespace velk_test
