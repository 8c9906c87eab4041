// The monitor and the gateway read what a frame does to the relays from the
// one card model. Here the same frames, every command of the table at the
// ends of its arguments' ranges and raw frames the table has no name for,
// go to both from the same known relays; the two must agree, or differ only
// as an option of the model says (the table `readings`).
#include "core/relay_commands.hpp"

#include <card_model.hpp>
#include <command_table.hpp>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace {

using orvane::CardRelays;
using orvane::RelayState;
using orvaned::RelayAction;

struct Sent {
    std::uint8_t address, command, parameter;
};

std::string show(const Sent& f) {
    return std::to_string(f.address) + " " + std::to_string(f.command) + " " + std::to_string(f.parameter);
}

// A card's relays as text, relay 1 first: '+' on, '.' off, '?' unknown.
std::string show(const CardRelays& relays) {
    std::string out;
    for (const RelayState r : relays) {
        out += r == RelayState::on ? '+' : r == RelayState::off ? '.' : '?';
    }
    return out;
}

CardRelays relays_of(const std::string& text) {
    CardRelays out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = text[i] == '+' ? RelayState::on : text[i] == '.' ? RelayState::off : RelayState::unknown;
    }
    return out;
}

// The cards of the gateway's one port, by address (0 and 255: the ends).
constexpr std::array<std::uint8_t, 5> addresses = {0, 1, 2, 254, 255};

using Relays = std::map<std::uint8_t, std::string>;

// Known relays to start from, every card differing from the others.
std::vector<Relays> starts() {
    return {
        {{0, "+.+.+.+."}, {1, ".+.+.+.+"}, {2, "++++...."}, {254, "....++++"}, {255, "+......+"}},
        {{0, "........"}, {1, "++++++++"}, {2, "+......."}, {254, ".......+"}, {255, ".++++++."}},
    };
}

// Every command of the table with each argument at either end of its
// range, and raw frames: command bytes no card knows, relay commands whose
// parameter is no relay, the ends of the address range.
std::vector<Sent> frames() {
    std::vector<Sent> out;
    for (const orvane::commands::Command& c : orvane::commands::table()) {
        const std::size_t n = c.arguments.size();
        for (unsigned ends = 0; ends < (1u << n); ++ends) {
            orvane::commands::Values values{};
            for (std::size_t i = 0; i < n; ++i) {
                const orvane::commands::Range range = orvane::commands::range_of(c.arguments[i].kind);
                values[i] = (ends >> i & 1u) != 0 ? range.max : range.min;
            }
            const orvane::Frame f = orvane::commands::frame({&c, values});
            out.push_back({f[1], f[2], f[3]});
        }
    }
    const std::vector<Sent> raw = {
        {1, 0x00, 0x00}, {1, 'Z', '1'},   {1, 's', '1'},   {255, 0xFF, 0xFF}, {1, 0x0D, 0x0D},
        {1, 'S', '0'},   {1, 'S', '9'},   {2, 'C', 0x00},  {254, 'T', 0xB1},  {0, 'S', 0xFF},
        {0, 'S', '1'},   {255, 'C', '8'}, {255, 'T', '4'}, {1, 'B', 0xA5},    {255, 'B', 0},
        {1, 'A', 2},     {1, 'A', 1},     {255, 'A', 0},   {2, 'A', 7},       {7, 'A', 2},
        {9, 'S', '1'},   {9, 'B', 1},     {0, 'E', 0},     {9, 'D', 9},       {2, 'F', 3},
    };
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// The monitor's use: a card model fed every frame it reads, here brought to
// the start by the frames that would have switched the relays so.
Relays monitor(const Relays& start, const Sent& f, orvane::Reading reading) {
    orvane::CardModel model(RelayState::off);
    for (const auto& [address, relays] : start) {
        for (int r = 1; r <= static_cast<int>(relays.size()); ++r) {
            if (relays[static_cast<std::size_t>(r - 1)] == '+') {
                model.apply(address, orvane::cmd::set_relay, orvane::relay_digit(r));
            }
        }
    }
    if (reading == orvane::Reading::as_sent) {
        model.apply(f.address, f.command, f.parameter);
    } else {
        model.apply_uncertain(f.address, f.command, f.parameter);
    }
    Relays out;
    for (const std::uint8_t a : addresses) {
        out[a] = show(model.relays(a));
    }
    return out;
}

// The gateway's use: the effect on its port's cards, recorded as the
// gateway records a sent frame.
Relays gateway(const Relays& start, const Sent& f) {
    std::vector<orvaned::PortCard> cards;
    std::vector<CardRelays> relays;
    for (const std::uint8_t a : addresses) {
        cards.push_back({cards.size(), a});
        relays.push_back(relays_of(start.at(a)));
    }
    const auto effect = orvaned::port_effect(orvaned::raw_request(f.address, f.command, f.parameter), cards);
    if (effect.switched) {
        RelayState& r = relays[effect.switched->card][static_cast<std::size_t>(effect.switched->relay.relay - 1)];
        switch (effect.switched->relay.action) {
        case RelayAction::on: r = RelayState::on; break;
        case RelayAction::off: r = RelayState::off; break;
        case RelayAction::toggle: r = r == RelayState::on ? RelayState::off : RelayState::on; break;
        }
    }
    for (const std::size_t c : effect.unknown) {
        relays[c].fill(RelayState::unknown);
    }
    Relays out;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        out[addresses[i]] = show(relays[i]);
    }
    return out;
}

