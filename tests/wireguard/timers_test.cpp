// The timer state machine on a fake clock: each timer is set by its event,
// cancelled by its counter-event, and fires once at its deadline.
#include <gtest/gtest.h>

#include "wireguard/timers.hpp"

namespace velk_wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Feeds Timers a schedule of events and polls, and checks which action each poll returns. The
// tests pass the time in themselves, so nothing sleeps and deadlines can be checked to the
// millisecond. Table rows go through run(), which merges events and polls by time. The two tests
// after the table drive Timers by hand, because there the next call depends on what poll() has
// just answered.
constexpr Instant T0{seconds(100)};

struct Event {
  Instant at;
  // Called with the event's own time, not the time of the poll that triggers it, so deadlines
  // count from when the event happened.
  std::function<void(Timers&, Instant)> apply;
};

struct Expect {
  Instant at;
  TimerAction action;
};

struct Case {
  const char* name;
  std::optional<seconds> persistent;
  // Must be in ascending time: run() stops at the first event later than the poll, and an event
  // after the last poll is never applied.
  std::vector<Event> events;
  std::vector<Expect> polls; // polled in order, after the events due by then
};

void run(const Case& c) {
  Timers timers(c.persistent);
  std::size_t next_event = 0;
  for (const auto& p : c.polls) {
    // The bound is inclusive, so an event at the same instant as a poll is applied first. That is
    // why one row puts its send at 10 s plus 1 ms: it has to follow the poll at 10 s.
    while (next_event < c.events.size() && c.events[next_event].at <= p.at) {
      c.events[next_event].apply(timers, c.events[next_event].at);
      ++next_event;
    }
    EXPECT_EQ(static_cast<int>(timers.poll(p.at)), static_cast<int>(p.action))
        << c.name << " at " << std::chrono::duration_cast<milliseconds>(p.at - T0).count() << " ms";
  }
}

// The zero duration goes with exact deadlines: the first row expects nothing at 4999 ms and the
// retry at 5000 ms.
auto initiation(bool retry = false) {
  return [retry](Timers& t, Instant now) { t.on_initiation_sent(now, retry, milliseconds(0)); };
}
// A data packet is also an authenticated packet, so both events are reported, as they are for
// received data below.
auto data_sent = [](Timers& t, Instant now) {
  t.on_data_sent(now, milliseconds(0));
  t.on_authenticated_packet_sent(now);
};
auto data_received = [](Timers& t, Instant now) {
  t.on_data_received(now);
  t.on_authenticated_packet_received(now);
};
auto sent = [](Timers& t, Instant now) { t.on_authenticated_packet_sent(now); };
auto received = [](Timers& t, Instant now) { t.on_authenticated_packet_received(now); };
auto complete = [](Timers& t, Instant) { t.on_handshake_complete(); };
auto derived = [](Timers& t, Instant now) { t.on_session_derived(now); };

