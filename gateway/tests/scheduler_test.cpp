// The scheduler on the core with a card on a pseudo-terminal, in simulated
// time: what an interval applies at start, when its port opens again and
// after a re-arm; edges on a latched port; scenes; the enabled flag and its
// store; points' grace; the wall clock set either way; a reload; a year of
// edges.
#include "core_harness.hpp"
#include "schedule/scheduler.hpp"
#include "simulated_clock.hpp"

#include <pty.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono;
using orvaned::AuditEntry;
using orvaned::EdgeKind;
using orvaned::Event;
using orvaned::GatewayEvent;
using orvaned::Result;
using orvaned::ScheduleAction;
using orvaned::ScheduleChanged;
using orvaned::ScheduleConfig;
using orvaned::ScheduleEvent;
using orvaned::ScheduleKind;
using orvaned::Scheduler;
using orvaned::SchedulesReloaded;
using orvaned::Status;
using orvaned::TimeAnchor;
using orvaned::WallTime;

// Monday 4 January 2027, UTC.
constexpr sys_days monday{year{2027} / January / 4};

// Taking seconds lets hours and minutes convert without loss, so callers can write hours(12) +
// seconds(5).
WallTime on_day(sys_days day, seconds time_of_day) { return day + time_of_day; }

// Seconds since midnight: hm(8) is 28800 and hm(22) is 79200.
constexpr int hm(int h, int m = 0) { return h * 3600 + m * 60; }

// An on time later than the off time makes an interval over midnight, such as hm(22) to hm(6). The
// fields not set here, among them the days and the enabled flag, keep the defaults of
// ScheduleConfig.
ScheduleConfig interval(const std::string& name, int relay, int on_s, int off_s) {
    ScheduleConfig s;
    s.name = name;
    s.kind = ScheduleKind::interval;
    s.relay = orvaned::RelayTarget{"lights", relay};
    s.on = {TimeAnchor::clock, on_s};
    s.off = {TimeAnchor::clock, off_s};
    return s;
}

// Grace and days stay at their defaults. Tests that need others change config.schedules.back()
// after pushing the point and before starting.
ScheduleConfig point(const std::string& name, int relay, int at_s, ScheduleAction action) {
    ScheduleConfig s;
    s.name = name;
    s.kind = ScheduleKind::point;
    s.relay = orvaned::RelayTarget{"lights", relay};
    s.at = {TimeAnchor::clock, at_s};
    s.action = action;
    return s;
}

// A test fills config, then calls start_at, which opens the gateway and starts a scheduler on a
// simulated clock. From there the test moves the clock, and the loop has to run before the
// resulting rows can be seen in events.
class Schedules : public testing::Test, public orvaned::test::CoreHarness {
public:
    Schedules() : CoreHarness("schedule") {}

    orvane::test::PtyPair line;
    // Empty until the test has chosen its starting time. The scheduler is built on this object, so
    // the clock must not be replaced while a scheduler is running.
    std::optional<orvaned::test::SimulatedClock> clock;
    std::unique_ptr<Scheduler> scheduler;
    // Collects from the first start on. A restart clears events but not this list.
    std::vector<ScheduleEvent> told;
    orvaned::Subscription listening;

    void SetUp() override {
        bench_with_lights(line.path());
        // With UTC a time of day in a schedule is the same as the clock's, so expected times need
        // no offset.
        config.site.timezone = "UTC";
    }

    void TearDown() override {
        // The scheduler goes first because it was built on the gateway and its writer, which
        // close_gateway takes down.
        stop_scheduler();
        close_gateway();
    }

    void start_at(WallTime t) {
        clock.emplace(t);
        open_gateway();
        start_scheduler();
    }
    void start_scheduler() {
        scheduler = std::make_unique<Scheduler>(io, *gateway, *writer, *clock);
        // Subscribed before start, so that events raised by the start itself are heard too.
        listening = scheduler->subscribe([this](const ScheduleEvent& e) { told.push_back(e); });
        scheduler->start();
    }
    void stop_scheduler() {
        // Ends the subscription while the scheduler it belongs to still exists.
        listening = orvaned::Subscription();
        scheduler.reset();
    }
    // The gateway stops and starts again on the same state database, once
    // what it wrote is on disk and answered (the loop outlives the gateway).
    void restart() {
        // With the scheduler gone first, it adds no new writes while the store works off what is
        // waiting.
        stop_scheduler();
        ASSERT_TRUE(run_until([&] { return writer->waiting() == 0; }));
        settle();
        close_gateway();
        // Rows count from zero again after a restart, so rows_reach with 1 means a row of the new
        // run. The clock is left as it was.
        events.clear();
        open_gateway();
        start_scheduler();
    }

