#include "config/background_read.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace orvaned {

BackgroundRead::BackgroundRead(boost::asio::io_context& io, Read read) : io_(io), read_(std::move(read)) {}

BackgroundRead::~BackgroundRead() { reader_.join(); }

void BackgroundRead::start() {
    if (reading_) {
        again_ = true;
        return;
    }
    reading_ = true;
    // The loop is kept from running out of work while the file is read.
    boost::asio::post(reader_, [this, work = boost::asio::make_work_guard(io_)] {
        boost::asio::post(io_, [this, outcome = read_()] {
            reading_ = false;
            outcome();
            if (again_) {
                again_ = false;
                start();
            }
        });
    });
}

}  // namespace orvaned
