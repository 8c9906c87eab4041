// Several cards switched in one request, and scenes: the core on two
// pseudo-terminals, what reaches each line in what order, and the answer.
#include "core_harness.hpp"
#include "schedule/scenes.hpp"

#include <card_model.hpp>
#include <pty.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using orvaned::AuditEntry;
using orvaned::CardEffects;
using orvaned::GatewayEvent;
using orvaned::RelayAction;
using orvaned::RelayEffect;
using orvaned::RelayValue;
using orvaned::Result;
using orvaned::Status;
using orvaned::test::CoreHarness;

// What a test holds when the answer never came.
Result stopped() {
    // No test here expects the status stopping, so when an answer is missing the test's own check
    // of the status fails, and nobody reads an empty optional.
    Result r;
    r.status = Status::stopping;
    return r;
}

// Each packet on a line as "address/relay on|off", or "stop" for a frame
// that reaches every relay.
std::vector<std::string> packets(const std::vector<std::uint8_t>& bytes) {
    // The bytes must begin at the start of a packet, since nothing here searches for one. Packets
    // left on the line by an earlier step would come first in the list.
    std::vector<std::string> out;
    // Adding before comparing keeps the unsigned arithmetic from wrapping on an empty or short
    // buffer. A partial packet at the end is left out.
    for (std::size_t at = 0; at + CoreHarness::packet_bytes <= bytes.size(); at += CoreHarness::packet_bytes) {
        const auto effect = orvane::frame_effect(bytes[at + 1], bytes[at + 2], bytes[at + 3]);
        // Relay 0 in the effect stands for all relays, so the frame has no single relay to print
        // and the address is dropped as well.
        if (effect.relay == 0) {
            out.emplace_back("stop");
            continue;
        }
        // Any change other than on is printed as off. Address 1 with relay 6 switched off reads
        // "1/6 off".
        out.push_back(std::to_string(bytes[at + 1]) + "/" + std::to_string(effect.relay) +
                      (effect.change == orvane::RelayChange::on ? " on" : " off"));
    }
    return out;
}

// Port "bench" with card "lights" (address 1, relays 5 and 6 interlocked)
// and port "yard" with card "awning" (address 2); scene "evening" on both.
class Scenes : public testing::Test, public orvaned::test::CoreHarness {
public:
    Scenes() : CoreHarness("scenes") {}

    orvane::test::PtyPair bench;
    orvane::test::PtyPair yard;

    void SetUp() override {
        // The order of these pushes fixes the numbers used in the tests: port 0 is bench and port
        // 1 is yard, and likewise card 0 is lights and card 1 is awning.
        config.ports.push_back({"bench", bench.path(), orvaned::PowerOn::leave, true, 16});
        config.ports.push_back({"yard", yard.path(), orvaned::PowerOn::leave, true, 16});
        orvaned::CardConfig lights;
        lights.name = "lights";
        lights.port = "bench";
        lights.address = 1;
        lights.interlocks.push_back({5, 6});
        config.cards.push_back(lights);
        orvaned::CardConfig awning;
        awning.name = "awning";
        awning.port = "yard";
        awning.address = 2;
        config.cards.push_back(awning);
        // The steps alternate between the cards, and each card has both an on and an off. That
        // lets the tests tell apart the split by port and the order of offs before ons.
        config.scenes.push_back({"evening",
                                 {{{"lights", 1}, true}, {{"awning", 2}, false}, {{"lights", 3}, false},
                                  {{"awning", 1}, true}}});
        // A fatal assertion inside a helper returns from that helper alone. This wrapper makes
        // SetUp stop too.
        ASSERT_NO_FATAL_FAILURE(open_gateway());
        ASSERT_TRUE(run_until([this] { return gateway->port_at(1).online; }));
        events.clear();  // the ports' own rows
    }

    // Runs before the fixture's members are destroyed, so the gateway closes while both
    // pseudo-terminals still exist.
    void TearDown() override { close_gateway(); }

    // Turns the call with a reply into one that returns its answer: the loop runs here until the
    // reply has come. The reply writes into a local of this function, so it has to arrive before
    // the return.
    Result switch_many(const std::vector<CardEffects>& changes) {
        std::optional<Result> answer;
        gateway->switch_many("ops", changes, true, [&answer](Result r) {
            EXPECT_FALSE(answer.has_value()) << "answered twice";
            answer = std::move(r);
        });
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        return answer.value_or(stopped());
    }