// How the monitor's reading may differ from the gateway's, which sends
// each frame itself and so reads it as sent.
struct Reading {
    const char* name;
    orvane::Reading option;
    // What the monitor shows, from what the gateway records.
    Relays (*monitor_from_gateway)(Relays, const Sent&);
};

Relays same(Relays gateway, const Sent&) { return gateway; }

// A frame that may have been another: the relay it names could have been
// switched either way.
Relays named_relay_unknown(Relays gateway, const Sent& f) {
    const int relay = orvane::relay_of(f.command, f.parameter);
    const auto card = gateway.find(f.address);
    if (relay != 0 && card != gateway.end()) {
        card->second[static_cast<std::size_t>(relay - 1)] = '?';
    }
    return gateway;
}

constexpr Reading readings[] = {
    {"as_sent", orvane::Reading::as_sent, same},
    {"uncertain", orvane::Reading::uncertain, named_relay_unknown},
};

TEST(CardModelAgreement, MonitorAndGatewaySeeTheSameRelays) {
    const std::vector<Sent> sent = frames();
    ASSERT_GT(sent.size(), orvane::commands::table().size());
    for (const Reading& reading : readings) {
        for (const Relays& start : starts()) {
            for (const Sent& f : sent) {
                SCOPED_TRACE(std::string(reading.name) + ": " + show(f) + " from " + start.begin()->second);
                EXPECT_EQ(monitor(start, f, reading.option), reading.monitor_from_gateway(gateway(start, f), f));
            }
        }
    }
}

// A command of the table is a command of the card, so the model has a rule
// for it: a frame of it reaches a card. Without one, both would believe
// the relays untouched by it.
TEST(CardModelAgreement, EveryCommandOfTheTableHasARule) {
    for (const orvane::commands::Command& c : orvane::commands::table()) {
        if (const auto code = c.code()) {
            const orvane::FrameEffect effect = orvane::frame_effect(1, *code, 0);
            EXPECT_TRUE(effect.reach.every_card || effect.reach.count > 0) << c.name;
        }
    }
}

// The frames that the gateway's own relay requests put on the line do what
// the gateway records of them.
TEST(CardModelAgreement, RelayRequestsSwitchWhatTheGatewayRecords) {
    const orvaned::PortCard cards[] = {{0, 0}, {1, 255}};
    for (const orvaned::PortCard& card : cards) {
        for (const RelayAction action : {RelayAction::on, RelayAction::off, RelayAction::toggle}) {
            for (const int relay : {1, 8}) {
                const auto effect = orvaned::port_effect(orvaned::relay_request(card.address, action, relay), cards);
                ASSERT_TRUE(effect.switched.has_value());
                EXPECT_EQ(effect.switched->card, card.index);
                EXPECT_EQ(effect.switched->relay.relay, relay);
                EXPECT_EQ(effect.switched->relay.action, action);
                EXPECT_TRUE(effect.unknown.empty());
            }
        }
    }
    const auto stop = orvaned::port_effect(orvaned::stop_request(), cards);
    EXPECT_FALSE(stop.switched.has_value());
    EXPECT_EQ(stop.unknown, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