    // The whole source text has to match: what a scene writes for a schedule is found under
    // "scene:evening by schedule:lamps" and not under "schedule:lamps".
    [[nodiscard]] std::vector<Event> rows_by(const std::string& who) const {
        std::vector<Event> rows;
        for (const GatewayEvent& e : events) {
            if (const auto* a = std::get_if<AuditEntry>(&e); a != nullptr && a->event.who == who) {
                rows.push_back(a->event);
            }
        }
        return rows;
    }
    bool rows_reach(const std::string& who, std::size_t n) {
        // Returns as soon as there are at least n rows. A test that means exactly n lets the loop
        // settle and counts again.
        return run_until([&] { return rows_by(who).size() >= n; });
    }
    // Whatever would still come has come.
    void settle() { io.run_for(milliseconds(400)); }

    static orvaned::Reply keep(std::optional<Result>& into) {
        // Holds a reference to the caller's optional, which therefore has to live until the reply
        // has come.
        return [&into](Result r) { into = std::move(r); };
    }
};

struct Implied {
    int on_s;
    int off_s;
    int now_s;
    // Compared twice: as the last word of the audit row and as the action of the schedule's last
    // run.
    const char* state;
};

class ImpliedAtStart : public Schedules, public testing::WithParamInterface<Implied> {};

TEST_P(ImpliedAtStart, TheIntervalsStateNowIsApplied) {
    const Implied& c = GetParam();
    config.schedules.push_back(interval("porch", 1, c.on_s, c.off_s));
    start_at(on_day(monday, seconds(c.now_s)));
    ASSERT_TRUE(rows_reach("schedule:porch", 1));
    // The wait above ends with the first row. Running on gives a second, unwanted one the time to
    // appear before the count.
    settle();
    const auto rows = rows_by("schedule:porch");
    ASSERT_EQ(rows.size(), 1u) << "applied once";
    EXPECT_EQ(rows[0].what, std::string("card lights relay 1 ") + c.state);
    EXPECT_EQ(rows[0].result, "sent");
    const auto last = scheduler->schedule("porch")->last;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->action, c.state);
    EXPECT_EQ(last->outcome, "sent");
}

// The latest edge at or before the start decides the state. For 22:00 to 06:00 at 02:00 that is
// yesterday's 22:00, so on; at 12:00 it is today's 06:00, so off. The last case starts exactly at
// 08:00, and an edge at the very moment counts as passed.
INSTANTIATE_TEST_SUITE_P(Intervals, ImpliedAtStart,
                         testing::Values(Implied{hm(8), hm(20), hm(12), "on"},       // inside
                                         Implied{hm(8), hm(20), hm(21), "off"},      // after
                                         Implied{hm(8), hm(20), hm(7), "off"},       // before: yesterday's off
                                         Implied{hm(22), hm(6), hm(2), "on"},        // over midnight, after it
                                         Implied{hm(22), hm(6), hm(23), "on"},       // over midnight, before it
                                         Implied{hm(22), hm(6), hm(12), "off"},      // over midnight, outside
                                         Implied{hm(8), hm(20), hm(8), "on"}));      // on its very edge

// At 12:00 the interval implies on throughout. The three rows expected come from the start, the
// port opening again and the re-arm. The off sent by another client and the stop add none for the
// schedule.
TEST_F(Schedules, OtherClientsWinUntilThePortOpensAgainOrIsReArmed) {
    config.schedules.push_back(interval("porch", 1, hm(8), hm(20)));
    start_at(on_day(monday, hours(12)));
    ASSERT_TRUE(rows_reach("schedule:porch", 1));

    std::optional<Result> off;
    gateway->switch_relays("ops", 0, {{1, orvaned::RelayAction::off}}, true, keep(off));
    ASSERT_TRUE(run_until([&] { return off.has_value(); }));
    settle();
    EXPECT_EQ(rows_by("schedule:porch").size(), 1u) << "the schedule does not fight another client";

    gateway->port_device_gone(0);
    // Waits until the port is seen offline, so that the device's return is a real change from
    // closed to open.
    ASSERT_TRUE(run_until([&] { return !gateway->port_at(0).online; }));
    gateway->port_device_back(0);
    ASSERT_TRUE(rows_reach("schedule:porch", 2)) << "the port opened again";
    EXPECT_EQ(rows_by("schedule:porch")[1].what, "card lights relay 1 on");

    std::optional<Result> stop;
    gateway->emergency_stop("ops", 0, keep(stop));
    ASSERT_TRUE(run_until([&] { return stop.has_value(); }));
    // The stop alone must not make the schedule act. The count is taken after a pause and before
    // the re-arm, which is what brings the third row.
    settle();
    EXPECT_EQ(rows_by("schedule:porch").size(), 2u);
    std::optional<Result> rearm;
    gateway->rearm("ops", 0, keep(rearm));
    ASSERT_TRUE(rows_reach("schedule:porch", 3)) << "re-armed";
    EXPECT_EQ(rearm->status, Status::sent);
    EXPECT_EQ(rows_by("schedule:porch")[2].what, "card lights relay 1 on");
    EXPECT_EQ(rows_by("schedule:porch")[2].result, "sent");
}

