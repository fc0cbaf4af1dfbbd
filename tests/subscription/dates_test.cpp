// Subscription dates in a fixed local zone with a fixed clock.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "subscription/dates.hpp"

namespace sub = velk_lib::subscription;
namespace chr = std::chrono;
using velk_lib::models::UserData;

namespace {

// The C library reads TZ again only at tzset(). The zone belongs to the whole process and stays
// set after a test, so each test that depends on one sets it first.
void set_zone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

// An instant from UTC calendar fields, the same whatever TZ says; the tests use it for "now" and
// for expected instants.
sub::Clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sub::Clock::time_point(chr::sys_days(chr::year(y) / m / d) + chr::hours(hh) + chr::minutes(mm) +
                                chr::seconds(ss));
}

// A wall-clock time with no zone attached; it becomes an instant only through local_to_instant().
chr::local_seconds local(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return chr::local_days(chr::year(y) / m / d) + chr::hours(hh) + chr::minutes(mm) + chr::seconds(ss);
}

// An argument left out stays nullopt, which lets a test tell a missing field from an empty or
// blank one.
UserData until(std::optional<std::string> validity, std::optional<std::string> expired_at = std::nullopt,
               std::optional<bool> flag = std::nullopt) {
  UserData u;
  u.validity_date = std::move(validity);
  u.expired_at = std::move(expired_at);
  u.is_user_expired = flag;
  return u;
}

