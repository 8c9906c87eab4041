// When schedules' edges fall: clock times on their days, over midnight,
// across the clocks' changes, their random moves, the state an interval
// implies, and a year of edges walked one by one. Simulated instants only.
#include "schedule/edges.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace orvaned {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Bit n stands for weekday n counted from Sunday as 0, so all seven bits give 0x7f. Monday to
// Friday are bits 1 to 5 (0x3e), Sunday and Saturday are bits 0 and 6 (0x41), and Monday,
// Wednesday and Friday are bits 1, 3 and 5 (0x2a).
constexpr std::uint8_t every_day = 0x7f;
constexpr std::uint8_t mon_fri = 0x3e;
constexpr std::uint8_t weekend = 0x41;
constexpr std::uint8_t mon_wed_fri = 0x2a;

// The time is held as seconds since local midnight: clock_at(6, 0, 30) gives 6 * 3600 + 30 =
// 21630.
TimeOfDay clock_at(int h, int m, int s = 0) { return {TimeAnchor::clock, h * 3600 + m * 60 + s}; }
TimeOfDay sun_at(TimeAnchor anchor, int offset_s = 0) { return {anchor, offset_s}; }

// An `off` earlier on the clock than `on`, such as 22:00 to 06:00, makes the interval run over
// midnight. `random_s` bounds the random move in either direction, and 0 leaves the edges where
// the clock puts them.
ScheduleConfig interval(TimeOfDay on, TimeOfDay off, std::uint8_t days = every_day, int random_s = 0) {
    ScheduleConfig s;
    s.name = "porch";
    s.kind = ScheduleKind::interval;
    s.relay = RelayTarget{"lights", 1};
    s.on = on;
    s.off = off;
    s.days = days;
    s.random_s = random_s;
    return s;
}

// Starts from an interval with empty times to share the relay, days and random bound, then
// overwrites name and kind. `on` and `off` stay at their defaults; `at` carries the time.
ScheduleConfig point(TimeOfDay at, std::uint8_t days = every_day, int random_s = 0) {
    ScheduleConfig s = interval({}, {}, days, random_s);
    s.name = "sprinkler";
    s.kind = ScheduleKind::point;
    s.at = at;
    return s;
}

// The coordinates may be left out for schedules anchored to the clock. The cases anchored to the
// sun pass both.
SiteConfig site_in(std::string zone, std::optional<double> latitude = {}, std::optional<double> longitude = {}) {
    return SiteConfig{latitude, longitude, std::move(zone)};
}

// The time is added to midnight UTC, not local midnight, so callers convert by hand: 08:00 in
// Amsterdam in January is 7h here.
Instant utc(year_month_day day, seconds time = 0s) { return Instant{sys_days{day}} + time; }

// The text carries the local time with its UTC offset, so comparing it checks both the instant and
// the offset. In the night the clocks go back, 02:30+02:00 and 02:30+01:00 are an hour apart and
// differ only there.
std::string text(const Edge& e) {
    const char* kind = e.kind == EdgeKind::on ? " on" : e.kind == EdgeKind::off ? " off" : " at";
    return iso8601(e) + kind;
}

// Every edge after `from` up to `until`, as text.
std::vector<std::string> edges_between(const Timetable& table, Instant from, Instant until) {
    std::vector<std::string> out;
    // Each step asks again from the edge just found, so the loop ends only because next_after
    // answers strictly later than its argument. `from` itself is excluded and `until` included.
    for (auto e = table.next_after(from); e && e->at <= until; e = table.next_after(e->at)) {
        out.push_back(text(*e));
    }
    return out;
}

// The window is given in UTC while the expected edges are local text, so the same case pins down
// the conversion in its zone.
struct WeekCase {
    const char* what;
    ScheduleConfig schedule;
    const char* zone;
    Instant from;
    Instant until;
    // The complete list for the window, in order: a surplus edge fails the case just as a missing
    // one does.
    std::vector<std::string> edges;
};

class EdgesOverDays : public testing::TestWithParam<WeekCase> {};