// Starting at 07:00 applies the off from the evening before, which is porch's first row. After the
// stop, the on at 08:00 and the toggle at 09:00 are both skipped: a toggle could switch the relay
// on, so it is treated like an on.
TEST_F(Schedules, OnALatchedPortAnOnIsSkippedAndNotedAndAnOffGoesOut) {
    config.schedules.push_back(interval("porch", 1, hm(8), hm(20)));
    config.schedules.push_back(point("blink", 2, hm(9), ScheduleAction::toggle));
    start_at(on_day(monday, hours(7)));
    ASSERT_TRUE(rows_reach("schedule:porch", 1));
    std::optional<Result> stop;
    gateway->emergency_stop("ops", 0, keep(stop));
    ASSERT_TRUE(run_until([&] { return stop.has_value(); }));

    for (const auto& [time, who, what] : {std::tuple{hm(8), "schedule:porch", "card lights relay 1 on"},
                                          std::tuple{hm(9), "schedule:blink", "card lights relay 2 toggle"}}) {
        // Counted before the clock moves, because porch already has its row from the start and
        // blink has none.
        const std::size_t before = rows_by(who).size();
        clock->advance_to(on_day(monday, seconds(time)));
        ASSERT_TRUE(rows_reach(who, before + 1)) << what;
        const Event row = rows_by(who).back();
        EXPECT_EQ(row.what, what);
        EXPECT_EQ(row.result, "skipped");
        EXPECT_NE(row.error.find("latched"), std::string::npos) << row.error;
        EXPECT_EQ(row.port, "bench");
    }
    EXPECT_EQ(scheduler->schedule("porch")->last->outcome, "skipped");

    clock->advance_to(on_day(monday, hours(20)));
    // The third row: the off at the start, the skipped on at 08:00, and this off at 20:00.
    ASSERT_TRUE(rows_reach("schedule:porch", 3));
    EXPECT_EQ(rows_by("schedule:porch").back().what, "card lights relay 1 off");
    EXPECT_EQ(rows_by("schedule:porch").back().result, "sent");
    // The off went out without lifting the latch.
    EXPECT_TRUE(gateway->port_at(0).latched);
}

