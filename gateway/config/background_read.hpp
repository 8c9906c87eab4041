// Reading a file on a thread of its own, so that the event loop never waits
// for the disk; what was read is handed to the loop.
#ifndef ORVANE_GATEWAY_BACKGROUND_READ_HPP
#define ORVANE_GATEWAY_BACKGROUND_READ_HPP

#include <boost/asio/thread_pool.hpp>

#include <functional>

namespace boost::asio {
class io_context;
}

namespace orvaned {

class BackgroundRead {
public:
    // `read` runs on the reader's thread and gives what then runs on `io`'s
    // loop with its outcome.
    using Read = std::function<std::function<void()>()>;
    BackgroundRead(boost::asio::io_context& io, Read read);
    // Waits for a read under way; its outcome is dropped.
    ~BackgroundRead();
    BackgroundRead(const BackgroundRead&) = delete;
    BackgroundRead& operator=(const BackgroundRead&) = delete;

    // Reads; asked again while a read is under way, reads once more after
    // that one, so the last change is never missed. On the loop.
    void start();

private:
    boost::asio::io_context& io_;
    const Read read_;
    bool reading_ = false;  // these two on the loop only
    bool again_ = false;
    boost::asio::thread_pool reader_{1};
};

}  // namespace orvaned

#endif
