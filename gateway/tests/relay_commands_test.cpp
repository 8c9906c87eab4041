// The commands the gateway sends, taken from the command table, and what a
// raw command is known to do to the relays.
#include "core/relay_commands.hpp"

#include <gtest/gtest.h>

namespace {

using orvaned::RelayAction;

TEST(RelayCommands, FramesOfRelayRequestsAndTheStop) {
    EXPECT_EQ(orvane::commands::frame(orvaned::relay_request(1, RelayAction::on, 3)), orvane::frame(1, 'S', '3'));
    EXPECT_EQ(orvane::commands::frame(orvaned::relay_request(255, RelayAction::off, 8)),
              orvane::frame(255, 'C', '8'));
    EXPECT_EQ(orvane::commands::frame(orvaned::relay_request(0, RelayAction::toggle, 1)), orvane::frame(0, 'T', '1'));
    EXPECT_EQ(orvane::commands::frame(orvaned::stop_request()), orvane::frame(0, 'E', 0));
    EXPECT_EQ(orvane::commands::frame(orvaned::raw_request(9, 0x42, 0xA5)), orvane::frame(9, 0x42, 0xA5));
}

TEST(RelayCommands, EffectOfRawCommands) {
    struct Case {
        std::uint8_t command, parameter;
        int relay;  // 0: no known relay effect
        RelayAction action;
        bool leaves_alone;
    };
    const Case cases[] = {
        {'S', '3', 3, RelayAction::on, false},     {'C', '8', 8, RelayAction::off, false},
        {'T', '1', 1, RelayAction::toggle, false}, {'S', '9', 0, {}, false},
        {'S', '0', 0, {}, false},                  {'S', 3, 0, {}, false},
        {'B', '3', 0, {}, false},                  {'E', 0, 0, {}, false},
        {'D', 0, 0, {}, true},                     {'s', '3', 0, {}, false},
    };
    for (const Case& c : cases) {
        const auto request = orvaned::raw_request(1, c.command, c.parameter);
        const auto effect = orvaned::relay_effect(request);
        SCOPED_TRACE(std::string(1, static_cast<char>(c.command)) + " " + std::to_string(c.parameter));
        ASSERT_EQ(effect.has_value(), c.relay != 0);
        if (effect) {
            EXPECT_EQ(effect->relay, c.relay);
            EXPECT_EQ(effect->action, c.action);
        }
        EXPECT_EQ(orvaned::leaves_relays_alone(request), c.leaves_alone);
    }
}

}  // namespace
