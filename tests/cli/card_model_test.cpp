// The card model: what each command does to the relays of the cards it
// reaches, and that nothing is claimed that the commands do not tell.
#include "card_model.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using orvane::CardModel;
using orvane::RelayState;

// A card's relays as text, relay 1 first: '+' on, '.' off, '?' unknown.
std::string show(const orvane::CardRelays& relays) {
    std::string out;
    for (const RelayState r : relays) {
        // Whatever is neither on nor off shows as '?', so the string has one character for each
        // relay and its position gives the relay number.
        out += r == RelayState::on ? '+' : r == RelayState::off ? '.' : '?';
    }
    return out;
}

// One frame given to the model. With certain set to false it goes through apply_uncertain instead
// of apply, for a command that may or may not have taken effect.
struct Step {
    std::uint8_t address, command, parameter;
    bool certain = true;
};

// Steps run in order on a fresh model that starts in the initial state; cards is the complete
// expected listing, so an address missing from it must not be listed by the model either.
struct Case {
    const char* name;
    RelayState initial;
    // cppcheck-suppress unusedStructMember ; read through the table below
    std::vector<Step> steps;
    // cppcheck-suppress unusedStructMember
    std::map<std::uint8_t, std::string> cards; // every card reached, and its relays
};

constexpr auto off = RelayState::off;
constexpr auto unknown = RelayState::unknown;

