// orvane status's table from the gateway's state: columns, names that are
// missing or hostile to a terminal, and answers that are not the state.
#include "state_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::cli::state_table;

// The name is pasted in as raw JSON, so callers bring their own quotes for a string and can pass
// null for a relay without a name. The state gets its quotes here.
std::string relay(int n, const char* name, const char* state) {
    return R"({"number":)" + std::to_string(n) + R"(,"name":)" + name + R"(,"state":")" + state +
           R"(","since":"2026-12-18T05:20:01.123Z","source":"sent","by":"anonymous"})";
}

TEST(StateTable, PortsThenEachCardsRelays) {
    const std::string json =
        R"({"ports":[{"name":"bench","online":true,"latched":false,"queue":0},)"
        R"({"name":"shop","online":false,"latched":true,"queue":3}],"cards":[)"
        R"({"name":"lights","port":"bench","address":1,"relays":[)" +
        relay(1, R"("porch")", "on") + "," + relay(2, "null", "unknown") + "," + relay(3, R"("hall")", "off") +
        R"(]},{"name":"fan","port":"shop","address":2,"relays":[)" + relay(1, "null", "off") + "]}]}";
    const auto table = state_table(json);
    ASSERT_EQ(table.error, "");
    // Widths are worked out for each card on its own. In lights, "porch" sets the name column and
    // the nameless relay 2 gets blanks there. In fan no relay has a name, so that column is
    // dropped, and "off" is not padded to the width of "unknown" in the other card.
    EXPECT_EQ(table.text, "port bench: online, not latched, queue 0\n"
                          "port shop: offline, latched, queue 3\n"
                          "card lights (address 1 on port bench):\n"
                          "  1  porch  on       since 2026-12-18T05:20:01.123Z  by anonymous (sent)\n"
                          "  2         unknown  since 2026-12-18T05:20:01.123Z  by anonymous (sent)\n"
                          "  3  hall   off      since 2026-12-18T05:20:01.123Z  by anonymous (sent)\n"
                          "card fan (address 2 on port shop):\n"
                          "  1  off  since 2026-12-18T05:20:01.123Z  by anonymous (sent)\n");
}

TEST(StateTable, NamesCannotActOnTheTerminal) {
    // The name holds a JSON escape that turns into a real escape byte when parsed, so cleaning the
    // text before parsing would miss it.
    const auto table = state_table(R"({"ports":[],"cards":[{"name":"c","port":"p","address":1,"relays":[)" +
                                   relay(1, R"("\u001b[2Jx")", "on") + "]}]}");
    ASSERT_EQ(table.error, "");
    EXPECT_EQ(table.text.find('\x1b'), std::string::npos) << table.text;
}

TEST(StateTable, RefusesWhatIsNotTheState) {
    // The last one is valid JSON with a proper "ports" list but no "cards". Both keys are
    // required, so half a state is refused rather than shown as a gateway without cards.
    for (const char* bad : {"", "[]", "<html>", R"({"ports":[]})"}) {
        EXPECT_NE(state_table(bad).error, "") << bad;
    }
}

} // namespace
