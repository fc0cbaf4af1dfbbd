/*
 * Converts loosely typed JSON values into optional integers and flags, accepting numbers, null and
 * text forms. The to_ functions judge a value already parsed and return an error text, while the
 * opt_ functions pull the value from a reader and turn that text into a thrown failure with a
 * position. Null and blank strings give an empty result, not an error. Integers too large for 64
 * bits are clamped to the nearest limit.
 */
#include "models/lenient.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/text.hpp"

namespace velk_lib::models::lenient {

namespace {

constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();

// Casting an out-of-range double to an integer is undefined, so the limits are tested first. The
// bound is 2^63 because the largest 64-bit integer has no exact double. 1e19 gives the maximum,
// -2.9 gives -2.
std::int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return i64_max;
  if (d <= -9223372036854775808.0) return i64_min;
  return static_cast<std::int64_t>(d); // truncates toward zero
}

// Only the first argument is lowered, so the second must already be in lower case.
bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == b; }

// A floating-point text: optional sign, then digits with an optional "." and
// more digits, or "." and digits, then an optional exponent; or inf,
// infinity, nan in any letter case. Nothing else.
std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  // from_chars refuses a leading plus, so the sign is taken off here and multiplied back in at the
  // end. A second sign, as in +-5, matches no digit and is refused.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (iequals(s, "inf") || iequals(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  // Rebuilds the number with digits on both sides of any point: "-.5e3" becomes 0.5e3, and the
  // sign then makes it -500. A lone "." has no digits at all and is refused.
  std::string normal;
  std::size_t whole = digits();
  normal.append(s.substr(0, i));
  if (whole == 0) normal += '0';
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t from = i;
    std::size_t fraction = digits();
    if (whole == 0 && fraction == 0) return std::nullopt;
    normal += '.';
    normal.append(s.substr(from, fraction));
    if (fraction == 0) normal += '0';
  } else if (whole == 0) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t from = i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
    normal.append(s.substr(from, i - from));
  }
  // Leftover characters refuse the whole text, so 12px is not read as 12.
  if (i != s.size()) return std::nullopt;

  double d = 0;
  auto [p, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d alone on range errors: tell overflow from underflow.
    bool tiny = normal.find("e-") != std::string::npos || normal.find("E-") != std::string::npos;
    // Infinity lets the caller clamp: the text 1e400 becomes the largest 64-bit integer, while
    // 1e-400 becomes 0.
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{} || p != normal.data() + normal.size()) {
    return std::nullopt;
  }
  return sign * d;
}

} // namespace

// Booleans, arrays and objects are errors. The text "12.7" gives 12, cut towards zero like a real
// number value.
std::expected<std::optional<std::int64_t>, std::string> to_i64(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return std::optional<std::int64_t>{};
    case T::number_integer:
      return std::optional<std::int64_t>(value.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      return std::optional<std::int64_t>(
          u > static_cast<std::uint64_t>(i64_max) ? i64_max : static_cast<std::int64_t>(u));
    }
    case T::number_float:
      return std::optional<std::int64_t>(saturate(value.get<double>()));
    case T::string: {
      // The view points into the string held by value, so get_ref matters: a copy made here would
      // be gone before the view is used.
      std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
      if (trimmed.empty()) return std::optional<std::int64_t>{};
      // The exact parse goes first because a double cannot hold every integer beyond 2^53:
      // 9007199254740993 would come back as 9007199254740992.
      if (auto exact = text::parse_int<std::int64_t>(trimmed)) return std::optional<std::int64_t>(*exact);
      if (auto d = parse_float(trimmed)) return std::optional<std::int64_t>(saturate(*d));
      return std::unexpected("expected a number, got string " + quoted_literal(trimmed));
    }
    default:
      return std::unexpected("expected a number, got " + value.dump());
  }
}

// Numbers are true unless zero, so 2 and 0.5 are both true. Text is stricter: only the listed
// words count, and "2" is an error.
std::expected<std::optional<bool>, std::string> to_bool(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return std::optional<bool>{};
    case T::boolean:
      return std::optional<bool>(value.get<bool>());
    case T::number_integer:
      return std::optional<bool>(value.get<std::int64_t>() != 0);
    case T::number_unsigned:
      return std::optional<bool>(value.get<std::uint64_t>() != 0);
    case T::number_float:
      return std::optional<bool>(value.get<double>() != 0.0);
    case T::string: {
      std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
      if (trimmed.empty()) return std::optional<bool>{};
      std::string word = text::ascii_lower(trimmed);
      if (word == "1" || word == "y" || word == "yes" || word == "true") return std::optional<bool>(true);
      if (word == "0" || word == "n" || word == "no" || word == "false") return std::optional<bool>(false);
      return std::unexpected("expected a bool, got " + quoted_literal(word));
    }
    default:
      return std::unexpected("expected a bool, got " + value.dump());
  }
}

// The value is consumed before it is judged, so a failure's position lies behind it.
std::optional<std::int64_t> opt_i64(JsonReader& reader) {
  auto value = to_i64(reader.read_value());
  if (!value) reader.fail(value.error());
  return *value;
}

// Keeps the low 32 bits instead of clamping: 4294967297 gives 1, and 2147483648 gives -2147483648.
// A value already clamped to the 64-bit maximum comes out as -1.
std::optional<std::int32_t> opt_i32(JsonReader& reader) {
  auto value = opt_i64(reader);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value)));
}

// An empty result means null or blank text, which callers can tell apart from an explicit false.
std::optional<bool> opt_bool(JsonReader& reader) {
  auto value = to_bool(reader.read_value());
  if (!value) reader.fail(value.error());
  return *value;
}

} // namespace velk_lib::models::lenient
