#include "schedule/edges.hpp"

#include "schedule/local_time.hpp"
#include "schedule/sun.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace orvaned {

namespace {

using std::chrono::seconds;

// Edges are looked for this many days either side of the instant asked
// about: a year and a week, so that a yearly pattern is always seen.
constexpr int reach_days = 372;

std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ULL) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// SplitMix64's finaliser: every input bit moves every output bit.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31U);
}

bool is_sun(const TimeOfDay& t) { return t.anchor != TimeAnchor::clock; }

}  // namespace

struct Timetable::Impl {
    ScheduleConfig schedule;
    LocalZone zone;
    std::shared_ptr<SunDays> sun;
    std::uint64_t seed = 0;
    // How far an edge can fall from its day's own span: the random move and
    // the sun times' offsets.
    seconds slack{0};

    Impl(const ScheduleConfig& s, const SiteConfig& site, std::string_view salt, std::shared_ptr<SunDays> shared)
        : schedule(s), zone(site.timezone), sun(shared ? std::move(shared) : sun_days(site)) {
        seed = fnv1a(schedule.name, fnv1a(std::string_view("\0", 1), fnv1a(salt)));
        std::int64_t widest = 0;
        for (const TimeOfDay* t : {&schedule.on, &schedule.off, &schedule.at}) {
            if (is_sun(*t)) {
                widest = std::max<std::int64_t>(widest, std::llabs(t->seconds));
            }
        }
        slack = seconds{widest + std::max(schedule.random_s, 0) + 1};
    }

    [[nodiscard]] std::optional<Instant> time(LocalDay day, const TimeOfDay& t) const {
        if (!is_sun(t)) {
            return zone.at(day, seconds{t.seconds});
        }
        const SunEvents events = sun->between(zone.start_of(day), zone.start_of(day + date::days{1}));
        const std::optional<Instant>& event = t.anchor == TimeAnchor::sunrise ? events.rise : events.set;
        if (!event) {
            return std::nullopt;
        }
        return *event + seconds{t.seconds};
    }

    [[nodiscard]] seconds random_move(LocalDay day, EdgeKind kind) const {
        if (schedule.random_s <= 0) {
            return seconds{0};
        }
        const auto span = static_cast<std::uint64_t>(schedule.random_s) * 2 + 1;
        const auto key = (static_cast<std::uint64_t>(day.time_since_epoch().count()) << 2U) |
                         static_cast<std::uint64_t>(kind);
        return seconds{static_cast<std::int64_t>(mix(seed ^ mix(key)) % span) - schedule.random_s};
    }

    [[nodiscard]] Edge edge(Instant at, EdgeKind kind) const { return Edge{at, kind, zone.utc_offset(at)}; }

    // The edges that belong to `day`: an interval's on and off (the off
    // perhaps the next day), or a point's one. An interval with an edge that
    // does not happen (a polar day or night) does not run that day.
    [[nodiscard]] std::vector<Edge> day_edges(LocalDay day) const {
        std::vector<Edge> out;
        if ((schedule.days & (1U << date::weekday{day}.c_encoding())) == 0) {
            return out;
        }
        if (schedule.kind == ScheduleKind::point) {
            if (const auto at = time(day, schedule.at)) {
                out.push_back(edge(*at + random_move(day, EdgeKind::at), EdgeKind::at));
            }
            return out;
        }
        const auto on = time(day, schedule.on);
        if (!on) {
            return out;
        }
        std::optional<Instant> off;
        if (!is_sun(schedule.on) && !is_sun(schedule.off)) {
            // Clock times by the clock face, so that a gap or an hour passed
            // twice never moves the off to another day.
            off = time(schedule.off.seconds > schedule.on.seconds ? day : day + date::days{1}, schedule.off);
        } else {
            off = time(day, schedule.off);
            if (!off || *off <= *on) {
                off = time(day + date::days{1}, schedule.off);
            }
        }
        if (!off) {
            return out;
        }
        const Instant moved_on = *on + random_move(day, EdgeKind::on);
        const Instant moved_off = std::max(*off + random_move(day, EdgeKind::off), moved_on + seconds{1});
        out.push_back(edge(moved_on, EdgeKind::on));
        out.push_back(edge(moved_off, EdgeKind::off));
        return out;
    }

