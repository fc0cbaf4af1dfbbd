// Lenient readers of the backend's integer and flag members, which arrive as
// JSON numbers, booleans or strings (with white space around them, or empty).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/json_reader.hpp"

namespace velk_lib::models::lenient {

// One JSON value as an optional signed 64-bit integer:
//  null, "" and blank strings: absent;
//  numbers: integers as they are, fractions truncated toward zero, all
//    saturated to the 64-bit range;
//  strings (trimmed of Unicode white space): a decimal integer that fits,
//    else a floating-point text (also inf, infinity, nan in any case; nan
//    gives 0), truncated and saturated;
//  anything else fails: "expected a number, got string \"1,000\"",
//    "expected a number, got true".
std::expected<std::optional<std::int64_t>, std::string> to_i64(const nlohmann::json& value);

// One JSON value as an optional flag: null, "" and blank strings absent;
// booleans as they are; numbers true unless zero; strings (trimmed, ASCII
// lower-cased) "1", "y", "yes", "true" / "0", "n", "no", "false"; anything
// else fails: "expected a bool, got \"maybe\"", "expected a bool, got []".
std::expected<std::optional<bool>, std::string> to_bool(const nlohmann::json& value);

// The readers at a JsonReader's position; failures are reported there.
std::optional<std::int64_t> opt_i64(JsonReader& reader);
// The low 32 bits of opt_i64 (two's complement wrap, no range check).
std::optional<std::int32_t> opt_i32(JsonReader& reader);
std::optional<bool> opt_bool(JsonReader& reader);

} // namespace velk_lib::models::lenient
