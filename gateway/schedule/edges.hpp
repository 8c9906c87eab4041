// When a schedule's edges fall: its times of day (clock times in the site's
// time zone, or the sun's rise and set at the site's place, moved by their
// offsets) on its days, each moved by its random offset. The same schedule,
// site and instant always give the same edges: a restart, a reload or a
// jump of the wall clock finds the edges it found before.
#ifndef ORVANE_GATEWAY_SCHEDULE_EDGES_HPP
#define ORVANE_GATEWAY_SCHEDULE_EDGES_HPP

#include "config/config.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvaned {

// Instants are UTC, in whole seconds.
using Instant = std::chrono::sys_seconds;

// An interval's start and end; a point's one time.
enum class EdgeKind { on, off, at };

struct Edge {
    Instant at;
    EdgeKind kind = EdgeKind::at;
    // The site's offset from UTC at that instant, to show it as local time.
    std::chrono::seconds utc_offset{0};

    bool operator==(const Edge&) const = default;
};

// The sun's rise and set at one site, each day worked out once for all the
// timetables that share it: libnova takes a fifth of a millisecond a day,
// and a thousand schedules at start ask for the same few days.
class SunDays;
[[nodiscard]] std::shared_ptr<SunDays> sun_days(const SiteConfig& site);

// One schedule's edges at one site. Edges are looked for within a little
// over a year of the instant asked about: a schedule whose days never come,
// or whose sun time does not happen (a polar day or night), has none there.
class Timetable {
public:
    // `salt` (the gateway's name) makes the random offsets differ between
    // gateways; they depend on nothing else but the schedule and the day.
    // The site's time zone must exist (the configuration checked it).
    Timetable(const ScheduleConfig& schedule, const SiteConfig& site, std::string_view salt);
    // The same, with the sun's times shared with the site's other timetables
    // (`sun` from sun_days of the same site).
    Timetable(const ScheduleConfig& schedule, const SiteConfig& site, std::string_view salt,
              std::shared_ptr<SunDays> sun);
    ~Timetable();
    Timetable(Timetable&&) noexcept;
    Timetable& operator=(Timetable&&) noexcept;
    Timetable(const Timetable&) = delete;
    Timetable& operator=(const Timetable&) = delete;

    // The first edge strictly after `t`.
    [[nodiscard]] std::optional<Edge> next_after(Instant t) const;
    // The last edge at or before `t`: for an interval, the state it implies
    // at `t` (on after an on edge, off after an off edge).
    [[nodiscard]] std::optional<Edge> last_at_or_before(Instant t) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "2026-12-18T16:21:00+01:00": an edge as ISO 8601 local time with its offset.
[[nodiscard]] std::string iso8601(const Edge& edge);

}  // namespace orvaned

#endif
