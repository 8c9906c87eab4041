// What the gateway tells as it happens: relays and ports that changed, the
// audit log's rows and a new configuration. Front ends subscribe on the
// event loop; each is told in order, at once, while the board already shows
// the change.
#ifndef ORVANE_GATEWAY_EVENTS_HPP
#define ORVANE_GATEWAY_EVENTS_HPP

#include "store/store.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace orvaned {

struct RelayChanged {
    std::size_t card = 0;
    RelayRecord relay;
};

// Online, latched or queue: read the port on the board.
struct PortChanged {
    std::size_t port = 0;
};

struct AuditEntry {
    Event event;
};

// The store's health: "" once writes go through again.
struct StoreHealth {
    std::string problem;
};

// A new configuration was taken: ports, cards, relay names or settings may
// differ, and indices told earlier may name others. Read the board afresh.
struct ConfigReloaded {};

using GatewayEvent = std::variant<RelayChanged, PortChanged, AuditEntry, StoreHealth, ConfigReloaded>;
using Listener = std::function<void(const GatewayEvent&)>;

// A listener's place: it is told nothing more once this is gone, even when
// it goes while an event is being told (or after the feed has gone).
class Subscription {
public:
    Subscription() = default;
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    friend class EventFeed;
    struct Entry;
    explicit Subscription(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
    void reset();
    std::weak_ptr<Entry> entry_;
};

class EventFeed {
public:
    [[nodiscard]] Subscription subscribe(Listener listener);
    void publish(const GatewayEvent& event);

private:
    std::vector<std::shared_ptr<Subscription::Entry>> entries_;
};

}  // namespace orvaned

#endif