// Worked from the cases: 02:30 does not exist in Amsterdam on 2026-03-29, so that edge lands at
// 03:00+02:00, the first instant after the gap. An interval from 02:10 to 02:40 that night would
// have both ends land there, so its off is expected one second later, at 03:00:01. The weekend
// interval from 22:00 to 06:00 still has an off on Monday 5 January, because the edge belongs to
// Sunday's run although Monday is not among its days.
TEST_P(EdgesOverDays, FallWhereTheClockFaceSays) {
    const WeekCase& c = GetParam();
    // The last argument names the gateway and influences only random moves. These cases have none,
    // so its value does not matter here.
    const Timetable table(c.schedule, site_in(c.zone), "orvaned");
    EXPECT_EQ(edges_between(table, c.from, c.until), c.edges) << c.what;
}

// 2026-01-03 is a Saturday. Amsterdam goes forward on 2026-03-29 at 02:00
// and back on 2026-10-25 at 03:00; Sydney back on 2026-04-05 at 03:00 and
// forward on 2026-10-04 at 02:00.
INSTANTIATE_TEST_SUITE_P(
    Clock, EdgesOverDays,
    testing::Values(
        WeekCase{"weekdays only",
                 interval(clock_at(8, 0), clock_at(17, 0), mon_fri),
                 "Europe/Amsterdam",
                 utc(2026y / 1 / 3),
                 utc(2026y / 1 / 10),
                 {"2026-01-05T08:00:00+01:00 on", "2026-01-05T17:00:00+01:00 off", "2026-01-06T08:00:00+01:00 on",
                  "2026-01-06T17:00:00+01:00 off", "2026-01-07T08:00:00+01:00 on", "2026-01-07T17:00:00+01:00 off",
                  "2026-01-08T08:00:00+01:00 on", "2026-01-08T17:00:00+01:00 off", "2026-01-09T08:00:00+01:00 on",
                  "2026-01-09T17:00:00+01:00 off"}},
        WeekCase{"over midnight, belonging to the day it starts",
                 interval(clock_at(22, 0), clock_at(6, 0), weekend),
                 "Europe/Amsterdam",
                 utc(2026y / 1 / 2),
                 utc(2026y / 1 / 9),
                 {"2026-01-03T22:00:00+01:00 on", "2026-01-04T06:00:00+01:00 off", "2026-01-04T22:00:00+01:00 on",
                  "2026-01-05T06:00:00+01:00 off"}},
        WeekCase{"points on a list of days, seconds kept",
                 point(clock_at(6, 0, 30), mon_wed_fri),
                 "Europe/Amsterdam",
                 utc(2026y / 1 / 3),
                 utc(2026y / 1 / 10),
                 {"2026-01-05T06:00:30+01:00 at", "2026-01-07T06:00:30+01:00 at", "2026-01-09T06:00:30+01:00 at"}},
        WeekCase{"a time the clocks skip runs when they land",
                 point(clock_at(2, 30)),
                 "Europe/Amsterdam",
                 utc(2026y / 3 / 27, 12h),
                 utc(2026y / 3 / 30, 12h),
                 {"2026-03-28T02:30:00+01:00 at", "2026-03-29T03:00:00+02:00 at", "2026-03-30T02:30:00+02:00 at"}},
        WeekCase{"a time the clocks pass twice runs once, the first time",
                 point(clock_at(2, 30)),
                 "Europe/Amsterdam",
                 utc(2026y / 10 / 23, 12h),
                 utc(2026y / 10 / 26, 12h),
                 {"2026-10-24T02:30:00+02:00 at", "2026-10-25T02:30:00+02:00 at", "2026-10-26T02:30:00+01:00 at"}},
        WeekCase{"an interval whose on the clocks skip",
                 interval(clock_at(2, 30), clock_at(4, 0)),
                 "Europe/Amsterdam",
                 utc(2026y / 3 / 28, 12h),
                 utc(2026y / 3 / 29, 12h),
                 {"2026-03-29T03:00:00+02:00 on", "2026-03-29T04:00:00+02:00 off"}},
        WeekCase{"an interval wholly in the skipped hour keeps its on before its off",
                 interval(clock_at(2, 10), clock_at(2, 40)),
                 "Europe/Amsterdam",
                 utc(2026y / 3 / 28, 12h),
                 utc(2026y / 3 / 29, 12h),
                 {"2026-03-29T03:00:00+02:00 on", "2026-03-29T03:00:01+02:00 off"}},
        WeekCase{"over midnight into the night the clocks go back",
                 interval(clock_at(22, 0), clock_at(6, 0)),
                 "Europe/Amsterdam",
                 utc(2026y / 10 / 24, 12h),
                 utc(2026y / 10 / 25, 12h),
                 {"2026-10-24T22:00:00+02:00 on", "2026-10-25T06:00:00+01:00 off"}},
        WeekCase{"southern autumn: passed twice",
                 point(clock_at(2, 30)),
                 "Australia/Sydney",
                 utc(2026y / 4 / 3),
                 utc(2026y / 4 / 6),
                 {"2026-04-04T02:30:00+11:00 at", "2026-04-05T02:30:00+11:00 at", "2026-04-06T02:30:00+10:00 at"}},
        WeekCase{"southern spring: skipped",
                 point(clock_at(2, 30)),
                 "Australia/Sydney",
                 utc(2026y / 10 / 2),
                 utc(2026y / 10 / 5),
                 {"2026-10-03T02:30:00+10:00 at", "2026-10-04T03:00:00+11:00 at", "2026-10-05T02:30:00+11:00 at"}}),
    [](const testing::TestParamInfo<WeekCase>& param) { return "case" + std::to_string(param.index); });