    // The earliest an edge of `day` or a later day can fall.
    [[nodiscard]] Instant earliest_of(LocalDay day) const { return zone.start_of(day) - slack; }
    // The latest an edge of `day` or an earlier day can fall.
    [[nodiscard]] Instant latest_of(LocalDay day) const { return zone.start_of(day + date::days{2}) + slack; }
};

Timetable::Timetable(const ScheduleConfig& schedule, const SiteConfig& site, std::string_view salt)
    : Timetable(schedule, site, salt, nullptr) {}
Timetable::Timetable(const ScheduleConfig& schedule, const SiteConfig& site, std::string_view salt,
                     std::shared_ptr<SunDays> sun)
    : impl_(std::make_unique<Impl>(schedule, site, salt, std::move(sun))) {}
Timetable::~Timetable() = default;
Timetable::Timetable(Timetable&&) noexcept = default;
Timetable& Timetable::operator=(Timetable&&) noexcept = default;

namespace {

bool earlier(const Edge& a, const Edge& b) { return a.at < b.at; }

}  // namespace

std::optional<Edge> Timetable::next_after(Instant t) const {
    const Impl& impl = *impl_;
    const LocalDay first = impl.zone.day_of(t) - date::days{3};
    std::vector<Edge> found;
    std::optional<std::size_t> open_off;  // the last interval's off, while the next on may still overtake it
    for (LocalDay day = first; day <= first + date::days{reach_days}; day += date::days{1}) {
        if (impl.latest_of(day) <= t) {
            continue;  // all past: the sun need not be asked
        }
        for (const Edge& e : impl.day_edges(day)) {
            // Intervals that meet run on as one: the earlier off is dropped.
            if (e.kind == EdgeKind::on && open_off && found[*open_off].at >= e.at) {
                found.erase(found.begin() + static_cast<std::ptrdiff_t>(*open_off));
            }
            found.push_back(e);
            open_off = e.kind == EdgeKind::off ? std::optional<std::size_t>(found.size() - 1) : std::nullopt;
        }
        const Instant settled = impl.earliest_of(day + date::days{1});
        std::optional<Edge> best;
        for (const Edge& e : found) {
            if (e.at > t && e.at < settled && (!best || earlier(e, *best))) {
                best = e;
            }
        }
        if (best) {
            return best;
        }
    }
    return std::nullopt;
}

std::optional<Edge> Timetable::last_at_or_before(Instant t) const {
    const Impl& impl = *impl_;
    const LocalDay first = impl.zone.day_of(t) + date::days{2};
    std::vector<Edge> found;
    std::optional<Instant> later_on;  // the on of the interval after those looked at so far
    for (LocalDay day = first; day >= first - date::days{reach_days}; day -= date::days{1}) {
        if (impl.earliest_of(day) > t) {
            continue;  // all to come
        }
        const std::vector<Edge> edges = impl.day_edges(day);
        for (const Edge& e : edges) {
            if (e.kind == EdgeKind::off && later_on && e.at >= *later_on) {
                continue;
            }
            found.push_back(e);
        }
        if (!edges.empty() && edges.front().kind == EdgeKind::on) {
            later_on = edges.front().at;
        }
        const Instant settled = impl.latest_of(day - date::days{1});
        std::optional<Edge> best;
        for (const Edge& e : found) {
            if (e.at <= t && e.at >= settled && (!best || !earlier(e, *best))) {
                best = e;
            }
        }
        if (best) {
            return best;
        }
    }
    return std::nullopt;
}

std::string iso8601(const Edge& edge) {
    const date::local_seconds local{(edge.at + edge.utc_offset).time_since_epoch()};
    std::ostringstream out;
    const seconds offset = edge.utc_offset;
    date::to_stream(out, "%FT%T%Ez", local, nullptr, &offset);
    return out.str();
}

}  // namespace orvaned
