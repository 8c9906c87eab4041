// Sunrise and sunset: against an independent reference over a year from
// 60 S to 66 N, each on its own local day wherever the zone's clock stands
// from the sun, and the polar days and nights that have neither.
#include "schedule/edges.hpp"
#include "schedule/sun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvaned {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct Reference {
    std::string place;
    std::string date;
    double latitude = 0;
    double longitude = 0;
    Instant from;
    std::optional<Instant> rise;
    std::optional<Instant> set;
};

std::optional<Instant> instant_field(const std::string& field) {
    if (field.empty()) {
        return std::nullopt;
    }
    return Instant{seconds{std::stoll(field)}};
}

// gateway/tests/data/sun_reference.csv, from make_sun_reference.py (PyEphem).
std::vector<Reference> read_reference() {
    std::ifstream in(ORVANED_SUN_REFERENCE);
    std::vector<Reference> rows;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ',');) {
            fields.push_back(field);
        }
        fields.resize(7);
        rows.push_back(Reference{fields[0], fields[3], std::stod(fields[1]), std::stod(fields[2]),
                                 Instant{seconds{std::stoll(fields[4])}}, instant_field(fields[5]),
                                 instant_field(fields[6])});
    }
    return rows;
}

TEST(Sun, AgreesWithTheReferenceWithinAMinute) {
    const std::vector<Reference> rows = read_reference();
    ASSERT_GT(rows.size(), 400U) << ORVANED_SUN_REFERENCE;
    seconds worst{0};
    std::string worst_where;
    for (const Reference& r : rows) {
        const SunEvents got = sun_events(r.latitude, r.longitude, r.from, r.from + 24h);
        const std::string where = r.place + " " + r.date;
        for (const auto& [name, mine, theirs] : {std::tuple{"rise", got.rise, r.rise}, std::tuple{"set", got.set, r.set}}) {
            ASSERT_EQ(mine.has_value(), theirs.has_value()) << name << " at " << where;
            if (mine) {
                const seconds off = abs(*mine - *theirs);
                EXPECT_LE(off, 60s) << name << " at " << where;
                if (off > worst) {
                    worst = off;
                    worst_where = std::string(name) + " at " + where;
                }
            }
        }
    }
    std::cout << "worst deviation from the reference: " << worst.count() << " s (" << worst_where << ")\n";
}

TimeOfDay sun_at(TimeAnchor anchor) { return {anchor, 0}; }

ScheduleConfig point_at(TimeOfDay at) {
    ScheduleConfig s;
    s.name = "sun";
    s.kind = ScheduleKind::point;
    s.relay = RelayTarget{"yard", 1};
    s.at = at;
    return s;
}

ScheduleConfig interval_of(TimeOfDay on, TimeOfDay off) {
    ScheduleConfig s = point_at({});
    s.kind = ScheduleKind::interval;
    s.on = on;
    s.off = off;
    return s;
}

Instant utc(year_month_day day) { return Instant{sys_days{day}}; }

struct Place {
    const char* name;
    double latitude;
    double longitude;
    const char* zone;
};

class SunOnItsLocalDay : public testing::TestWithParam<Place> {};

