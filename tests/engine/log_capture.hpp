// Captures the lines one log target writes while the capture is alive.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

namespace velk_test {

// Adds an in-memory sink to an existing logger for as long as the object lives, so a test can look
// for what was logged. text() flushes the logger and returns everything gathered since
// construction, and contains() searches that text for a substring, not for a whole line.
class LogCapture {
public:
  explicit LogCapture(std::string_view target) : logger_(velk_lib::log::get(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Matches by pointer, so the logger keeps its other sinks.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured line, "<level> <message>\n" each.
  std::string text() const {
    logger_->flush();
    std::lock_guard lock(mutex_);
    return stream_.str();
  }
  bool contains(std::string_view line) const { return text().find(line) != std::string::npos; }

private:
  std::shared_ptr<spdlog::logger> logger_;
  mutable std::mutex mutex_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

} // namespace velk_test
