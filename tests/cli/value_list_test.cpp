// Relay lists in one word: "all", ranges and lists, in the order written;
// every bad form refused with what is allowed.
#include "value_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvane::commands::Kind;
using orvane::commands::parse_list;

TEST(ParseList, ReadsValuesRangesAndAllInOrder) {
    struct Case {
        const char* text;
        std::vector<int> values;
    };
    const Case cases[] = {
        {"3", {3}},
        {"all", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1-4", {1, 2, 3, 4}},
        {"1,3,5-8", {1, 3, 5, 6, 7, 8}},
        {"8,1", {8, 1}},             // the order written, not sorted
        {"6-8,1-2", {6, 7, 8, 1, 2}},
        {"4-4", {4}},
        {"0x1-0x3", {1, 2, 3}},      // numbers read as everywhere else
    };
    for (const Case& c : cases) {
        const auto r = parse_list(Kind::relay, c.text);
        EXPECT_TRUE(r.ok()) << c.text << ": " << r.error;
        EXPECT_EQ(r.values, c.values) << c.text;
    }
}

TEST(ParseList, RefusesBadFormsNamingTheRange) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"0-3", "in '0-3': '0' is out of range: a relay is 1 to 8"},
        {"3-9", "in '3-9': '9' is out of range: a relay is 1 to 8"},
        {"3-1", "'3-1' runs backwards; a relay is 1 to 8"},
        {"1,4-2", "'1,4-2' has a range that runs backwards: 4-2; a relay is 1 to 8"},
        {"1,,2", "'1,,2' has an empty item; a relay is 1 to 8"},
        {",1", "has an empty item"},
        {"1,", "has an empty item"},
        {"", "has an empty item"},
        {"9", "'9' is out of range: a relay is 1 to 8"},
        {"all,1", "'all,1' mixes all with other values: all stands alone; a relay is 1 to 8"},
        {"1,all", "all stands alone"},
        {"1,1", "'1,1' names 1 twice; a relay is 1 to 8"},
        {"1-4,3", "'1-4,3' names 3 twice"},
        {"-1", "'-1' has a sign"},
        {"1-", "in '1-': '' is not a number"},
        {"1-2-3", "in '1-2-3': '2-3' is not a number"},
        {"ALL", "'ALL' is not a number"},
        {"1 2", "not a number"},
    };
    for (const Case& c : cases) {
        const auto r = parse_list(Kind::relay, c.text);
        EXPECT_FALSE(r.ok()) << '"' << c.text << '"';
        EXPECT_TRUE(r.values.empty()) << c.text;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << '"' << c.text << "\": " << r.error;
        EXPECT_NE(r.error.find("1 to 8"), std::string::npos) << '"' << c.text << "\": " << r.error;
    }
}

TEST(ParseList, AllIsTheWholeRangeOfTheKind) {
    EXPECT_EQ(parse_list(Kind::channel, "all").values.size(), 8u);
    EXPECT_EQ(parse_list(Kind::address, "all").values.size(), 256u);
}

} // namespace
