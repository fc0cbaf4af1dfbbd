// Process-wide logging: one spdlog logger per target (a module path such as
// "velk_lib::api"), all writing to standard error through one sink.
//
// Filter from VELK_LOG, in the usual "directive,directive" form: a bare level
// sets the default ("info" when unset), "target=level" sets the level of that
// target and every target below it (longest prefix wins), a bare target turns
// everything on for it. Levels: off, error, warn, info, debug, trace.
// Colour from VELK_LOG_STYLE: auto (default), always, never.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velk_lib::log {

enum class Timestamps {
  milliseconds, // the desktop program
  seconds,      // the service
};

// Installs the sink, format and filter from the environment. Call once at
// program start; loggers made before it are reconfigured. Without it, the
// first logger installs defaults (milliseconds).
void init(Timestamps precision);

// Same, from explicit settings instead of the environment (for tests).
void init(Timestamps precision, std::string_view filter, std::string_view style);

// The logger of one target.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The level a filter text gives a target (exposed for tests).
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

} // namespace velk_lib::log
