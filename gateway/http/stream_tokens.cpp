/*
 * Remembers which secret opened each stream, holding the stream itself only weakly, and compares
 * those secrets with the current tokens at admission and after each change.
 */
#include "http/stream_tokens.hpp"

#include <string_view>

namespace orvaned {

namespace {

constexpr std::string_view token_withdrawn = "the token was withdrawn";

}  // namespace

bool StreamTokens::admit(const std::shared_ptr<WebSocketPeer>& peer, std::string secret) {
    if (!tokens_) {
        return true;
    }
    if (tokens_->find(secret) == nullptr) {
        peer->close_for_policy(std::string(token_withdrawn));
        return false;
    }
    // Sweeps out ended streams, so the list does not grow with every reconnection.
    std::erase_if(streams_, [](const auto& s) { return s.first.expired(); });
    streams_.emplace_back(peer, std::move(secret));
    return true;
}

void StreamTokens::tokens_changed() {
    std::erase_if(streams_, [this](const auto& s) {
        // The lock keeps the peer alive through the check and the close.
        const auto peer = s.first.lock();
        if (peer && tokens_ && tokens_->find(s.second) == nullptr) {
            peer->close_for_policy(std::string(token_withdrawn));
            return true;
        }
        return peer == nullptr;
    });
}

}  // namespace orvaned
