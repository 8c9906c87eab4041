#include "core/events.hpp"

#include <algorithm>
#include <utility>

namespace orvaned {

struct Subscription::Entry {
    Listener listener;
    bool active = true;
};

Subscription::~Subscription() { reset(); }

Subscription::Subscription(Subscription&& other) noexcept : entry_(std::exchange(other.entry_, {})) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::exchange(other.entry_, {});
    }
    return *this;
}

void Subscription::reset() {
    // The feed drops inactive entries at its next publish; the listener may
    // hold what is being destroyed, so it is not called again.
    if (const auto e = std::exchange(entry_, {}).lock()) {
        e->active = false;
        e->listener = nullptr;
    }
}

Subscription EventFeed::subscribe(Listener listener) {
    auto entry = std::make_shared<Subscription::Entry>();
    entry->listener = std::move(listener);
    entries_.push_back(entry);
    return Subscription(entry);
}

void EventFeed::publish(const GatewayEvent& event) {
    std::erase_if(entries_, [](const auto& e) { return !e->active; });
    // A listener may subscribe or unsubscribe others while it is told: the
    // ones there now are told, unless they leave first.
    const auto now = entries_;
    for (const auto& e : now) {
        if (e->active) {
            // Held while it runs: unsubscribing from within clears it.
            const Listener listener = e->listener;
            listener(event);
        }
    }
}

}  // namespace orvaned
