// The maximum on-time of a relay found on when its port opens: what is left
// of it, from the wall-clock times the gateway has recorded.
#ifndef ORVANE_GATEWAY_ON_TIME_HPP
#define ORVANE_GATEWAY_ON_TIME_HPP

#include <chrono>
#include <cstdint>

namespace orvaned {

// What is left at `now_ms` of `max_on_ms` for a relay recorded on since
// `since_ms` (milliseconds since the epoch): never more than `max_on_ms`,
// never less than nothing. A `since_ms` after `now_ms` (the clock was set
// back) counts as now, so the relay gets the whole limit and no more.
[[nodiscard]] std::chrono::milliseconds remaining_on_time(std::int64_t since_ms, std::int64_t now_ms,
                                                          std::int64_t max_on_ms);

}  // namespace orvaned

#endif
