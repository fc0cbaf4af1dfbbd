/*
 * Turns the date texts of a user record into an expiry state, the whole days left and a date to
 * display. A text is matched against a fixed list of layouts and becomes a window of local time,
 * whose end is converted to an instant with the system's time zone rules. The expiry check and the
 * day count compare that instant with a given `now`, while the display text uses the window's
 * start. Missing or unreadable dates travel through all steps as an empty optional.
 */
#include "subscription/dates.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velk_lib::subscription {

namespace chr = std::chrono;

namespace {

// The position gives the month number less one, both when reading a name and when writing one.
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Matches the whole of `text` against a layout of %Y %m %d %b %H %M %S and
// literal characters.
std::optional<Fields> match(std::string_view layout, std::string_view text) {
  Fields f;
  std::size_t t = 0;
  // Takes as many digits as it can up to the limit and fails on none, so "5" and "05" are both day
  // 5.
  auto number = [&](std::size_t max_digits, long& out) {
    std::size_t from = t;
    out = 0;
    while (t < text.size() && t - from < max_digits && text[t] >= '0' && text[t] <= '9') {
      out = out * 10 + (text[t] - '0');
      ++t;
    }
    return t > from;
  };
  for (std::size_t l = 0; l < layout.size(); ++l) {
    if (layout[l] != '%') {
      if (t >= text.size() || text[t] != layout[l]) return std::nullopt;
      ++t;
      continue;
    }
    char spec = layout[++l];
    long value = 0;
    switch (spec) {
      case 'Y':
        if (!number(6, value)) return std::nullopt;
        f.year = static_cast<int>(value);
        break;
      case 'b': {
        if (t + 3 > text.size()) return std::nullopt;
        std::string word = text::ascii_lower(text.substr(t, 3));
        auto it = std::find_if(month_names.begin(), month_names.end(),
                               [&](std::string_view m) { return text::ascii_lower(m) == word; });
        if (it == month_names.end()) return std::nullopt;
        f.month = static_cast<unsigned>(it - month_names.begin() + 1);
        t += 3;
        break;
      }
      default: {
        if (!number(2, value)) return std::nullopt;
        unsigned v = static_cast<unsigned>(value);
        if (spec == 'm')
          f.month = v;
        else if (spec == 'd')
          f.day = v;
        else if (spec == 'H')
          f.hour = v;
        else if (spec == 'M')
          f.minute = v;
        else if (spec == 'S')
          f.second = v;
      }
    }
  }
  // Leftover text is a mismatch. This keeps "05-03-2025" out of the year-first layout, which would
  // read year 5, month 3, day 20 and leave "25".
  if (t != text.size()) return std::nullopt;
  return f;
}

// Rejects days the calendar does not have, such as 31 February or day 0.
std::optional<chr::local_days> valid_date(const Fields& f) {
  chr::year_month_day ymd{chr::year(f.year), chr::month(f.month), chr::day(f.day)};
  if (!ymd.ok()) return std::nullopt;
  return chr::local_days(ymd);
}

std::optional<long> utc_offset(std::time_t t) {
  std::tm tm{};
  // tm_gmtoff counts seconds east of UTC: 3600 for a zone one hour ahead.
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return tm.tm_gmtoff;
}

std::optional<Window> window_of(const models::UserData& user) {
  auto text = date_text(user);
  if (!text) return std::nullopt;
  return parse_window(*text);
}

std::optional<Clock::time_point> end_of(const models::UserData& user) {
  auto window = window_of(user);
  if (!window) return std::nullopt;
  return local_to_instant(window->end);
}

} // namespace

// A text with a time gives a window whose start and end are equal. A date alone covers the whole
// day: "2025-03-05" ends at midnight on 6 March, so the user stays valid throughout the 5th.
std::optional<Window> parse_window(std::string_view raw) {
  std::string_view text = text::trim(raw);
  if (text.empty()) return std::nullopt;
  for (std::string_view layout : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%d-%b-%Y %H:%M:%S"}) {
    auto f = match(layout, text);
    if (!f) continue;
    auto day = valid_date(*f);
    if (!day || f->hour > 23 || f->minute > 59 || f->second > 59) continue;
    auto t =
        chr::local_seconds(*day) + chr::hours(f->hour) + chr::minutes(f->minute) + chr::seconds(f->second);
    return Window{t, t};
  }
  for (std::string_view layout : {"%Y-%m-%d", "%d-%b-%Y", "%d-%m-%Y", "%d/%m/%Y"}) {
    auto f = match(layout, text);
    if (!f) continue;
    auto day = valid_date(*f);
    if (!day) continue;
    return Window{chr::local_seconds(*day), chr::local_seconds(*day + chr::days(1))};
  }
  return std::nullopt;
}