// Each local day of 2026 has one sunrise and one sunset, in its morning and
// its evening (far enough from the polar circles that the sun never sets
// after midnight, as it does in Reykjavik in June): a Julian day picked on the wrong side of the date line or of
// the zone's meridian gives a day with none and one with two.
TEST_P(SunOnItsLocalDay, OncePerDayInTheMorningAndEvening) {
    const Place& p = GetParam();
    const SiteConfig site{p.latitude, p.longitude, p.zone};
    const auto sun = sun_days(site);
    for (const auto& [anchor, earliest, latest] :
         {std::tuple{TimeAnchor::sunrise, "03:00", "12:00"}, std::tuple{TimeAnchor::sunset, "14:00", "23:59"}}) {
        const Timetable table(point_at(sun_at(anchor)), site, "orvaned", sun);
        std::string previous_day;
        int count = 0;
        for (auto e = table.next_after(utc(2026y / 1 / 1) - 14h); e && e->at < utc(2027y / 1 / 1) + 14h;
             e = table.next_after(e->at)) {
            const std::string local = iso8601(*e);  // 2026-01-01T06:12:00+01:00
            const std::string day = local.substr(0, 10);
            const std::string time = local.substr(11, 5);
            if (day < "2026-01-01" || day > "2026-12-31") {
                continue;
            }
            ++count;
            EXPECT_NE(day, previous_day) << p.name << ": two on one day";
            EXPECT_GE(time, earliest) << p.name << " " << local;
            EXPECT_LE(time, latest) << p.name << " " << local;
            previous_day = day;
        }
        EXPECT_EQ(count, 365) << p.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, SunOnItsLocalDay,
    testing::Values(Place{"Auckland", -36.85, 174.76, "Pacific/Auckland"},
                    Place{"Apia", -13.83, -171.76, "Pacific/Apia"},
                    Place{"Kiritimati", 1.87, -157.43, "Pacific/Kiritimati"},
                    Place{"Honolulu", 21.31, -157.86, "Pacific/Honolulu"},
                    Place{"Madrid", 40.42, -3.70, "Europe/Madrid"},
                    Place{"Ushuaia", -54.80, -68.30, "America/Argentina/Ushuaia"},
                    Place{"Amsterdam", 52.37, 4.90, "Europe/Amsterdam"}),
    [](const testing::TestParamInfo<Place>& param) { return std::string(param.param.name); });

// Tromsø has no sunset from late May to late July and no sunrise from late
// November to mid January.
const SiteConfig tromso{69.65, 18.96, "Europe/Oslo"};

struct PolarCase {
    const char* what;
    ScheduleConfig schedule;
    Instant from;
    Instant none_before;
};

class PolarDays : public testing::TestWithParam<PolarCase> {};

TEST_P(PolarDays, HaveNoEdgeOfAnEventThatDoesNotHappen) {
    const PolarCase& c = GetParam();
    const Timetable table(c.schedule, tromso, "orvaned");
    const auto next = table.next_after(c.from);
    ASSERT_TRUE(next) << c.what;
    EXPECT_GE(next->at, c.none_before) << c.what << ": " << iso8601(*next);
    EXPECT_LT(next->at, c.none_before + days{14}) << c.what << ": " << iso8601(*next);
}

INSTANTIATE_TEST_SUITE_P(
    Tromso, PolarDays,
    testing::Values(
        PolarCase{"sunset in June", point_at(sun_at(TimeAnchor::sunset)), utc(2026y / 6 / 1), utc(2026y / 7 / 18)},
        PolarCase{"sunrise in December", point_at(sun_at(TimeAnchor::sunrise)), utc(2026y / 12 / 1),
                  utc(2027y / 1 / 10)},
        PolarCase{"sunset to sunrise in June", interval_of(sun_at(TimeAnchor::sunset), sun_at(TimeAnchor::sunrise)),
                  utc(2026y / 6 / 1), utc(2026y / 7 / 18)},
        PolarCase{"sunset to sunrise in December", interval_of(sun_at(TimeAnchor::sunset), sun_at(TimeAnchor::sunrise)),
                  utc(2026y / 12 / 1), utc(2027y / 1 / 10)},
        PolarCase{"sunrise to 12:00 in December", interval_of(sun_at(TimeAnchor::sunrise), TimeOfDay{TimeAnchor::clock, 43200}),
                  utc(2026y / 12 / 1), utc(2027y / 1 / 10)}),
    [](const testing::TestParamInfo<PolarCase>& param) { return "case" + std::to_string(param.index); });

TEST(PolarDays, AnIntervalRunningOnceTheSunStopsSettingStillEnds) {
    // Sunrise to sunset in the days before the sun stops setting: every on
    // has its off, and the last is followed by the next year's first.
    const Timetable table(interval_of(sun_at(TimeAnchor::sunrise), sun_at(TimeAnchor::sunset)), tromso, "orvaned");
    const auto last = table.last_at_or_before(utc(2026y / 6 / 21));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, EdgeKind::off) << iso8601(*last);
    EXPECT_LT(last->at, utc(2026y / 6 / 1)) << iso8601(*last);
}

TEST(Sun, NoneWithoutAPlace) {
    const Timetable table(point_at(sun_at(TimeAnchor::sunset)), SiteConfig{{}, {}, "UTC"}, "orvaned");
    EXPECT_FALSE(table.next_after(utc(2026y / 1 / 1)));
}

}  // namespace
}  // namespace orvaned
