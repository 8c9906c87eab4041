// orvane schedules's table and a scene's answer in one line: columns, the
// next edge in the site's own clock, names hostile to a terminal, and
// answers that are not the gateway's.
#include "schedule_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::cli::scene_relays;
using orvane::cli::schedule_table;

TEST(ScheduleTable, OneRowEachWithTheNextEdgeInLocalTime) {
    // The offsets differ on purpose, +01:00 and -05:00. Each time must appear as written, not
    // converted to the zone of the machine running the test.
    const auto table = schedule_table(
        R"({"schedules":[)"
        R"({"name":"porch","kind":"interval","target":"lights/1","enabled":true,)"
        R"("next":[{"at":"2026-12-18T16:21:00+01:00","edge":"on"},{"at":"2026-12-18T23:30:00+01:00","edge":"off"}],)"
        R"("last":{"at":"2026-12-18T07:40:00+01:00","edge":"off","action":"off","outcome":"sent","detail":null}},)"
        R"({"name":"sprinkler","kind":"point","target":"scene:evening","enabled":true,)"
        R"("next":[{"at":"2026-12-19T06:00:30-05:00","edge":"at"}],)"
        R"("last":{"at":"2026-12-18T06:00:30-05:00","edge":"at","action":"scene evening","outcome":"refused",)"
        R"("detail":"port bench is latched"}},)"
        R"({"name":"off","kind":"point","target":"lights/2","enabled":false,"next":[],"last":null}]})");
    ASSERT_EQ(table.error, "");
    // Only the first entry of "next" is shown, so porch's 23:30 edge is left out. Seconds appear
    // when they are not zero: 16:21:00 becomes 16:21, but 06:00:30 stays whole. LAST is the
    // outcome, followed by the detail in brackets unless that is null. An empty "next" and a null
    // "last" each become a dash. Columns are as wide as their longest cell, plus two spaces.
    EXPECT_EQ(table.text, "NAME       KIND      TARGET         ENABLED  NEXT                    LAST\n"
                          "porch      interval  lights/1       yes      2026-12-18 16:21 on     sent\n"
                          "sprinkler  point     scene:evening  yes      2026-12-19 06:00:30 at  "
                          "refused (port bench is latched)\n"
                          "off        point     lights/2       no       -                       -\n");
}

TEST(ScheduleTable, NamesCannotActOnTheTerminal) {
    // The raw string holds the JSON escape, not the byte. The real escape byte appears only once
    // the JSON is parsed, so names have to be escaped after parsing.
    const auto table = schedule_table(
        R"({"schedules":[{"name":"\u001b[2Jx","kind":"point","target":"a/1","enabled":false,"next":[],"last":null}]})");
    ASSERT_EQ(table.error, "");
    EXPECT_EQ(table.text.find('\x1b'), std::string::npos) << table.text;
}

TEST(ScheduleTable, NoneOrNotSchedules) {
    EXPECT_EQ(schedule_table(R"({"schedules":[]})").text, "the gateway has no schedules\n");
    // An empty list is a good answer, but these are not: no JSON at all, the wrong outer type,
    // another key, an object in place of the list, and an entry that is no object. Each must come
    // back as an error text, not an exception.
    for (const char* wrong : {"", "[]", R"({"ports":[]})", R"({"schedules":{}})", R"({"schedules":[1]})"}) {
        EXPECT_NE(schedule_table(wrong).error, "") << wrong;
    }
}

TEST(SceneRelays, EachCardsRelaysInOneLine) {
    EXPECT_EQ(scene_relays(R"({"scene":"evening","cards":[)"
                           R"({"card":"lights","relays":[{"number":1,"state":"on"},{"number":2,"state":"off"}]},)"
                           R"({"card":"pumps","relays":[{"number":1,"state":"unknown"}]}]})"),
              "lights: 1 on, 2 off; pumps: 1 unknown");
    // Unlike the table, this reports no error: an answer without cards, or one that is not JSON,
    // gives an empty string.
    EXPECT_EQ(scene_relays(R"({"queued":0,"expected_ms":250})"), "");
    EXPECT_EQ(scene_relays("not json"), "");
}

}  // namespace