TEST_F(Schedules, DisabledDoesNothingEnablingAppliesAndTheFlagOutlivesARestart) {
    config.schedules.push_back(interval("porch", 1, hm(8), hm(20)));
    config.schedules.back().enabled = false;
    start_at(on_day(monday, hours(12)));
    settle();
    EXPECT_TRUE(rows_by("schedule:porch").empty());
    // The clock holds no alarm at all, so a disabled schedule does not even wake the scheduler.
    EXPECT_FALSE(clock->alarm()) << "nothing enabled: no alarm";
    EXPECT_TRUE(scheduler->schedule("porch")->next.empty());

    std::optional<Result> unknown;
    // An unknown name is answered through the reply with the status invalid, as other refusals
    // are, and so needs the loop to run.
    scheduler->set_enabled("ops", "nowhere", true, keep(unknown));
    ASSERT_TRUE(run_until([&] { return unknown.has_value(); }));
    EXPECT_EQ(unknown->status, Status::invalid);

    std::optional<Result> enabled;
    scheduler->set_enabled("ops", "porch", true, keep(enabled));
    ASSERT_TRUE(run_until([&] { return enabled.has_value(); }));
    EXPECT_EQ(enabled->status, Status::sent);
    ASSERT_TRUE(rows_reach("schedule:porch", 1)) << "enabling applies the state now";
    EXPECT_EQ(rows_by("schedule:porch")[0].what, "card lights relay 1 on");
    // Two sources share the work: the change of the flag is recorded under the client who asked,
    // the switching that follows under the schedule.
    ASSERT_EQ(rows_by("ops").size(), 1u);
    EXPECT_EQ(rows_by("ops")[0].what, "schedule porch enabled");
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const ScheduleEvent& e) {
        return std::holds_alternative<ScheduleChanged>(e) && std::get<ScheduleChanged>(e).name == "porch";
    }));
    const auto next = scheduler->schedule("porch")->next;
    // The next edges in order of time. It is Monday 12:00, so the off at 20:00 comes first and the
    // on at 08:00 on Tuesday second.
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].kind, EdgeKind::off);
    EXPECT_EQ(next[0].at, on_day(monday, hours(20)));
    EXPECT_EQ(next[1].at, on_day(monday + days(1), hours(8)));

    // The config still says disabled. If the schedule runs after this, the flag can only have come
    // from the state database.
    restart();
    EXPECT_TRUE(scheduler->schedule("porch")->enabled) << "the stored flag overrides the file";
    ASSERT_TRUE(rows_reach("schedule:porch", 1));

    std::optional<Result> disabled;
    scheduler->set_enabled("ops", "porch", false, keep(disabled));
    ASSERT_TRUE(run_until([&] { return disabled.has_value(); }));
    // Passes the 20:00 edge while the schedule is disabled.
    clock->advance_to(on_day(monday, hours(21)));
    restart();
    settle();
    EXPECT_FALSE(scheduler->schedule("porch")->enabled);
    // The restart cleared the earlier rows, so an empty list means the new start applied nothing,
    // although at 21:00 the interval would imply off.
    EXPECT_TRUE(rows_by("schedule:porch").empty());
}

TEST_F(Schedules, AnIntervalOfScenesAppliesThemAndSkipsItsOnsOnALatchedPort) {
    orvaned::SceneConfig evening{"evening", {{{"lights", 1}, true}, {{"lights", 2}, false}}};
    orvaned::SceneConfig night{"night", {{{"lights", 1}, false}}};
    config.scenes = {evening, night};
    ScheduleConfig lamps = interval("lamps", 1, hm(18), hm(23));
    // The schedule acts on scenes here, one for each edge, so the relay that the helper filled in
    // is removed.
    lamps.relay.reset();
    lamps.scene = "evening";
    lamps.off_scene = "night";
    config.schedules.push_back(lamps);
    const std::string by_evening = "scene:evening by schedule:lamps";
    const std::string by_night = "scene:night by schedule:lamps";
    start_at(on_day(monday, hours(19)));
    ASSERT_TRUE(rows_reach(by_evening, 2)) << "the scene's two relays";
    // Answered once its rows are on disk.
    ASSERT_TRUE(run_until([&] { return scheduler->schedule("lamps")->last.has_value(); }));
    EXPECT_EQ(scheduler->schedule("lamps")->last->action, "scene evening");
    EXPECT_EQ(scheduler->schedule("lamps")->last->outcome, "sent");
    // The target names the scene of the on edge; the off scene does not appear in it.
    EXPECT_EQ(scheduler->schedule("lamps")->target, "scene:evening");

    clock->advance_to(on_day(monday, hours(23)));
    ASSERT_TRUE(rows_reach(by_night, 1));
    EXPECT_EQ(rows_by(by_night)[0].what, "card lights relay 1 off");

    std::optional<Result> stop;
    gateway->emergency_stop("ops", 0, keep(stop));
    ASSERT_TRUE(run_until([&] { return stop.has_value(); }));
    clock->advance_to(on_day(monday + days(1), hours(18)));
    // Two rows came from the first evening, one for each relay. A skipped scene adds a single row
    // for the whole of it, which makes three.
    ASSERT_TRUE(rows_reach(by_evening, 3));
    EXPECT_EQ(rows_by(by_evening)[2].result, "skipped");
    // The row names the scene and no relay. The off for relay 2 that the scene also holds is not
    // sent separately: one on among its steps is enough to skip it all.
    EXPECT_EQ(rows_by(by_evening)[2].what, "scene evening");
    EXPECT_EQ(scheduler->schedule("lamps")->last->outcome, "skipped");
    clock->advance_to(on_day(monday + days(1), hours(23)));
    ASSERT_TRUE(rows_reach(by_night, 2)) << "a scene of offs goes out on a latched port";
    EXPECT_EQ(rows_by(by_night)[1].result, "sent");
}

struct Grace {
    int grace_s;
    bool runs;
};