    Result apply(const std::string& scene) {
        std::optional<Result> answer;
        orvaned::apply_scene(*gateway, "ops", scene, true, [&answer](Result r) { answer = std::move(r); });
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        return answer.value_or(stopped());
    }

    // The card is counted from 0 in the order of the config, the relay from 1 as on the card.
    [[nodiscard]] RelayValue state(std::size_t card, int relay) const {
        return gateway->cards().at(card).relay(relay).record.state;
    }

    // Picks the audit rows out of all gateway events, in the order they came. Clearing events
    // starts the count again, which is how a test leaves out the rows of its own preparation.
    [[nodiscard]] std::vector<orvaned::Event> audit() const {
        std::vector<orvaned::Event> out;
        for (const GatewayEvent& e : events) {
            if (const auto* a = std::get_if<AuditEntry>(&e)) {
                out.push_back(a->event);
            }
        }
        return out;
    }
};

// The request reads 1 on, 2 off, 5 on, 3 off. The offs move to the front and keep their order,
// then the ons follow in theirs. Relay 6 was not asked for: it goes off directly before 5 comes
// on, because the two are interlocked.
TEST_F(Scenes, OffsGoBeforeOnsAndAnOnStillHasItsInterlockFirst) {
    const Result r = switch_many({{0,
                                   {{1, RelayAction::on},
                                    {2, RelayAction::off},
                                    {5, RelayAction::on},
                                    {3, RelayAction::off}}}});
    ASSERT_EQ(r.status, Status::sent) << r.detail;
    EXPECT_EQ(packets(bench.drain()),
              (std::vector<std::string>{"1/2 off", "1/3 off", "1/1 on", "1/6 off", "1/5 on"}));
    EXPECT_EQ(state(0, 1), RelayValue::on);
    EXPECT_EQ(state(0, 5), RelayValue::on);
    EXPECT_EQ(state(0, 6), RelayValue::off);
    EXPECT_EQ(r.relays.size(), 8U) << "the answer shows the card it switched";
    EXPECT_TRUE(r.recorded);
}

// Relays 5 and 6 arrive in two separate entries for the same card, so the check has to see the
// request as a whole. The off for yard would be valid by itself and is held back with the rest.
TEST_F(Scenes, TwoOfAnInterlockGroupOnIsRefusedWithNothingSent) {
    const Result r = switch_many({{1, {{1, RelayAction::off}}}, {0, {{5, RelayAction::on}}}, {0, {{6, RelayAction::on}}}});
    EXPECT_EQ(r.status, Status::invalid);
    // A request that is invalid leaves no audit row, unlike the refusal by a latched port further
    // down.
    EXPECT_FALSE(r.recorded);
    EXPECT_TRUE(bench.drain(200).empty());
    EXPECT_TRUE(yard.drain(0).empty()) << "not even another port's offs";

    const Result no_relay = switch_many({{0, {{9, RelayAction::on}}}});
    EXPECT_EQ(no_relay.status, Status::invalid);
}

TEST_F(Scenes, EachPortGetsItsOwnSequenceAndTheAnswerShowsEveryCard) {
    const Result r = apply("evening");
    ASSERT_EQ(r.status, Status::sent) << r.detail;
    EXPECT_EQ(packets(bench.drain()), (std::vector<std::string>{"1/3 off", "1/1 on"}));
    EXPECT_EQ(packets(yard.drain()), (std::vector<std::string>{"2/2 off", "2/1 on"}));
    // Two cards with eight relays each, although the scene names just four relays.
    ASSERT_EQ(r.relays.size(), 16U);
    EXPECT_EQ(r.relays.front().card, "lights");
    EXPECT_EQ(r.relays.back().card, "awning");
    EXPECT_EQ(state(1, 1), RelayValue::on);
    // Every row names the scene and who applied it.
    const auto rows = audit();
    // One row for each relay the scene names. None of them is in the interlock group, so no extra
    // off adds a row.
    ASSERT_EQ(rows.size(), 4U);
    for (const auto& e : rows) {
        EXPECT_EQ(e.who, "scene:evening by ops") << e.what;
        EXPECT_EQ(e.result, "sent") << e.what;
    }
}