std::optional<Clock::time_point> local_to_instant(chr::local_seconds local) {
  ::tzset();
  const std::int64_t wall = local.time_since_epoch().count();
  // Offsets in force around that wall time; a day either side covers every
  // zone's offset, so every instant that shows this wall time is among
  // wall - offset for one of them.
  std::vector<long> offsets;
  for (std::int64_t delta : {-172800, -86400, -43200, 0, 43200, 86400, 172800}) {
    if (auto o = utc_offset(static_cast<std::time_t>(wall + delta))) offsets.push_back(*o);
  }
  if (offsets.empty()) return std::nullopt;
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

  // The wall time occurs at each t with t + offset(t) == wall; when twice,
  // the later instant (the smaller offset) counts.
  std::optional<std::int64_t> best;
  // When clocks go back from UTC+2 to UTC+1, 02:30 occurs twice; both offsets pass the check and
  // wall - 3600, the later instant, wins.
  for (long o : offsets) {
    std::int64_t t = wall - o;
    auto at = utc_offset(static_cast<std::time_t>(t));
    if (at && *at == o && (!best || t > *best)) best = t;
  }
  if (best) return Clock::time_point(chr::seconds(*best));

  // The clock jumped over this wall time: the first instant whose wall time
  // lies beyond it, found by bisection between the two offsets.
  auto beyond = [&](std::int64_t t) {
    auto o = utc_offset(static_cast<std::time_t>(t));
    return o && t + *o > wall;
  };
  // The largest offset gives the earliest candidate. If clocks jump from 02:00 (UTC+1) to 03:00,
  // wall time 02:30 is searched between 00:30 and 01:30 UTC and gives 01:00 UTC, the moment of the
  // jump.
  std::int64_t lo = wall - offsets.back(), hi = wall - offsets.front();
  if (!beyond(hi)) return std::nullopt;
  while (lo < hi) {
    std::int64_t mid = lo + (hi - lo) / 2;
    if (beyond(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return Clock::time_point(chr::seconds(lo));
}

// `expired_at` is used only when `validity_date` is missing or blank, not when it cannot be
// parsed.
std::optional<std::string> date_text(const models::UserData& user) {
  for (const auto* candidate : {&user.validity_date, &user.expired_at}) {
    if (!*candidate) continue;
    std::string_view trimmed = text::trim(**candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// A set flag decides alone; otherwise the date does. Without a readable date the user counts as
// not expired, and at the exact end they are still valid.
bool is_expired(const models::UserData& user, Clock::time_point now) {
  if (user.is_user_expired.value_or(false)) return true;
  auto end = end_of(user);
  return end && *end < now;
}

bool is_expired(const models::UserData& user) { return is_expired(user, Clock::now()); }

std::optional<std::int64_t> days_remaining(const models::UserData& user, Clock::time_point now) {
  auto end = end_of(user);
  if (!end) return std::nullopt;
  std::int64_t seconds = chr::duration_cast<chr::seconds>(*end - now).count();
  // Part days are cut off: 90000 seconds give 1 and 80000 give 0. A past end also gives 0, so 0
  // alone does not mean expired.
  return std::max<std::int64_t>(seconds / 86400, 0);
}

std::optional<std::int64_t> days_remaining(const models::UserData& user) {
  return days_remaining(user, Clock::now());
}

std::optional<std::string> expiry_date_text(const models::UserData& user) {
  auto text = date_text(user);
  if (!text) return std::nullopt;
  auto window = parse_window(*text);
  if (!window) return text;
  // Uses the start because the end of a date-only window is already the next day: "2025-03-05"
  // shows as "5 Mar 2025". Text that cannot be parsed was returned unchanged above.
  chr::year_month_day ymd{chr::floor<chr::days>(window->start)};
  return fmt::format("{} {} {:04}", static_cast<unsigned>(ymd.day()),
                     month_names[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
}

} // namespace velk_lib::subscription