class PointsMissedAtStart : public Schedules, public testing::WithParamInterface<Grace> {};

TEST_P(PointsMissedAtStart, RunOnlyWithinTheirGrace) {
    config.schedules.push_back(point("sprinkler", 2, hm(6), ScheduleAction::on));
    const Grace& g = GetParam();
    config.schedules.back().grace_s = g.grace_s;
    // The scheduler comes up 30 seconds after the point was due, and the grace values are measured
    // against that.
    start_at(on_day(monday, hours(6) + seconds(30)));
    settle();
    // A grace of 20 is shorter than the delay of 30 and does not run. A grace of exactly 30 does,
    // so the limit itself is included.
    EXPECT_EQ(rows_by("schedule:sprinkler").size(), g.runs ? 1u : 0u);
    // Whether or not the missed point ran, the next alarm is the same, so a late run does not
    // shift the schedule.
    EXPECT_EQ(clock->alarm(), on_day(monday + days(1), hours(6))) << "tomorrow's";
}

INSTANTIATE_TEST_SUITE_P(Grace, PointsMissedAtStart,
                         testing::Values(Grace{0, false}, Grace{20, false}, Grace{30, true}, Grace{600, true}));

// Two ways to move the clock matter here: advance_to passes through the edges on its way, while
// set_to jumps as when someone sets the wall clock.
TEST_F(Schedules, TheClockSetBackRunsNothingTwiceSetOnSkipsPointsAndAppliesIntervals) {
    config.schedules.push_back(point("noon", 2, hm(12), ScheduleAction::on));
    config.schedules.push_back(interval("porch", 1, hm(13), hm(14)));
    start_at(on_day(monday, hours(11) + minutes(59) + seconds(50)));
    // Porch's latest edge is Sunday's 14:00, so the start applies an off and that is its first
    // row.
    ASSERT_TRUE(rows_reach("schedule:porch", 1));  // off, as before 13:00

    clock->advance_to(on_day(monday, hours(12) + seconds(5)));
    ASSERT_TRUE(rows_reach("schedule:noon", 1));
    // Goes back 65 seconds, to before the noon that has already run, so that the next line passes
    // 12:00 a second time.
    clock->set_to(on_day(monday, hours(11) + minutes(59)));
    clock->advance_to(on_day(monday, hours(12) + seconds(30)));
    settle();
    EXPECT_EQ(rows_by("schedule:noon").size(), 1u) << "12:00 came twice, ran once";

    // Tuesday 13:30: Monday's interval, Tuesday's noon and 13:00 were jumped.
    clock->set_to(on_day(monday + days(1), hours(13) + minutes(30)));
    ASSERT_TRUE(rows_reach("schedule:porch", 2));
    settle();
    EXPECT_EQ(rows_by("schedule:noon").size(), 1u) << "a point jumped over is not run";
    const auto porch = rows_by("schedule:porch");
    // The jump crossed three of porch's edges: Monday's 13:00 and 14:00 and Tuesday's 13:00. They
    // are not replayed one by one; the state they lead to, on, is applied once.
    ASSERT_EQ(porch.size(), 2u) << "the state after the jump, once";
    EXPECT_EQ(porch[1].what, "card lights relay 1 on");

    clock->advance_to(on_day(monday + days(1), hours(14)));
    ASSERT_TRUE(rows_reach("schedule:porch", 3));
    EXPECT_EQ(rows_by("schedule:porch")[2].what, "card lights relay 1 off");
}

TEST_F(Schedules, AReloadAddsAndRemovesSchedules) {
    config.schedules.push_back(interval("porch", 1, hm(8), hm(20)));
    config.schedules.push_back(interval("kept", 2, hm(8), hm(20)));
    start_at(on_day(monday, hours(12)));
    ASSERT_TRUE(rows_reach("schedule:porch", 1));
    ASSERT_TRUE(rows_reach("schedule:kept", 1));

    orvaned::Config next = config;
    // Takes out porch, the first one pushed; kept stays untouched.
    next.schedules.erase(next.schedules.begin());
    next.schedules.push_back(interval("yard", 3, hm(10), hm(14)));
    ASSERT_TRUE(gateway->reconfigure(next).empty());
    // The loop has not run since the reload, so the event has to be told from within reconfigure
    // itself.
    EXPECT_TRUE(std::any_of(told.begin(), told.end(),
                            [](const ScheduleEvent& e) { return std::holds_alternative<SchedulesReloaded>(e); }));
    ASSERT_TRUE(rows_reach("schedule:yard", 1)) << "a new interval applies its state";
    // It is 12:00, inside 10:00 to 14:00, so the new interval implies on.
    EXPECT_EQ(rows_by("schedule:yard")[0].what, "card lights relay 3 on");
    const auto names = scheduler->schedules();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].name, "kept");
    EXPECT_EQ(names[1].name, "yard");
    // The other half of not restarting it: its last run is still there, while yard begins without
    // a history.
    EXPECT_TRUE(names[0].last) << "an unchanged schedule keeps its last run";

    clock->advance_to(on_day(monday, hours(20)));
    ASSERT_TRUE(rows_reach("schedule:kept", 2));
    settle();
    // Porch would have had its off at 20:00 too, the same time as kept. Its count staying at 1
    // shows that its edges went with it.
    EXPECT_EQ(rows_by("schedule:porch").size(), 1u) << "a removed schedule runs no more";
    EXPECT_EQ(rows_by("schedule:kept").size(), 2u) << "an unchanged one is not applied again by the reload";
}

