// Subscription end dates: the backend's free-text date in one of several
// layouts, read in the machine's local time zone, turned into what the page
// shows (ended or not, whole days left, the end date as short text).
//
// The current time is a parameter so tests can fix it; the overloads without
// it read the system clock. The local zone comes from TZ or the system
// setting, as the C library sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.hpp"

namespace velk_lib::subscription {

using Clock = std::chrono::system_clock;

// Local date-times without a zone, to the second.
struct Window {
  std::chrono::local_seconds start;
  std::chrono::local_seconds end;
  bool operator==(const Window&) const = default;
};

// The window a date text names: an instant gives (t, t), a whole day D gives
// (D 00:00:00, D+1 00:00:00). Layouts, first match of the whole trimmed text
// wins: "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%d-%b-%Y %H:%M:%S",
// "%Y-%m-%d", "%d-%b-%Y", "%d-%m-%Y", "%d/%m/%Y" (numbers may be shorter,
// month names are English three-letter abbreviations in any case).
std::optional<Window> parse_window(std::string_view text);

// A local date-time as an instant in the local zone. Of a time that occurs
// twice the later instant; a time the clock jumps over ends at the first
// instant after the jump (so such a subscription still ends). None only when
// the zone data cannot place it at all.
std::optional<Clock::time_point> local_to_instant(std::chrono::local_seconds local);

// validity_date, else expired_at, trimmed; none when both are absent or blank.
std::optional<std::string> date_text(const models::UserData& user);

// True when the backend's flag says so, else when the end instant lies
// strictly before `now`.
bool is_expired(const models::UserData& user, Clock::time_point now);
bool is_expired(const models::UserData& user);

// Whole days from `now` to the end instant, truncated, at least 0; none
// without a readable end date.
std::optional<std::int64_t> days_remaining(const models::UserData& user, Clock::time_point now);
std::optional<std::int64_t> days_remaining(const models::UserData& user);

// "5 Mar 2025" from the window's start; the trimmed text itself when no
// layout matches; none without a date text.
std::optional<std::string> expiry_date_text(const models::UserData& user);

} // namespace velk_lib::subscription