struct StateCase {
    const char* what;
    ScheduleConfig schedule;
    Instant at;
    // Empty when no edge exists at or before `at`, as for a schedule whose day mask is 0.
    std::optional<std::string> last;
};

class ImpliedState : public testing::TestWithParam<StateCase> {};

// With weekdays 08:00 to 17:00, the on of Monday 5 January falls at 07:00 UTC. Asked at 07:00:00
// the answer is that on; asked one second earlier, the search must go back over the weekend to
// Friday's off on 2 January.
TEST_P(ImpliedState, IsTheLastEdgeAtOrBefore) {
    const StateCase& c = GetParam();
    const Timetable table(c.schedule, site_in("Europe/Amsterdam"), "orvaned");
    const auto last = table.last_at_or_before(c.at);
    // Both arms are made optional strings so that "no edge" compares equal to an expected nullopt
    // and is never dereferenced.
    EXPECT_EQ(last ? std::optional<std::string>(text(*last)) : std::nullopt, c.last) << c.what;
}

// Amsterdam is UTC+1 in January: 2026-01-05 (Monday) 12:00 local is 11:00 UTC.
INSTANTIATE_TEST_SUITE_P(
    Clock, ImpliedState,
    testing::Values(
        StateCase{"inside", interval(clock_at(8, 0), clock_at(17, 0), mon_fri), utc(2026y / 1 / 5, 11h),
                  "2026-01-05T08:00:00+01:00 on"},
        StateCase{"at the on itself", interval(clock_at(8, 0), clock_at(17, 0), mon_fri), utc(2026y / 1 / 5, 7h),
                  "2026-01-05T08:00:00+01:00 on"},
        StateCase{"a second before the on", interval(clock_at(8, 0), clock_at(17, 0), mon_fri),
                  utc(2026y / 1 / 5, 7h - 1s), "2026-01-02T17:00:00+01:00 off"},
        StateCase{"at the off", interval(clock_at(8, 0), clock_at(17, 0), mon_fri), utc(2026y / 1 / 5, 16h),
                  "2026-01-05T17:00:00+01:00 off"},
        StateCase{"after days off", interval(clock_at(8, 0), clock_at(17, 0), mon_fri), utc(2026y / 1 / 4, 11h),
                  "2026-01-02T17:00:00+01:00 off"},
        StateCase{"over midnight, after midnight", interval(clock_at(22, 0), clock_at(6, 0)), utc(2026y / 1 / 5, 1h),
                  "2026-01-04T22:00:00+01:00 on"},
        StateCase{"over midnight, started on its day, the next day off", interval(clock_at(22, 0), clock_at(6, 0), weekend),
                  utc(2026y / 1 / 5, 5h), "2026-01-05T06:00:00+01:00 off"},
        StateCase{"over midnight, into the day after its last day", interval(clock_at(22, 0), clock_at(6, 0), weekend),
                  utc(2026y / 1 / 5, 5h) - 1s, "2026-01-04T22:00:00+01:00 on"},
        StateCase{"a point", point(clock_at(6, 0), mon_wed_fri), utc(2026y / 1 / 6, 11h), "2026-01-05T06:00:00+01:00 at"},
        StateCase{"days that never come", interval(clock_at(8, 0), clock_at(17, 0), 0), utc(2026y / 1 / 5, 11h),
                  std::nullopt}),
    [](const testing::TestParamInfo<StateCase>& param) { return "case" + std::to_string(param.index); });

