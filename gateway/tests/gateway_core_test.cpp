// The core's typed answers and events, without any front end: a card on a
// pseudo-terminal, the state database in a folder of its own.
#include "core_harness.hpp"

#include <pty.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using orvaned::AuditEntry;
using orvaned::EventFeed;
using orvaned::GatewayEvent;
using orvaned::PortChanged;
using orvaned::RelayAction;
using orvaned::RelayEffect;
using orvaned::Result;
using orvaned::Status;
using orvaned::Subscription;

// Who was told, in order.
struct Told {
    std::vector<std::string> names;
};

TEST(EventFeed, ListenersLeavingDuringAnEventAreNotToldAgain) {
    EventFeed feed;
    Told told;
    std::optional<Subscription> second;
    std::optional<Subscription> first;
    // The first listener drops the second (as a closing stream would) and
    // itself, while the event is being told.
    first = feed.subscribe([&](const GatewayEvent&) {
        told.names.push_back("first");
        second.reset();
        first.reset();
    });
    second = feed.subscribe([&](const GatewayEvent&) { told.names.push_back("second"); });
    Subscription third = feed.subscribe([&](const GatewayEvent&) { told.names.push_back("third"); });

    feed.publish(PortChanged{0});
    EXPECT_EQ(told.names, (std::vector<std::string>{"first", "third"}));
    feed.publish(PortChanged{0});
    EXPECT_EQ(told.names, (std::vector<std::string>{"first", "third", "third"}));
}

TEST(EventFeed, ASubscriptionMovedOrOutlivingItsFeedIsSafe) {
    Told told;
    Subscription kept;
    {
        EventFeed feed;
        Subscription moved = feed.subscribe([&](const GatewayEvent&) { told.names.push_back("moved"); });
        kept = std::move(moved);
        feed.publish(PortChanged{0});
        // One joining during an event hears from the next one on.
        Subscription late;
        Subscription joins = feed.subscribe([&](const GatewayEvent&) {
            if (told.names.size() < 3) {
                late = feed.subscribe([&](const GatewayEvent&) { told.names.push_back("late"); });
            }
        });
        feed.publish(PortChanged{0});
        EXPECT_EQ(told.names, (std::vector<std::string>{"moved", "moved"}));
        feed.publish(PortChanged{0});
        EXPECT_EQ(told.names, (std::vector<std::string>{"moved", "moved", "moved", "late"}));
    }
    // `kept` goes after the feed: nothing to remove itself from.
}

// A gateway with one port on a pseudo-terminal and one card at address 1.
class GatewayCore : public testing::Test, public orvaned::test::CoreHarness {
public:
    GatewayCore() : CoreHarness("core") {}

    orvane::test::PtyPair line;

    void SetUp() override {
        orvaned::CardConfig& lights = bench_with_lights(line.path());
        lights.interlocks.push_back({5, 6});
        open_gateway();
    }

    void TearDown() override { close_gateway(); }

    // An operation's answer, kept once it comes.
    static orvaned::Reply keep(std::optional<Result>& into) {
        return [&into](Result r) {
            EXPECT_FALSE(into.has_value()) << "answered twice";
            into = std::move(r);
        };
    }
};

