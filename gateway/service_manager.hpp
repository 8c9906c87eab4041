// What the service manager (systemd) is told: ready, stopping, and the
// watchdog's beats when it asks for them. Without a service manager this
// does nothing.
#ifndef ORVANE_GATEWAY_SERVICE_MANAGER_HPP
#define ORVANE_GATEWAY_SERVICE_MANAGER_HPP

#include <boost/asio/steady_timer.hpp>

#include <cstdint>

namespace boost::asio {
class io_context;
}

namespace orvaned {

class ServiceManager {
public:
    explicit ServiceManager(boost::asio::io_context& io) : watchdog_(io) {}

    // Ready to serve; the watchdog's beats start, at half its interval, from
    // the event loop, so that a stuck loop misses them.
    void ready();
    void stopping();

private:
    void beat();

    boost::asio::steady_timer watchdog_;
    std::uint64_t watchdog_usec_ = 0;
};

}  // namespace orvaned

#endif