TEST(Edges, DaysThatNeverComeHaveNoNextEdge) {
    const Timetable table(point(clock_at(6, 0), 0), site_in("Europe/Amsterdam"), "orvaned");
    // The search must give up with an empty answer when no weekday matches, instead of looking
    // ahead for ever.
    EXPECT_FALSE(table.next_after(utc(2026y / 1 / 1)));
}

// A move is random from day to day but must be reproducible: the same schedule and gateway name
// give the same edge whichever table is asked and from whatever instant. Otherwise an edge could
// shift between two questions and be run twice or missed.
TEST(Edges, RandomMovesStayWithinBoundsAndAreFoundAgain) {
    const int random_s = 900;
    const ScheduleConfig schedule = point(clock_at(6, 0), every_day, random_s);
    const Timetable table(schedule, site_in("UTC"), "orvaned");
    const Timetable again(schedule, site_in("UTC"), "orvaned");
    // Differs from `table` in the gateway's name alone, so any difference in the edges comes from
    // that name.
    const Timetable elsewhere(schedule, site_in("UTC"), "another gateway");
    std::set<seconds> moves;
    int differ_elsewhere = 0;
    for (int d = 0; d < 60; ++d) {
        // Asked for at noon of the day before, a random move cannot reach it.
        const Instant noon = utc(2026y / 1 / 1, 12h) + days{d};
        const auto e = table.next_after(noon);
        ASSERT_TRUE(e);
        // Noon plus 18 hours is 06:00 on the next day, the unmoved time. UTC has no clock changes,
        // so the rest is the random move, negative when early.
        const seconds move = e->at - (noon + 18h);
        EXPECT_LE(abs(move), seconds{random_s});
        moves.insert(move);
        EXPECT_EQ(again.next_after(noon), e) << "another timetable of the same schedule";
        // An hour before the edge is still after the previous day's edge: that one falls at 06:15
        // at the latest, and this question is asked at 04:45 or later on the next day.
        EXPECT_EQ(table.next_after(e->at - 3600s), e) << "asked for from elsewhere";
        differ_elsewhere += elsewhere.next_after(noon) != e ? 1 : 0;
    }
    // Moves are whole seconds from -900 to 900, which is 1801 values. Sixty days may therefore
    // share a few, so the test asks for more than 50 distinct ones and not for all 60.
    EXPECT_GT(moves.size(), 50U) << "moves differ from day to day";
    EXPECT_GT(differ_elsewhere, 50) << "another gateway moves its own way";
}

