// Relay words that may hold a gateway's relay names: which words are
// names, lists with names and numbers mixed, and what is refused.
#include "relay_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using orvane::cli::read_relays;

// The items as text: "3", "porch".
std::vector<std::string> shown(const orvane::cli::RelayList& list) {
    std::vector<std::string> out(list.items.size());
    std::transform(list.items.begin(), list.items.end(), out.begin(), [](const orvane::cli::RelayItem& item) {
        return item.name.empty() ? std::to_string(item.number) : "'" + item.name + "'";
    });
    return out;
}

TEST(RelayList, NamesAndNumbersMixed) {
    struct Case {
        const char* text;
        bool list;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"porch", false, {"'porch'"}},
        {"front door", false, {"'front door'"}},
        {"0x3", false, {"3"}},
        {"porch", true, {"'porch'"}},
        {"porch,2,5-6", true, {"'porch'", "2", "5", "6"}},
        {"3,porch,hall", true, {"3", "'porch'", "'hall'"}},
        {"all", true, {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"1,3,5-8", true, {"1", "3", "5", "6", "7", "8"}},
        {"_x,.y", true, {"'_x'", "'.y'"}},
    };
    for (const Case& c : cases) {
        const auto got = read_relays(c.text, c.list);
        EXPECT_EQ(got.error, "") << c.text;
        EXPECT_EQ(shown(got), c.items) << c.text;
    }
}

TEST(RelayList, WhatIsRefusedSaysWhy) {
    struct Case {
        const char* text;
        bool list;
        const char* says;
    };
    const Case cases[] = {
        // A word that starts like a number stays a number, and wrong.
        {"9", false, "'9' is out of range: a relay is 1 to 8"},
        {"-1", false, "sign"},
        {"3rd", false, "'3rd'"},
        {"all", false, "'all'"},
        {"porch,9", true, "in 'porch,9': '9' is out of range"},
        {"porch,all", true, "all stands alone"},
        {"porch,,1", true, "empty item"},
        {"porch,1,porch", true, "relay 'porch' appears twice"},
        {"porch,1-3,2", true, "relay 2 appears twice"},
        // Without a name the value list's own words.
        {"1,1", true, "'1,1'"},
        // Control characters make no name: refused as the number they are not.
        {"porch\x1b[2J", false, "is not a number"},
    };
    for (const Case& c : cases) {
        const auto got = read_relays(c.text, c.list);
        EXPECT_NE(got.error.find(c.says), std::string::npos) << c.text << ": " << got.error;
        EXPECT_TRUE(got.items.empty() || !c.list) << c.text;
    }
}

} // namespace
