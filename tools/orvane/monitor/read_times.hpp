// When the line's bytes were read: the time of each read, by the stream
// offset of its first byte, so that an event can carry the time its first
// byte arrived rather than the time its run ended.
#ifndef ORVANE_TOOLS_MONITOR_READ_TIMES_HPP
#define ORVANE_TOOLS_MONITOR_READ_TIMES_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace orvane::cli {

class ReadTimes {
public:
    using Time = std::chrono::system_clock::time_point;

    // The next `count` bytes of the stream were read at `at`.
    void read(std::size_t count, Time at);

    // When the byte at `offset` was read. A byte older than those kept
    // gets the oldest time kept; before any read, the time now.
    [[nodiscard]] Time of(std::uint64_t offset) const;

private:
    struct Read {
        std::uint64_t first; // offset of its first byte
        Time at;
    };
    std::deque<Read> reads_;
    std::uint64_t end_ = 0; // offset after the last byte read
};

} // namespace orvane::cli

#endif