TEST(ParseWindow, Layouts) {
  // A date without a time covers the whole day: its window ends at the next midnight, not at
  // 23:59:59.
  const sub::Window day{local(2025, 3, 5), local(2025, 3, 6)};
  // A text with a time gives a window of no length, where start and end are equal.
  const sub::Window instant{local(2025, 3, 5, 14, 30), local(2025, 3, 5, 14, 30)};
  struct Case {
    const char* text;
    std::optional<sub::Window> window;
  } cases[] = {
      {"2025-03-05T14:30:00", instant},
      {"2025-03-05 14:30:00", instant},
      {"05-Mar-2025 14:30:00", instant},
      {"5-mar-2025 14:30:0", instant},
      {"2025-03-05", day},
      {"2025-3-5", day},
      {"05-MAR-2025", day},
      {"05-03-2025", day},
      {"05/03/2025", day}, // day first, never 3 May
      {"  2025-03-05 \n", day},
      {"2024-02-29", sub::Window{local(2024, 2, 29), local(2024, 3, 1)}},
      {"2025-12-31", sub::Window{local(2025, 12, 31), local(2026, 1, 1)}},
      {"2025-02-30", std::nullopt},
      {"2025-03-05T14:30:00.000Z", std::nullopt},
      {"2025-03-05T14:30:00+02:00", std::nullopt},
      {"2025-03-05 14:30", std::nullopt},
      {"2025-03-05T24:00:00", std::nullopt},
      {"05-March-2025", std::nullopt},
      {"03/05/2025x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"soon", std::nullopt},
  };
  // Both sides are wall times, so no zone is set here. The text is printed on failure to show
  // which case broke.
  for (const auto& c : cases) EXPECT_EQ(sub::parse_window(c.text), c.window) << c.text;
}

TEST(SubscriptionDates, WholeDaysInBerlin) {
  set_zone("Europe/Berlin");
  const auto noon = utc(2025, 3, 5, 11); // 12:00 local (CET, +1)

  UserData today = until("2025-03-05");
  EXPECT_FALSE(sub::is_expired(today, noon));
  EXPECT_EQ(sub::days_remaining(today, noon), 0);
  const auto midnight = utc(2025, 3, 5, 23); // 2025-03-06 00:00 local
  EXPECT_FALSE(sub::is_expired(today, midnight - chr::seconds(1)));
  EXPECT_FALSE(sub::is_expired(today, midnight)) << "at the end instant itself it has not ended";
  EXPECT_TRUE(sub::is_expired(today, midnight + chr::seconds(1)));
  // Long after the end the count stays at 0 and does not go negative.
  EXPECT_EQ(sub::days_remaining(today, midnight + chr::hours(30)), 0);

  UserData ten_days = until("2025-03-15");
  // From 5 March 12:00 to the end of 15 March is 10 days and 12 hours; the part day is dropped.
  EXPECT_EQ(sub::days_remaining(ten_days, noon), 10);
  EXPECT_EQ(sub::expiry_date_text(ten_days), "15 Mar 2025");

  // Crossing the spring change: 2025-03-30 has 23 hours in Berlin.
  UserData after_change = until("2025-03-30");
  // Days are counted as full 24-hour spans of real time, not as calendar dates. The window ends at
  // 22:00 UTC on 30 March, so starting from local midnight falls one hour short of a day.
  EXPECT_EQ(sub::days_remaining(after_change, utc(2025, 3, 29, 23)), 0); // 23 h left
  EXPECT_EQ(sub::days_remaining(after_change, utc(2025, 3, 29, 22)), 1);
}

TEST(SubscriptionDates, InstantsAndUnreadableTexts) {
  set_zone("Europe/Berlin");
  const auto now = utc(2025, 3, 5, 13, 30); // 14:30 local

  // 13:30 in Berlin is 12:30 UTC, one hour before now. The day is the same, but a text with a time
  // expires at that time.
  UserData hour_ago = until("2025-03-05 13:30:00");
  EXPECT_TRUE(sub::is_expired(hour_ago, now));
  EXPECT_EQ(sub::days_remaining(hour_ago, now), 0);
  EXPECT_EQ(sub::expiry_date_text(hour_ago), "5 Mar 2025");

  // A text in no known layout never expires by date and gives no day count, but is still shown to
  // the user as it stands.
  UserData zulu = until("2025-03-05T14:30:00.000Z");
  EXPECT_FALSE(sub::is_expired(zulu, now));
  EXPECT_EQ(sub::days_remaining(zulu, now), std::nullopt);
  EXPECT_EQ(sub::expiry_date_text(zulu), "2025-03-05T14:30:00.000Z");

  // Surrounding blanks are trimmed even when the text cannot be read as a date.
  UserData padded = until("  next month \t");
  EXPECT_EQ(sub::expiry_date_text(padded), "next month");
  EXPECT_EQ(sub::expiry_date_text(until(" 05/03/2025 ")), "5 Mar 2025");
  EXPECT_EQ(sub::days_remaining(until(" 2025-03-15 "), now), sub::days_remaining(until("2025-03-15"), now));
  // The year is padded to four digits, while the day loses its leading zero.
  EXPECT_EQ(sub::expiry_date_text(until("0999-01-02")), "2 Jan 0999");
}

TEST(SubscriptionDates, WhichTextCounts) {
  set_zone("Europe/Berlin");
  const auto now = utc(2025, 3, 5, 12);
  // A validity date of blanks counts as absent, so expired_at is used in its place.
  UserData blank_validity = until("   ", "2025-12-01");
  EXPECT_EQ(sub::date_text(blank_validity), "2025-12-01");
  EXPECT_EQ(sub::expiry_date_text(blank_validity), "1 Dec 2025");

  // With no date text the flag alone decides, and there is nothing to count or show.
  UserData flag_only = until(std::nullopt, std::nullopt, true);
  EXPECT_TRUE(sub::is_expired(flag_only, now));
  EXPECT_EQ(sub::days_remaining(flag_only, now), std::nullopt);
  EXPECT_EQ(sub::expiry_date_text(flag_only), std::nullopt);

  UserData nothing = until(std::nullopt, "");
  EXPECT_FALSE(sub::is_expired(nothing, now));
  EXPECT_EQ(sub::days_remaining(nothing, now), std::nullopt);
  EXPECT_EQ(sub::expiry_date_text(nothing), std::nullopt);

  // A false flag does not overrule the date: the same user is valid in February and expired on 2
  // March at 01:00 local, an hour past the window's end.
  EXPECT_FALSE(sub::is_expired(until("2025-03-01", std::nullopt, false), utc(2025, 2, 1)));
  EXPECT_TRUE(sub::is_expired(until("2025-03-01", std::nullopt, false), utc(2025, 3, 2)));
}

TEST(LocalToInstant, RepeatedAndSkippedWallTimes) {
  set_zone("Europe/Berlin");
  // 2025-10-26: 03:00 summer time becomes 02:00 standard time; 02:30 occurs
  // twice and the later one (standard time, 01:30 UTC) counts.
  EXPECT_EQ(sub::local_to_instant(local(2025, 10, 26, 2, 30)), utc(2025, 10, 26, 1, 30));
  // 01:00 UTC is 02:00 standard time: the first 02:30 (00:30 UTC) has passed, the second is still
  // half an hour away.
  EXPECT_TRUE(sub::is_expired(until("2025-10-26 02:30:00"), utc(2025, 10, 26, 1, 0)) == false);
  // 2025-03-30: 02:00 jumps to 03:00; 02:30 ends at 03:00 summer time.
  EXPECT_EQ(sub::local_to_instant(local(2025, 3, 30, 2, 30)), utc(2025, 3, 30, 1, 0));
  // An ordinary summer time as a check: 12:00 at +2 is 10:00 UTC.
  EXPECT_EQ(sub::local_to_instant(local(2025, 7, 1, 12)), utc(2025, 7, 1, 10));

  // Santiago moves its clocks at midnight: 2024-09-08 00:00 does not exist
  // (23:59:59 is followed by 01:00), and 2024-04-06 23:xx occurs twice.
  set_zone("America/Santiago");
  const auto first_after_gap = utc(2024, 9, 8, 4); // 01:00 -03
  EXPECT_EQ(sub::local_to_instant(local(2024, 9, 8)), first_after_gap);
  // This day's window ends at the midnight that is skipped, so its end moves to the first instant
  // after the gap.
  UserData last_day = until("2024-09-07");
  EXPECT_FALSE(sub::is_expired(last_day, first_after_gap));
  EXPECT_TRUE(sub::is_expired(last_day, first_after_gap + chr::seconds(1)));
  EXPECT_EQ(sub::days_remaining(last_day, utc(2024, 9, 7, 4)), 1); // 2024-09-07 00:00 -04, 24 h left
  EXPECT_EQ(sub::local_to_instant(local(2024, 4, 6, 23, 30)), utc(2024, 4, 7, 3, 30)); // the later, -04
  // Midnight comes after the second pass through 23:xx, so it is already on -04.
  EXPECT_EQ(sub::local_to_instant(local(2024, 4, 7)), utc(2024, 4, 7, 4));
}

} // namespace