TEST_F(GatewayCore, AStopOvertakesTheQueueAndLatchesUntilReArmed) {
    // Four commands waiting; the stop goes in front of all but the one on
    // the line.
    std::vector<std::optional<Result>> switched(4);
    for (int i = 0; i < 4; ++i) {
        gateway->switch_relays("ops", 0, {RelayEffect{i + 1, RelayAction::on}}, true,
                               keep(switched[static_cast<std::size_t>(i)]));
    }
    std::optional<Result> stop;
    gateway->emergency_stop("ops", 0, keep(stop));
    EXPECT_TRUE(gateway->port_at(0).latched) << "latched at once, not once on disk";
    ASSERT_TRUE(run_until([&] {
        return stop && std::all_of(switched.begin(), switched.end(), [](const auto& r) { return r.has_value(); });
    }));

    EXPECT_EQ(stop->status, Status::sent);
    EXPECT_EQ(stop->port, 0U);
    EXPECT_TRUE(stop->latched);
    EXPECT_TRUE(stop->sent_ms.has_value());
    int cancelled = 0;
    for (const auto& r : switched) {
        if (r->status == Status::cancelled) {
            ++cancelled;
            EXPECT_EQ(r->card, 0U);
            EXPECT_EQ(r->detail, "cancelled by emergency stop");
        } else {
            EXPECT_EQ(r->status, Status::sent);
            EXPECT_EQ(r->relays.size(), 8U) << "a card's answer shows its relays";
        }
    }
    EXPECT_GE(cancelled, 3);
    // Every relay of the port is unknown after the stop; the board says so.
    for (const orvaned::Relay& r : gateway->cards()[0].relays) {
        EXPECT_EQ(r.record.state, orvaned::RelayValue::unknown) << r.record.relay;
    }
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const GatewayEvent& e) { return std::holds_alternative<PortChanged>(e); }));

    // Latched: on is refused in words of the core's own, off passes.
    std::optional<Result> on;
    gateway->switch_relays("ops", 0, {RelayEffect{1, RelayAction::on}}, true, keep(on));
    ASSERT_TRUE(on);
    EXPECT_EQ(on->status, Status::latched);
    EXPECT_TRUE(on->rearm_first);
    EXPECT_EQ(on->detail.find("POST"), std::string::npos) << on->detail;
    std::optional<Result> raw;
    gateway->raw_command("ops", 0, orvaned::raw_request(1, 0x00, 0x00), true, keep(raw));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, Status::latched);
    std::optional<Result> off;
    gateway->switch_relays("ops", 0, {RelayEffect{1, RelayAction::off}}, true, keep(off));
    ASSERT_TRUE(run_until([&] { return off.has_value(); }));
    EXPECT_EQ(off->status, Status::sent);

    // A re-arm answers once it is on disk, then on passes again.
    std::optional<Result> rearm;
    gateway->rearm("ops", 0, keep(rearm));
    ASSERT_TRUE(run_until([&] { return rearm.has_value(); }));
    EXPECT_EQ(rearm->status, Status::sent);
    EXPECT_FALSE(rearm->latched);
    EXPECT_FALSE(gateway->port_at(0).latched);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const GatewayEvent& e) {
        const auto* a = std::get_if<AuditEntry>(&e);
        return a != nullptr && a->event.what == "re-arm";
    }));
}

TEST_F(GatewayCore, UnwaitedCommandsSayWhenAndAFullQueueWhenToRetry) {
    // Past the queue's limit of 8 the port refuses, with the time the queue
    // takes to empty.
    std::vector<std::optional<Result>> answers(12);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        gateway->switch_relays("ops", 0, {RelayEffect{1, RelayAction::toggle}}, false, keep(answers[i]));
    }
    ASSERT_TRUE(answers.front());
    EXPECT_EQ(answers.front()->status, Status::queued);
    // The line takes the first at once; those after it wait their turn.
    EXPECT_GT(answers[2]->expected_ms, answers.front()->expected_ms);
    const auto full = std::find_if(answers.begin(), answers.end(),
                                   [](const auto& r) { return r && r->status == Status::full; });
    ASSERT_NE(full, answers.end());
    EXPECT_GT((*full)->retry_after_ms, 0);
    EXPECT_EQ((*full)->port, 0U);

    // An interlock asked to switch two of its group on at once is refused
    // before anything is queued.
    std::optional<Result> both;
    gateway->switch_relays("ops", 0, {RelayEffect{5, RelayAction::on}, RelayEffect{6, RelayAction::on}}, true,
                           keep(both));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->status, Status::invalid);
}

}  // namespace
