// Captures what named log targets write while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

namespace velk_test {

// Adds one shared sink to each target's logger; the destructor takes it out again, so no logger
// writes to stream_ after the capture is gone.
class LogCapture {
public:
  explicit LogCapture(std::vector<std::string> targets) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %n %v");
    for (const auto& t : targets) {
      auto logger = velk_lib::log::get(t);
      // A logger drops lines below its level before they reach the sinks, so debug lines need
      // this.
      logger->set_level(spdlog::level::debug);
      logger->sinks().push_back(sink_);
      loggers_.push_back(logger);
    }
  }
  ~LogCapture() {
    for (auto& logger : loggers_) std::erase(logger->sinks(), sink_);
  }
  std::string text() {
    for (auto& logger : loggers_) logger->flush();
    return stream_.str();
  }
  bool has(const std::string& line) { return text().find(line) != std::string::npos; }

private:
  // The sink keeps a reference to this stream, so it is declared first and destroyed last.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

} // namespace velk_test
