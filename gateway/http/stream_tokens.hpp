// The event streams opened with a token, and the secret of each: a stream
// whose token is withdrawn (the tokens file re-read) is closed.
#ifndef ORVANE_GATEWAY_STREAM_TOKENS_HPP
#define ORVANE_GATEWAY_STREAM_TOKENS_HPP

#include "config/tokens.hpp"
#include "http/http_types.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvaned {

class StreamTokens {
public:
    // `tokens`: the gateway's, read again at each call; empty without a
    // tokens file, and then nothing is ever closed.
    explicit StreamTokens(const std::optional<Tokens>& tokens) : tokens_(tokens) {}

    // Once the handshake of a stream opened with `secret` is done: false,
    // and the stream closed (1008), when the token was withdrawn meanwhile.
    [[nodiscard]] bool admit(const std::shared_ptr<WebSocketPeer>& peer, std::string secret);

    // After the tokens were replaced: closes every stream whose token is no
    // longer among them.
    void tokens_changed();

private:
    const std::optional<Tokens>& tokens_;
    std::vector<std::pair<std::weak_ptr<WebSocketPeer>, std::string>> streams_;
};

}  // namespace orvaned

#endif
