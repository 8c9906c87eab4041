// What the tool and the gateway both read: the names of ports and cards,
// whole numbers in URLs, topics and keys, and the words that switch a relay.
#include "command_argument.hpp"
#include "command_table.hpp"
#include "names.hpp"
#include "numbers.hpp"
#include "relay_words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cmd = orvane::commands;

TEST(WholeNumber, WholeTextInBoundsOnly) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* text;
        std::int64_t lo;
        std::int64_t hi;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"1", 1, 8, 1},
        {"8", 1, 8, 8},
        {"007", 1, 8, 7},  // decimal, leading zeros and all
        {"0", 1, 8, std::nullopt},
        {"9", 1, 8, std::nullopt},
        {"", 0, 8, std::nullopt},
        {"3x", 1, 8, std::nullopt},
        {"3 ", 1, 8, std::nullopt},
        {" 3", 1, 8, std::nullopt},
        {"+3", 1, 8, std::nullopt},
        {"0x3", 0, 8, std::nullopt},
        {"3.0", 1, 8, std::nullopt},
        {"-3", 1, 8, std::nullopt},
        {"-3", -5, 8, -3},
        {"9223372036854775807", 0, max, max},
        {"9223372036854775808", 0, max, std::nullopt},  // past int64, not wrapped
        {"86400001", 1, 86'400'000, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmd::whole_number(c.text, c.lo, c.hi), c.value) << '"' << c.text << '"';
    }
}

TEST(Within, ComparesWideValuesUnnarrowed) {
    EXPECT_TRUE(cmd::within(cmd::pulse_range, cmd::pulse_range.max));
    EXPECT_FALSE(cmd::within(cmd::pulse_range, std::int64_t{cmd::pulse_range.max} + 1));
    EXPECT_FALSE(cmd::within(cmd::pulse_range, cmd::pulse_range.min - 1));
    // 2^32 + 5 would be 5 as an int.
    EXPECT_FALSE(cmd::within(cmd::pulse_range, (std::int64_t{1} << 32) + 5));
    EXPECT_FALSE(cmd::within(cmd::relay_range, std::numeric_limits<std::int64_t>::min()));
}

TEST(Names, LettersDigitsAndThreeMarksUpToALimit) {
    const std::vector<std::string> good{"lights", "A.b-c_9", "9", std::string(cmd::longest_name, 'x')};
    for (const std::string& name : good) {
        EXPECT_TRUE(cmd::is_name(name)) << name;
    }
    // '/', '+' and '#' would be structure in a topic; '%', '?' and ' ' in a URL.
    const std::vector<std::string> bad{"", "a/b", "a+b", "a#b", "a b", "a%20", "a?b", "caf\xc3\xa9",
                                       std::string("a\0b", 3), std::string(cmd::longest_name + 1, 'x')};
    for (const std::string& name : bad) {
        EXPECT_FALSE(cmd::is_name(name)) << name;
    }
    EXPECT_EQ(cmd::name_rule(), "names are 1 to 64 letters, digits, '-', '_' or '.'");
}

TEST(RelayWords, EachSideReadsItsWordsInAnyCase) {
    const struct {
        cmd::RelayAction action;
        const char* word;
        const char* payload;
        const char* command;
    } rows[] = {
        {cmd::RelayAction::on, "on", "ON", "set"},
        {cmd::RelayAction::off, "off", "OFF", "clear"},
        {cmd::RelayAction::toggle, "toggle", "TOGGLE", "toggle"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(cmd::action_of_command(r.command), r.action) << r.command;
        EXPECT_EQ(cmd::words_of(r.action).word, r.word);
        EXPECT_EQ(cmd::words_of(r.action).payload, r.payload);
        EXPECT_EQ(cmd::words_of(r.action).command, r.command);
        // The command that does it is in the table, with a relay to name.
        const cmd::Command* c = cmd::find(r.command);
        ASSERT_NE(c, nullptr) << r.command;
        EXPECT_TRUE(c->then.empty()) << r.command;
    }
    // (text, as an HTTP word, as an MQTT payload)
    using A = cmd::RelayAction;
    const struct {
        std::string_view text;
        std::optional<A> word;
        std::optional<A> payload;
    } cases[] = {
        {"on", A::on, A::on},
        {"ON", A::on, A::on},
        {"On", A::on, A::on},
        {"oFf", A::off, A::off},
        {"TOGGLE", A::toggle, A::toggle},
        {"Toggle", A::toggle, A::toggle},
        // Dashboards' payloads are MQTT's only.
        {"true", std::nullopt, A::on},
        {"TRUE", std::nullopt, A::on},
        {"1", std::nullopt, A::on},
        {"false", std::nullopt, A::off},
        {"False", std::nullopt, A::off},
        {"0", std::nullopt, A::off},
        // Nothing near them.
        {"", std::nullopt, std::nullopt},
        {"on ", std::nullopt, std::nullopt},
        {" on", std::nullopt, std::nullopt},
        {"o", std::nullopt, std::nullopt},
        {"onn", std::nullopt, std::nullopt},
        {"01", std::nullopt, std::nullopt},
        {"yes", std::nullopt, std::nullopt},
        {"set", std::nullopt, std::nullopt},
        {"clear", std::nullopt, std::nullopt},
        // Only ASCII letters fold: no other byte stands in for one.
        {"\xcfn", std::nullopt, std::nullopt},
        {"o\xce", std::nullopt, std::nullopt},
        {std::string_view("on\0", 3), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmd::action_from_word(c.text), c.word) << c.text;
        EXPECT_EQ(cmd::action_from_payload(c.text), c.payload) << c.text;
    }
    // Commands keep their one spelling.
    EXPECT_EQ(cmd::action_of_command("SET"), std::nullopt);
    EXPECT_EQ(cmd::action_of_command("on"), std::nullopt);
    EXPECT_EQ(cmd::payload_choices(), "ON, OFF or TOGGLE (any case); true or 1 for ON, false or 0 for OFF");
    EXPECT_EQ(cmd::word_choices(), "on, off or toggle");
    EXPECT_EQ(cmd::word_choices("\""), "\"on\", \"off\" or \"toggle\"");
}

} // namespace
