/*
 * Keeps weak references to the stream's clients, so the hub never keeps a closed one alive;
 * expired entries are swept out when a client is added or a message published.
 */
#include "http/stream_hub.hpp"

#include <algorithm>

namespace orvaned {

void StreamHub::add(const std::shared_ptr<StreamPeer>& peer) {
    std::erase_if(peers_, [](const auto& w) { return w.expired(); });
    peers_.push_back(peer);
}

std::size_t StreamHub::size() const {
    return static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), [](const auto& w) {
        return !w.expired();
    }));
}

void StreamHub::publish(const std::string& text) {
    bool gone = false;
    for (const auto& w : peers_) {
        if (const auto peer = w.lock()) {
            peer->send(text);
        } else {
            // Only noted here: erasing inside the loop would invalidate its iterators.
            gone = true;
        }
    }
    if (gone) {
        std::erase_if(peers_, [](const auto& w) { return w.expired(); });
    }
}

}  // namespace orvaned