TEST_F(Scenes, ALatchedPortTakesItsOffsAndRefusesItsOns) {
    std::optional<Result> stop;
    gateway->emergency_stop("ops", 1, [&stop](Result r) { stop = std::move(r); });
    ASSERT_TRUE(run_until([&] { return stop.has_value(); }));
    // Reading the stop packet here also takes it off the line, so the comparison further down sees
    // the scene's packets alone.
    ASSERT_EQ(packets(yard.drain()), (std::vector<std::string>{"stop"}));
    events.clear();

    const Result r = apply("evening");
    // One answer covers both ports. The refused on decides the status and the port reported, even
    // though the other three packets went out.
    EXPECT_EQ(r.status, Status::latched);
    EXPECT_TRUE(r.rearm_first);
    EXPECT_EQ(r.port, 1U);
    EXPECT_TRUE(r.recorded) << "the refusal has its row";
    EXPECT_EQ(packets(yard.drain()), (std::vector<std::string>{"2/2 off"}));
    EXPECT_EQ(packets(bench.drain()), (std::vector<std::string>{"1/3 off", "1/1 on"})) << "the other port is not held";
    EXPECT_EQ(state(1, 2), RelayValue::off);
    // Neither the stop nor the refused on makes this relay's state known. Relay 2 is known because
    // its off was sent.
    EXPECT_EQ(state(1, 1), RelayValue::unknown);
    EXPECT_EQ(state(0, 1), RelayValue::on);
    const auto rows = audit();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const orvaned::Event& e) {
        return e.result == "refused" && e.port == "yard" && e.what.find("relay 1 on") != std::string::npos;
    }));
}

TEST_F(Scenes, AStopCancelsWhatIsStillQueued) {
    std::optional<Result> answer;
    std::vector<RelayEffect> all_on;
    for (int relay = 1; relay <= 4; ++relay) {
        all_on.push_back({relay, RelayAction::on});
    }
    // The loop does not run between this call and the stop below, so the stop is asked for while
    // the ons are still waiting.
    gateway->switch_many("ops", {{0, all_on}, {1, {{1, RelayAction::on}}}}, true,
                         [&answer](Result r) { answer = std::move(r); });
    std::optional<Result> stop;
    gateway->emergency_stop("ops", 0, [&stop](Result r) { stop = std::move(r); });
    ASSERT_TRUE(run_until([&] { return answer.has_value() && stop.has_value(); }));
    EXPECT_EQ(answer->status, Status::cancelled);
    EXPECT_EQ(stop->status, Status::sent);
    const auto line = packets(bench.drain());
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), "stop");
    // Four ons and the stop would make five packets. Fewer means at least one on was dropped; how
    // many got out before the stop is left open.
    EXPECT_LT(line.size(), 5U) << "the queued ons behind the stop never went out";
    EXPECT_EQ(packets(yard.drain()), (std::vector<std::string>{"2/1 on"})) << "another port's part is its own";
}

TEST_F(Scenes, UnknownScenesAndCardsGoneAreClearErrors) {
    const Result unknown = apply("morning");
    EXPECT_EQ(unknown.status, Status::invalid);
    EXPECT_NE(unknown.detail.find("morning"), std::string::npos) << unknown.detail;

    // A reload takes the awning's card off while the scene still names it.
    orvaned::Config next = config;
    // Removes awning, the last card pushed in SetUp, and leaves the scene that names it in place.
    next.cards.pop_back();
    ASSERT_TRUE(gateway->reconfigure(next).empty());
    const Result gone = apply("evening");
    EXPECT_EQ(gone.status, Status::invalid);
    EXPECT_NE(gone.detail.find("awning"), std::string::npos) << gone.detail;
    // The steps for lights could still have been carried out. The scene is checked whole before
    // its first packet, so one missing card holds back all of it.
    EXPECT_TRUE(bench.drain(200).empty()) << "nothing of the scene went out";

    // The source nests: a scene applied by a schedule keeps the schedule's name after "by", and
    // the scheduler tests look for rows under that text.
    EXPECT_EQ(orvaned::scene_source("evening", "schedule:porch"), "scene:evening by schedule:porch");
}

}  // namespace
