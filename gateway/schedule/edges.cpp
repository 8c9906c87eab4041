#include "schedule/edges.hpp"

// (being written)
namespace orvaned {

struct Timetable::Impl {};

Timetable::Timetable(const ScheduleConfig& /*schedule*/, const SiteConfig& /*site*/, std::string_view /*salt*/)
    : impl_(std::make_unique<Impl>()) {}
Timetable::~Timetable() = default;
Timetable::Timetable(Timetable&&) noexcept = default;
Timetable& Timetable::operator=(Timetable&&) noexcept = default;
std::optional<Edge> Timetable::next_after(Instant /*t*/) const { return std::nullopt; }
std::optional<Edge> Timetable::last_at_or_before(Instant /*t*/) const { return std::nullopt; }
std::string iso8601(const Edge& /*edge*/) { return {}; }

}  // namespace orvaned