// A year of edges in simulated time, on a port without its device: each
// command is refused at once, so the year takes no packet time.
TEST_F(Schedules, AYearOfADailyIntervalAndAPointRunsEachEdgeOnce) {
    config.ports[0].path = (dir / "no-such-tty").string();
    config.schedules.push_back(interval("porch", 1, hm(8), hm(20)));
    config.schedules.push_back(point("sprinkler", 2, hm(6), ScheduleAction::toggle));
    // Bit n stands for the weekday whose C encoding is n, with Sunday as 0. The value is 2 + 8 +
    // 32 = 42, and the list of expected runs below uses the same numbers.
    config.schedules.back().days = (1 << 1) | (1 << 3) | (1 << 5);  // mon, wed, fri
    const sys_days first{year{2027} / January / 1};
    const sys_days end{year{2028} / January / 1};
    clock.emplace(first);
    // Assembled by hand and without start_at, in the order the parts need each other: the clock,
    // then the writer, then the gateway built on it, then the scheduler. The writer gets a
    // function that posts to io, so what it hands back runs on the loop.
    auto opened = orvaned::StoreWriter::open((dir / "state.db").string(), 1000,
                                             [this](std::function<void()> f) { boost::asio::post(io, std::move(f)); }, {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<orvaned::StoreWriter>>(opened));
    writer = std::move(std::get<std::unique_ptr<orvaned::StoreWriter>>(opened));
    gateway = std::make_unique<orvaned::Gateway>(io, config, *writer);
    gateway->start();
    start_scheduler();

    struct Ran {
        std::string name;
        // The time the edge was due, taken from the run itself and not from the clock when it was
        // heard.
        WallTime at;
        std::string action;
        bool operator==(const Ran&) const = default;
    };
    std::vector<Ran> ran;
    // Declared after the vector it fills, so it is destroyed first and cannot write into a vector
    // that is gone.
    const auto heard = scheduler->subscribe([&](const ScheduleEvent& e) {
        if (const auto* c = std::get_if<ScheduleChanged>(&e)) {
            // Read inside the event, because the schedule keeps just its latest run and the next
            // edge would replace it.
            const auto last = scheduler->schedule(c->name)->last;
            ran.push_back({c->name, last->edge.at, last->action});
        }
    });
    std::vector<Ran> expected;
    // The end is left out, so the last day is 31 December. Within a day the order is 06:00, 08:00,
    // 20:00, as the edges fall. The year has 365 days with two edges each and 157 days with the
    // point, 887 runs in all. The off of the evening before is not among them: on a port that
    // never opens, the start applies nothing.
    for (sys_days d = first; d < end; d += days(1)) {
        const unsigned wd = weekday(d).c_encoding();
        if (wd == 1 || wd == 3 || wd == 5) {
            expected.push_back({"sprinkler", d + hours(6), "toggle"});
        }
        expected.push_back({"porch", d + hours(8), "on"});
        expected.push_back({"porch", d + hours(20), "off"});
    }
    // A single move across the whole year, which must stop at each edge on the way for the runs to
    // come out one by one.
    clock->advance_to(end);
    ASSERT_TRUE(run_until([&] { return ran.size() >= expected.size(); }));
    settle();
    // The wait above ends once enough runs are in. After the pause, the equal size shows that no
    // edge ran twice.
    EXPECT_EQ(ran.size(), expected.size());
    // Compares names, edge times and actions in order, so two runs that changed places would fail
    // as well.
    EXPECT_TRUE(ran == expected);
}

}  // namespace
