// The commands the gateway sends, taken from the command table, and what a
// raw command does to the cards of its port.
#include "core/relay_commands.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using orvaned::RelayAction;

TEST(RelayCommands, FramesOfRelayRequestsAndTheStop) {
    // Relay numbers travel as ASCII digits: relay 3 becomes the character '3', not the byte 3.
    // Addresses 255 and 0 below check both ends of the address byte.
    EXPECT_EQ(orvane::commands::frame(orvaned::relay_request(1, RelayAction::on, 3)), orvane::frame(1, 'S', '3'));
    EXPECT_EQ(orvane::commands::frame(orvaned::relay_request(255, RelayAction::off, 8)),
              orvane::frame(255, 'C', '8'));
    EXPECT_EQ(orvane::commands::frame(orvaned::relay_request(0, RelayAction::toggle, 1)), orvane::frame(0, 'T', '1'));
    EXPECT_EQ(orvane::commands::frame(orvaned::stop_request()), orvane::frame(0, 'E', 0));
    // A raw request carries its command and parameter bytes into the frame unchanged, even when
    // they are no known command or digit.
    EXPECT_EQ(orvane::commands::frame(orvaned::raw_request(9, 0x42, 0xA5)), orvane::frame(9, 0x42, 0xA5));
}

TEST(RelayCommands, EffectOfRawCommandsOnTheCardsOfAPort) {
    // Where the gateway keeps them, and their addresses.
    const orvaned::PortCard cards[] = {{4, 1}, {7, 2}, {9, 255}};
    constexpr int none = 0;  // no relay switched
    struct Case {
        std::uint8_t address, command, parameter;
        int relay;  // switched, of card 4 (address 1)
        RelayAction action;
        std::vector<std::size_t> unknown;
    };
    // The parameter must be a digit from '1' to '8' to switch a relay. '9', '0' and the plain byte
    // 3 leave the addressed card unknown instead. For 'A' the parameter counts as a second
    // address: 2 also makes card 7 unknown, while 3 matches no card and leaves just card 4.
    // Address 0 reaches all three cards. The lower-case 's' affects none.
    const Case cases[] = {
        {1, 'S', '3', 3, RelayAction::on, {}},
        {1, 'C', '8', 8, RelayAction::off, {}},
        {1, 'T', '1', 1, RelayAction::toggle, {}},
        {1, 'S', '9', none, {}, {4}},
        {1, 'S', '0', none, {}, {4}},
        {1, 'S', 3, none, {}, {4}},
        {1, 'B', '3', none, {}, {4}},
        {1, 'A', 2, none, {}, {4, 7}},
        {1, 'A', 3, none, {}, {4}},
        {0, 'E', 0, none, {}, {4, 7, 9}},
        {0, 'D', 0, none, {}, {4, 7, 9}},
        {0, 'F', 0, none, {}, {4, 7, 9}},
        {1, 's', '3', none, {}, {}},
        {3, 'S', '3', none, {}, {}},  // no card of the port there
        {3, 'B', 0, none, {}, {}},
    };
    for (const Case& c : cases) {
        const auto effect = orvaned::port_effect(orvaned::raw_request(c.address, c.command, c.parameter), cards);
        SCOPED_TRACE(std::to_string(c.address) + " " + std::string(1, static_cast<char>(c.command)) + " " +
                     std::to_string(c.parameter));
        // Relay numbers start at 1, so 0 can stand for "nothing switched" in the table.
        ASSERT_EQ(effect.switched.has_value(), c.relay != none);
        if (effect.switched) {
            EXPECT_EQ(effect.switched->card, 4u);
            EXPECT_EQ(effect.switched->relay.relay, c.relay);
            EXPECT_EQ(effect.switched->relay.action, c.action);
        }
        // The list holds the gateway's card indices (4, 7, 9), not the addresses on the line, and
        // its order is compared too.
        EXPECT_EQ(effect.unknown, c.unknown);
    }
}

}  // namespace
