// The clients of the event stream (WebSocket): each gets every message the
// gateway publishes, in order. A client that has gone is dropped.
#ifndef ORVANE_GATEWAY_STREAM_HUB_HPP
#define ORVANE_GATEWAY_STREAM_HUB_HPP

#include "http/http_types.hpp"

#include <memory>
#include <string>
#include <vector>

namespace orvaned {

class StreamHub {
public:
    void add(const std::shared_ptr<StreamPeer>& peer);
    void publish(const std::string& text);
    [[nodiscard]] std::size_t size() const;

private:
    std::vector<std::weak_ptr<StreamPeer>> peers_;
};

}  // namespace orvaned

#endif