// The interval lasts 60 seconds but each end may move by up to 1800. Moved independently, an on 10
// minutes late would fall at 06:10 and an off 10 minutes early at 05:51, leaving the relay on
// until the next day's off.
TEST(Edges, RandomMovesKeepAnIntervalsOnBeforeItsOff) {
    const Timetable table(interval(clock_at(6, 0), clock_at(6, 1), every_day, 1800), site_in("UTC"), "orvaned");
    std::optional<Edge> previous;
    for (auto e = table.next_after(utc(2026y / 1 / 1)); e && e->at < utc(2026y / 4 / 1); e = table.next_after(e->at)) {
        if (previous) {
            // A day whose ends swapped, next to one whose ends did not, would show as two offs or
            // two ons in a row.
            EXPECT_NE(previous->kind, e->kind) << text(*e);
        }
        previous = e;
    }
}

// A year of edges from 2026-01-01, stepped with next_after: strictly later
// each time, never one twice, each found again by last_at_or_before, and an
// interval's ons and offs taking turns.
struct YearCase {
    const char* what;
    ScheduleConfig schedule;
    SiteConfig site;
    // A floor just below the real count, or well below it where the sun decides. It fails a table
    // that stops yielding edges part of the way through the year.
    std::size_t at_least;
};

class YearOfEdges : public testing::TestWithParam<YearCase> {};

TEST_P(YearOfEdges, StepForwardStrictlyAndAreFoundAgain) {
    const YearCase& c = GetParam();
    const Timetable table(c.schedule, c.site, "orvaned");
    const Instant end = utc(2027y / 1 / 1);
    std::optional<Edge> previous;
    std::size_t count = 0;
    for (auto e = table.next_after(utc(2026y / 1 / 1)); e && e->at < end; e = table.next_after(e->at)) {
        ++count;
        // Asked at the very instant of an edge, the backward search must return that edge, so the
        // two searches agree on where an edge lies.
        ASSERT_EQ(table.last_at_or_before(e->at), e) << text(*e);
        if (previous) {
            ASSERT_LT(previous->at, e->at) << text(*e);
            // One second before this edge the backward search must still find the previous one.
            // This shows that next_after skipped nothing in between, and it holds even for edges
            // one second apart, since the previous edge then falls exactly at the instant asked
            // about.
            ASSERT_EQ(table.last_at_or_before(e->at - 1s), previous) << text(*e);
            // A point has only one kind of edge, so taking turns is required of intervals alone.
            if (c.schedule.kind == ScheduleKind::interval) {
                ASSERT_NE(previous->kind, e->kind) << text(*e);
            }
        }
        previous = e;
    }
    // Without this check a table with no edges would pass, since the loop body would never run.
    EXPECT_GE(count, c.at_least) << c.what;
}

// The floors follow from the calendar: 2026 has 261 weekdays, hence 522 edges against 520, and 104
// weekend days against 100. The far north case asks for only 300, because at latitude 69.65 the
// sun stays up or down for weeks and those days have no sunset or sunrise to act on.
INSTANTIATE_TEST_SUITE_P(
    Kinds, YearOfEdges,
    testing::Values(
        YearCase{"clock interval", interval(clock_at(8, 0), clock_at(17, 0), mon_fri), site_in("Europe/Amsterdam"), 520},
        YearCase{"over midnight, random", interval(clock_at(23, 0), clock_at(1, 30), every_day, 1200),
                 site_in("America/Santiago"), 720},
        YearCase{"point at a skipped and a repeated time", point(clock_at(2, 30)), site_in("Europe/Amsterdam"), 365},
        YearCase{"sunset to 23:30", interval(sun_at(TimeAnchor::sunset, -900), clock_at(23, 30)),
                 site_in("Europe/Amsterdam", 52.37, 4.90), 720},
        YearCase{"sunset to sunrise in the far north", interval(sun_at(TimeAnchor::sunset), sun_at(TimeAnchor::sunrise)),
                 site_in("Europe/Oslo", 69.65, 18.96), 300},
        YearCase{"sunrise point near the date line", point(sun_at(TimeAnchor::sunrise, 600), weekend, 300),
                 site_in("Pacific/Auckland", -36.85, 174.76), 100}),
    [](const testing::TestParamInfo<YearCase>& param) { return "case" + std::to_string(param.index); });

}  // namespace
}  // namespace orvaned
