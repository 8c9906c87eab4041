// Relay lists in one word: "all", ranges and lists, in the order written;
// every bad form refused with what is allowed.
#include "value_list.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using orvane::commands::Kind;
using orvane::commands::parse_list;

// The cases are the ones the Python binding is checked with, so that both
// read relay lists alike.
const nlohmann::json& relay_lists() {
    static const nlohmann::json cases = [] {
        std::ifstream in(ORVANE_RELAY_LISTS);
        return nlohmann::json::parse(in);
    }();
    return cases;
}

TEST(ParseList, ReadsValuesRangesAndAllInOrder) {
    ASSERT_FALSE(relay_lists()["good"].empty());
    for (const auto& c : relay_lists()["good"]) {
        const auto text = c[0].get<std::string>();
        const auto r = parse_list(Kind::relay, text);
        EXPECT_TRUE(r.ok()) << text << ": " << r.error;
        EXPECT_EQ(r.values, c[1].get<std::vector<int>>()) << text;
    }
}

TEST(ParseList, RefusesBadFormsNamingTheRange) {
    ASSERT_FALSE(relay_lists()["bad"].empty());
    const std::string range = orvane::commands::range_text(Kind::relay);
    for (const auto& c : relay_lists()["bad"]) {
        const auto text = c[0].get<std::string>();
        const auto r = parse_list(Kind::relay, text);
        EXPECT_FALSE(r.ok()) << '"' << text << '"';
        EXPECT_TRUE(r.values.empty()) << text;
        EXPECT_NE(r.error.find(c[1].get<std::string>()), std::string::npos) << '"' << text << "\": " << r.error;
        EXPECT_NE(r.error.find(range), std::string::npos) << '"' << text << "\": " << r.error;
    }
}

TEST(ParseList, AllIsTheWholeRangeOfTheKind) {
    EXPECT_EQ(parse_list(Kind::channel, "all").values.size(), 8u);
    EXPECT_EQ(parse_list(Kind::address, "all").values.size(), 256u);
}

} // namespace
