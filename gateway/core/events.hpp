// What the gateway tells as it happens: relays and ports that changed, the
// audit log's rows and a new configuration. Front ends subscribe on the
// event loop; each is told in order, at once, while the board already shows
// the change.
#ifndef ORVANE_GATEWAY_EVENTS_HPP
#define ORVANE_GATEWAY_EVENTS_HPP

#include "store/store.hpp"

#include <algorithm>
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
    // What a feed keeps of a listener; the handle only ends it.
    struct Entry {
        virtual ~Entry() = default;
        bool active = true;
        // Drops the listener, which may hold what is being destroyed.
        virtual void clear() = 0;
    };

    Subscription() = default;
    explicit Subscription(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    void reset();
    std::weak_ptr<Entry> entry_;
};

// Listeners of one kind of event, told in order on the event loop.
template <class E>
class Feed {
public:
    using Listener = std::function<void(const E&)>;

    [[nodiscard]] Subscription subscribe(Listener listener) {
        auto entry = std::make_shared<Held>();
        entry->listener = std::move(listener);
        entries_.push_back(entry);
        return Subscription(entry);
    }

    void publish(const E& event) {
        std::erase_if(entries_, [](const auto& e) { return !e->active; });
        // A listener may subscribe or unsubscribe others while it is told:
        // the ones there now are told, unless they leave first.
        const auto now = entries_;
        for (const auto& e : now) {
            if (e->active) {
                // Held while it runs: unsubscribing from within clears it.
                const Listener listener = e->listener;
                listener(event);
            }
        }
    }

private:
    struct Held final : Subscription::Entry {
        Listener listener;
        void clear() override { listener = nullptr; }
    };
    std::vector<std::shared_ptr<Held>> entries_;
};

using EventFeed = Feed<GatewayEvent>;

}  // namespace orvaned

#endif
