/*
 * Hands out named spdlog loggers that share one standard error sink and takes their levels from a
 * comma-separated filter. A process-wide registry holds the sink, the parsed directives and the
 * loggers made so far, and init and get both lock its mutex. Whichever runs first creates the
 * sink. A later init changes the sink in place and recomputes the level of existing loggers, so
 * pointers already handed out follow the new settings. level_for uses the same parsing and
 * matching without touching the registry.
 */
#include "util/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "util/text.hpp"

namespace velk_lib::log {
namespace {

struct Directive {
  std::string target; // empty: the default
  spdlog::level::level_enum level;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  const std::string l = text::ascii_lower(s);
  if (l == "off") return spdlog::level::off;
  if (l == "error") return spdlog::level::err;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "info") return spdlog::level::info;
  if (l == "debug") return spdlog::level::debug;
  if (l == "trace") return spdlog::level::trace;
  return std::nullopt;
}

// Directives keep the order of the text, because resolve lets the later of two equal targets win.
std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // With <= a trailing comma yields one more, empty item, which is skipped. After the last item
  // start is size + 1 and the loop ends.
  while (start <= filter.size()) {
    auto end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    const auto item = text::trim(filter.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A lone word is tried as a level first and taken as a target only when that fails.
      if (auto level = parse_level(item)) {
        out.push_back({"", *level});
      } else {
        out.push_back({std::string(item), spdlog::level::trace});
      }
    } else if (auto level = parse_level(text::trim(item.substr(eq + 1)))) {
      // An item with an unknown level is dropped whole. "=debug" has an empty target and so sets
      // the default.
      out.push_back({std::string(text::trim(item.substr(0, eq))), *level});
    }
  }
  return out;
}

// The longest matching prefix wins wherever it stands: with
// "velk_lib::api=debug,velk_lib=warn,error", the target "velk_lib::api" gets debug, "velk_lib::x"
// warn and others error. With no match and no default the level is info.
spdlog::level::level_enum resolve(const std::vector<Directive>& directives, std::string_view target) {
  auto level = spdlog::level::info;
  std::size_t best = 0;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      // A default counts only while no target has matched, so one listed last cannot override a
      // specific directive.
      if (best == 0) level = d.level;
    } else if (target.starts_with(d.target) && d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

// "INFO ", "WARN " ...: the level, upper case, padded to five.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level number, trace being 0 and off 6, so the order must match. Critical
    // shares "ERROR".
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                                 "ERROR", "ERROR", "OFF  "};
    const auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a pattern formatter by cloning its custom flags too.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Registry {
  std::mutex mutex;
  bool initialised = false;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
  std::vector<Directive> directives;
  // The transparent comparison lets get look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

// The caller holds r.mutex, which is not recursive, so nothing in here may call get or init. An
// unknown style counts as automatic.
void configure_locked(Registry& r, Timestamps precision, std::string_view filter, std::string_view style) {
  auto mode = spdlog::color_mode::automatic;
  const std::string s = text::ascii_lower(style);
  if (s == "always") mode = spdlog::color_mode::always;
  if (s == "never") mode = spdlog::color_mode::never;
  // An existing sink is kept because loggers already made point to it. A new one would leave them
  // with the old settings.
  if (!r.sink) r.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  r.sink->set_color_mode(mode);

  const char* pattern = precision == Timestamps::milliseconds ? "[%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n] %v"
                                                              : "[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v";
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be registered before set_pattern, which looks up custom flags as it compiles the
  // pattern.
  formatter->add_flag<LevelFlag>('*').set_pattern(pattern);
  r.sink->set_formatter(std::move(formatter));

  r.directives = parse_filter(filter);
  for (auto& [name, logger] : r.loggers) logger->set_level(resolve(r.directives, name));
  r.initialised = true;
}

} // namespace

void init(Timestamps precision, std::string_view filter, std::string_view style) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  configure_locked(r, precision, filter, style);
}

void init(Timestamps precision) {
  init(precision, env_or("VELK_LOG", "info"), env_or("VELK_LOG_STYLE", "auto"));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  if (!r.initialised) {
    configure_locked(r, Timestamps::milliseconds, env_or("VELK_LOG", "info"),
                     env_or("VELK_LOG_STYLE", "auto"));
  }
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(resolve(r.directives, target));
  // Trace is the lowest level, so each message is flushed as soon as it is written.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
  return resolve(parse_filter(filter), target);
}

} // namespace velk_lib::log