TEST(Timers, Table) {
  using A = TimerAction;
  // Polls on both sides of a deadline pin it down, and a later poll expecting none shows that the
  // timer does not fire twice. The persistent keepalive is the exception: it fires at 25 s and
  // again at 50 s with no event between, so the poll itself must arm it again.
  const Case cases[] = {
      {"initiation is retried after REKEY_TIMEOUT",
       {},
       {{T0, initiation()}},
       {{T0 + milliseconds(4999), A::none},
        {T0 + seconds(5), A::retransmit_initiation},
        {T0 + seconds(6), A::none}}},
      {"a completed handshake cancels the retry",
       {},
       {{T0, initiation()}, {T0 + seconds(1), complete}},
       {{T0 + seconds(6), A::none}}},
      {"data sent and nothing heard: new handshake after 15 s",
       {},
       {{T0, data_sent}},
       {{T0 + milliseconds(14999), A::none},
        {T0 + seconds(15), A::start_handshake},
        {T0 + seconds(40), A::none}}},
      {"an answer cancels the new handshake",
       {},
       {{T0, data_sent}, {T0 + seconds(3), received}},
       {{T0 + seconds(16), A::none}}},
      {"later sends do not push the new-handshake deadline",
       {},
       {{T0, data_sent}, {T0 + seconds(10), data_sent}},
       {{T0 + seconds(15), A::start_handshake}}},
      {"data received and nothing sent: keepalive after 10 s",
       {},
       {{T0, data_received}},
       {{T0 + milliseconds(9999), A::none},
        {T0 + seconds(10), A::send_keepalive},
        {T0 + seconds(30), A::none}}},
      {"sending anything cancels the keepalive",
       {},
       {{T0, data_received}, {T0 + seconds(5), sent}},
       {{T0 + seconds(11), A::none}}},
      {"data received while a keepalive is pending asks for another",
       {},
       {{T0, data_received}, {T0 + seconds(2), data_received}, {T0 + seconds(10) + milliseconds(1), sent}},
       {{T0 + seconds(10), A::send_keepalive},
        {T0 + seconds(20), A::none},
        {T0 + seconds(21), A::send_keepalive}}},
      {"persistent keepalive after the idle interval",
       seconds(25),
       {{T0, sent}},
       {{T0 + seconds(24), A::none},
        {T0 + seconds(25), A::send_keepalive},
        {T0 + seconds(49), A::none},
        {T0 + seconds(50), A::send_keepalive}}},
      {"traffic pushes the persistent keepalive back",
       seconds(25),
       {{T0, sent}, {T0 + seconds(20), received}},
       {{T0 + seconds(25), A::none}, {T0 + seconds(45), A::send_keepalive}}},
      {"keys are dropped 540 s after the last session",
       {},
       {{T0, derived}, {T0 + seconds(100), derived}},
       {{T0 + seconds(540), A::none}, {T0 + seconds(640), A::zero_keys}, {T0 + seconds(1300), A::none}}},
  };
  for (const auto& c : cases) run(c);
}

TEST(Timers, AttemptIsGivenUpAfterRekeyAttemptTime) {
  Timers timers;
  Instant now = T0;
  timers.on_initiation_sent(now, false, milliseconds(0));
  int retries = 0;
  bool gave_up = false;
  // 800 ticks of 250 ms cap the simulated time at 200 s, so a timer that never gives up fails the
  // assertion below instead of looping forever.
  for (int tick = 0; tick < 4 * 200 && !gave_up; ++tick) {
    now += milliseconds(250);
    switch (timers.poll(now)) {
      case TimerAction::retransmit_initiation:
        ++retries;
        // The retry has to be reported back as sent, since that arms the next one. Without it the
        // polls would go quiet, as in the first table row at 6 s.
        timers.on_initiation_sent(now, true, milliseconds(0));
        break;
      case TimerAction::give_up:
        gave_up = true;
        break;
      default:
        break;
    }
  }
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(retries, MAX_TIMER_HANDSHAKES);
  EXPECT_GE(now - T0, REKEY_ATTEMPT_TIME);
  EXPECT_LE(now - T0, REKEY_ATTEMPT_TIME + REKEY_TIMEOUT);
  // Nothing more until something new happens, except the key wipe.
  EXPECT_EQ(timers.poll(now + seconds(60)), TimerAction::none);
  // The wipe is expected although no session was ever derived here, so its deadline does not
  // depend on on_session_derived().
  EXPECT_EQ(timers.poll(now + 3 * REJECT_AFTER_TIME), TimerAction::zero_keys);
}

TEST(Timers, NewAttemptRestartsTheCount) {
  Timers timers;
  Instant now = T0;
  timers.on_initiation_sent(now, false, milliseconds(0));
  for (int i = 0; i < 5; ++i) {
    now += REKEY_TIMEOUT;
    ASSERT_EQ(timers.poll(now), TimerAction::retransmit_initiation);
    timers.on_initiation_sent(now, true, milliseconds(0));
  }
  // Only retries count: six initiations were sent, but the first one leaves the count at 0.
  EXPECT_EQ(timers.handshake_attempts(), 5);
  timers.on_initiation_sent(now, false, milliseconds(0));
  EXPECT_EQ(timers.handshake_attempts(), 0);
}

} // namespace
} // namespace velk_wireguard
