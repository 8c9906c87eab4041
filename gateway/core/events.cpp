#include "core/events.hpp"

#include <utility>

namespace orvaned {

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
        e->clear();
    }
}

}  // namespace orvaned
