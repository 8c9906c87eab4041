// How the gateway answers an operation: what came of it, in words a person
// reads, and the data a front end shows. Front ends turn it into their own
// answers (http/http_face.cpp) or tell and log it (mqtt/mqtt_bridge.cpp).
#ifndef ORVANE_GATEWAY_RESULT_HPP
#define ORVANE_GATEWAY_RESULT_HPP

#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvaned {

enum class Status {
    sent,          // on the line (and its rows on disk)
    queued,        // taken, not waited for: position and expected_ms
    latched,       // refused: an emergency stop latches the port
    full,          // refused: the port's queue is full; retry_after_ms
    offline,       // refused or failed: the port cannot write
    cancelled,     // dropped from the queue by an emergency stop
    stopping,      // not sent: the gateway stops
    invalid,       // refused: the request contradicts itself
    not_recorded,  // a re-arm the store cannot record: the latch stays
};

// One port's part of a stop of every port.
struct PortStop {
    std::size_t port = 0;
    bool stopped = false;
};

struct Result {
    Status status = Status::sent;
    std::string detail;  // why, for anything but sent and queued
    // The card or port the answer is about: a card's answer shows its
    // relays, a port's the time its packet went out and its latch.
    std::optional<std::size_t> card;
    std::optional<std::size_t> port;
    std::vector<RelayRecord> relays;     // the card's relays when it was sent
    std::optional<std::int64_t> sent_ms;  // a port's packet
    bool latched = false;                // the port's latch when it was sent
    std::size_t position = 0;            // queued: commands ahead of it
    std::int64_t expected_ms = 0;        // queued: until it is out
    std::int64_t retry_after_ms = 0;     // full: until the queue has room
    // Refused while latched: would pass after a re-arm.
    bool rearm_first = false;
    std::vector<PortStop> ports;  // a stop of every port: each one's part
    // The audit log has the command's row: it was queued (whatever came of
    // it). A refusal before that has none.
    bool recorded = false;
};

// Called exactly once, on the event loop (possibly later).
using Reply = std::function<void(Result)>;

}  // namespace orvaned

#endif