const std::vector<Case> cases = {
    {"set_clear_toggle", off,
     {{1, 'S', '3'}, {1, 'T', '8'}, {1, 'C', '3'}, {1, 'T', '8'}, {1, 'T', '1'}, {2, 'S', '8'}},
     {{1, "+......."}, {2, ".......+"}}},
    {"a_card_not_known_to_be_off_starts_unknown", unknown,
     {{1, 'S', '2'}, {1, 'T', '3'}, {1, 'C', '4'}, {1, 'T', '2'}},
     {{1, "?.?.????"}}},
    {"relay_command_without_a_relay_digit", off,
     {{1, 'S', '1'}, {2, 'S', '1'}, {3, 'S', '1'}, {4, 'S', '1'},
      {1, 'S', '9'}, {2, 'C', '0'}, {3, 'T', 0x00}, {4, 'S', 0x31 + 0x80}},
     {{1, "????????"}, {2, "????????"}, {3, "????????"}, {4, "????????"}}},
    {"send_byte_makes_that_card_unknown", off,
     {{1, 'S', '1'}, {2, 'S', '1'}, {2, 'B', 0xA5}},
     {{1, "+......."}, {2, "????????"}}},
    {"set_address_makes_both_addresses_unknown", off,
     {{1, 'S', '1'}, {2, 'S', '1'}, {3, 'S', '1'}, {1, 'A', 2}, {5, 'A', 5}},
     {{1, "????????"}, {2, "????????"}, {3, "+......."}, {5, "????????"}}},
    {"emergency_stop_makes_every_card_unknown", off,
     {{1, 'S', '1'}, {2, 'S', '2'}, {0, 'E', 0}, {3, 'S', '3'}, {1, 'C', '1'}},
     {{1, ".???????"}, {2, "????????"}, {3, "??+?????"}}},
    {"display_address_goes_to_every_card", off,
     {{1, 'S', '1'}, {0, 'D', 0}, {2, 'S', '2'}},
     {{1, "????????"}, {2, "?+??????"}}},
    {"address_reset_goes_to_every_card", off,
     {{1, 'S', '1'}, {7, 'F', 3}, {2, 'S', '2'}},
     {{1, "????????"}, {2, "?+??????"}}},
    {"no_command_of_the_card_changes_nothing", off,
     {{1, 'S', '1'}, {1, 'Z', '1'}, {1, 's', '1'}, {1, 0x00, 0xFF}, {1, 0x0D, 0x0D}, {9, 'X', 0}},
     {{1, "+......."}}},
    {"uncertain_commands_make_what_they_could_switch_unknown", off,
     {{1, 'S', '1'}, {1, 'S', '2'}, {2, 'S', '1'},
      {1, 'S', '1', false}, {1, 'C', '3', false}, {1, 'T', '4', false}, {1, 'Z', '5', false}, {2, 'B', 1, false}},
     {{1, "?+??...."}, {2, "????????"}}},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of a Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CardModelCases : public ::testing::TestWithParam<Case> {};

TEST_P(CardModelCases, Relays) {
    CardModel model(GetParam().initial);
    for (const Step& s : GetParam().steps) {
        if (s.certain) {
            model.apply(s.address, s.command, s.parameter);
        } else {
            model.apply_uncertain(s.address, s.command, s.parameter);
        }
    }
    std::map<std::uint8_t, std::string> cards;
    for (const auto& [address, relays] : model.cards()) {
        cards[address] = show(relays);
        // The lookup by address and the listing must give the same relays for a card.
        EXPECT_EQ(show(model.relays(address)), cards[address]);
    }
    // Comparing whole maps also catches a card listed without having been reached, such as address
    // 9 after the unknown command 'X'.
    EXPECT_EQ(cards, GetParam().cards);
}

INSTANTIATE_TEST_SUITE_P(Commands, CardModelCases, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

// An emergency stop changes what is assumed of cards never addressed, yet does not add them to the
// listing: card 42 turns from all off to all unknown while cards() stays empty.
TEST(CardModel, ACardNoCommandReachedShowsTheInitialStateUntilAnEmergencyStop) {
    CardModel model(off);
    EXPECT_EQ(show(model.relays(42)), "........");
    EXPECT_TRUE(model.cards().empty());
    model.apply(0, 'E', 0);
    EXPECT_EQ(show(model.relays(42)), "????????");
    EXPECT_TRUE(model.cards().empty());
}

// A command to every card sets every_card and lists no addresses. A set-address names the old and
// the new address, but only once when they are equal. A relay command with a bad digit still
// reaches its card, while an unknown command reaches none.
TEST(CardModel, ReachNamesTheCardsACommandReached) {
    struct {
        Step step;
        bool every_card;
        std::vector<std::uint8_t> addresses;
    } const table[] = {
        {{1, 'S', '3'}, false, {1}}, {{1, 'S', '9'}, false, {1}}, {{2, 'B', 7}, false, {2}},
        {{1, 'A', 2}, false, {1, 2}}, {{4, 'A', 4}, false, {4}},  {{0, 'E', 0}, true, {}},
        {{0, 'D', 0}, true, {}},     {{0, 'F', 0}, true, {}},     {{1, 'Z', 0}, false, {}},
    };
    for (const auto& row : table) {
        CardModel model;
        const orvane::Reach reach = model.apply(row.step.address, row.step.command, row.step.parameter);
        EXPECT_EQ(reach.every_card, row.every_card) << row.step.command;
        // Only the first count entries belong to the answer, so the rest of the array is left out
        // of the comparison.
        EXPECT_EQ(std::vector<std::uint8_t>(reach.addresses.begin(), reach.addresses.begin() + reach.count),
                  row.addresses)
            << row.step.command;
    }
}

// Zero means that the frame switches no single relay: the digit is outside '1' to '8', the
// parameter is a raw 3 instead of '3', or the command is not S, C or T.
TEST(CardModel, RelayOfASwitchingFrame) {
    struct {
        std::uint8_t command, parameter;
        int relay;
    } const table[] = {{'S', '1', 1}, {'C', '8', 8}, {'T', '4', 4}, {'S', '0', 0},
                       {'S', '9', 0}, {'S', 3, 0},   {'B', '3', 0}, {'A', '3', 0}};
    for (const auto& r : table) {
        EXPECT_EQ(orvane::relay_of(r.command, r.parameter), r.relay) << r.command << " " << int(r.parameter);
    }
}

} // namespace
