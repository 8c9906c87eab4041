// The gateway's relay board: its ports, their cards and each card's relays,
// with what the gateway knows of them and the timers that run for them.
// The gateway changes it on the event loop; front ends read it there.
#ifndef ORVANE_GATEWAY_BOARD_HPP
#define ORVANE_GATEWAY_BOARD_HPP

#include "config/config.hpp"
#include "line/port_line.hpp"
#include "store/store.hpp"
#include "store/store_writer.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvaned {

struct Relay {
    const RelaySettings* settings = nullptr;
    RelayRecord record;
    // The last on or off and since when, which "restore" switches back to.
    RelayRecord last_known;
    // The end of a pulse under way, and the maximum on-time.
    std::unique_ptr<boost::asio::steady_timer> pulse_end;
    std::unique_ptr<boost::asio::steady_timer> max_on;
    // When each timer switches the relay off (wall-clock ms), while it is
    // timed: what the page counts down to.
    std::optional<std::int64_t> pulse_off_ms;
    std::optional<std::int64_t> max_on_off_ms;

    [[nodiscard]] bool pulsing() const { return pulse_off_ms.has_value(); }
    [[nodiscard]] bool timed() const { return max_on_off_ms.has_value(); }
    // The earlier of the two: when the gateway will next switch it off.
    [[nodiscard]] std::optional<std::int64_t> off_at_ms() const {
        if (pulse_off_ms && max_on_off_ms) {
            return std::min(*pulse_off_ms, *max_on_off_ms);
        }
        return pulse_off_ms ? pulse_off_ms : max_on_off_ms;
    }
};

struct Card {
    const CardConfig* config = nullptr;
    std::uint64_t id = 0;  // the gateway's, for work that outlives a reload
    std::size_t port = 0;
    std::array<Relay, relays_per_card> relays{};  // relay 1 first

    [[nodiscard]] Relay& relay(int number) { return relays.at(static_cast<std::size_t>(number - 1)); }
    [[nodiscard]] const Relay& relay(int number) const { return relays.at(static_cast<std::size_t>(number - 1)); }
};

// What a port counts, for the metrics.
struct PortCounters {
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_failed = 0;
    // Emergency stops: from the request to the stop packet's start.
    static constexpr std::array<double, 9> latency_buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.125, 0.1375, 0.25, 1.0};
    std::array<std::uint64_t, latency_buckets.size()> estop_latency_counts{};
    std::uint64_t estops = 0;
    double estop_latency_sum = 0;
};

struct Port {
    const PortConfig* config = nullptr;
    std::uint64_t id = 0;  // the gateway's, for work that outlives a reload
    std::unique_ptr<PortLine> line;
    bool online = false;
    bool latched = false;
    StoreWriter::Ticket rearm = 0;  // a re-arm waiting for its row, or 0
    PortCounters counters;

    [[nodiscard]] std::size_t queue_length() const { return line ? line->queue_length() : 0; }
};

}  // namespace orvaned

#endif
