// The schedules at start: a thousand timetables of mixed kinds (clock and
// sun times, random moves, days) built, and each one's next edge and the
// state it implies now worked out, as the gateway does when it starts.
#include "schedule/edges.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace orvaned;

constexpr int schedule_count = 1000;

const SiteConfig site{52.37, 4.90, "Europe/Amsterdam"};

std::vector<ScheduleConfig> mixed_schedules() {
    const TimeOfDay kinds_of_time[] = {
        {TimeAnchor::clock, 6 * 3600},   {TimeAnchor::clock, 23 * 3600 + 1800}, {TimeAnchor::sunset, -900},
        {TimeAnchor::sunrise, 600},      {TimeAnchor::clock, 2 * 3600 + 1800},  {TimeAnchor::sunset, 0},
    };
    const std::uint8_t days[] = {0x7f, 0x3e, 0x41, 0x2a};
    std::vector<ScheduleConfig> out;
    for (int i = 0; i < schedule_count; ++i) {
        ScheduleConfig s;
        s.name = "schedule ";
        s.name += std::to_string(i);
        s.relay = RelayTarget{"lights", 1 + i % 8};
        s.kind = i % 3 == 0 ? ScheduleKind::point : ScheduleKind::interval;
        s.on = kinds_of_time[i % 6];
        s.off = kinds_of_time[(i + 1) % 6];
        s.at = kinds_of_time[(i + 2) % 6];
        s.days = days[i % 4];
        s.random_s = i % 5 == 0 ? 900 : 0;
        out.push_back(s);
    }
    return out;
}

const Instant now = Instant{std::chrono::sys_days{std::chrono::year{2026} / 12 / 18}} + std::chrono::hours{9};

void start_up(benchmark::State& state, bool share_the_sun) {
    const std::vector<ScheduleConfig> schedules = mixed_schedules();
    for (auto _ : state) {
        const auto sun = share_the_sun ? sun_days(site) : nullptr;
        std::vector<Timetable> tables;
        tables.reserve(schedules.size());
        for (const ScheduleConfig& s : schedules) {
            tables.emplace_back(s, site, "orvaned", sun);
        }
        for (const Timetable& t : tables) {
            benchmark::DoNotOptimize(t.next_after(now));
            benchmark::DoNotOptimize(t.last_at_or_before(now));
        }
    }
    state.SetLabel(std::to_string(schedule_count) += " schedules");
}

// As the gateway builds them: one site's sun shared by its timetables.
void BM_StartSharingTheSun(benchmark::State& state) { start_up(state, true); }
// Each timetable working out the sun on its own.
void BM_StartEachOnItsOwn(benchmark::State& state) { start_up(state, false); }

BENCHMARK(BM_StartSharingTheSun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartEachOnItsOwn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
