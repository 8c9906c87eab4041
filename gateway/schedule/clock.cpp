/*
 * A wall-clock alarm on a Linux timerfd that the event loop waits on. wake_at stores the alarm,
 * arms the timer and makes sure one wait is pending; when the descriptor becomes readable, ready()
 * takes the alarm and calls it once, telling whether the time came or the system clock was set.
 * One alarm is held at a time, so a new one replaces the old.
 */
#include "schedule/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <algorithm>
#include <system_error>
#include <utility>

namespace orvaned {

namespace {

class TimerfdClock final : public WallClock {
public:
    explicit TimerfdClock(boost::asio::io_context& io) : fd_(io, open_timer()) {}

    WallTime now() const override { return std::chrono::system_clock::now(); }

    void wake_at(WallTime at, Alarm alarm) override {
        alarm_ = std::move(alarm);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        // A zero time would disarm the timer: the epoch itself has passed.
        const auto when = std::max<std::int64_t>(ns, 1);
        itimerspec due{};
        due.it_value.tv_sec = static_cast<time_t>(when / 1'000'000'000);
        due.it_value.tv_nsec = static_cast<long>(when % 1'000'000'000);
        // The time is absolute, so one already past fires at once. With the cancel flag, a jump of
        // the system clock makes the read in ready() fail with ECANCELED, which is passed on as
        // clock_set.
        if (::timerfd_settime(fd_.native_handle(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "timerfd_settime");
        }
        wait();
    }

    // A pending wait stays in place for the next wake_at; if it ends before that, ready() finds no
    // alarm and calls nothing.
    void cancel() override {
        alarm_ = nullptr;
        itimerspec off{};
        (void)::timerfd_settime(fd_.native_handle(), 0, &off, nullptr);
    }

private:
    static int open_timer() {
        const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "timerfd_create");
        }
        return fd;
    }

    void wait() {
        if (waiting_) {
            return;  // the wait under way serves the new alarm too
        }
        waiting_ = true;
        fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this](const boost::system::error_code& ec) {
                           // Cleared before ready() runs, so that a wake_at from inside the alarm
                           // can start a new wait.
                           waiting_ = false;
                           if (ec) {
                               return;  // the descriptor is closing
                           }
                           ready();
                       });
    }

    void ready() {
        std::uint64_t expirations = 0;
        const ssize_t n = ::read(fd_.native_handle(), &expirations, sizeof expirations);
        const bool set = n < 0 && errno == ECANCELED;
        if (n < 0 && !set) {
            // Woken with nothing to read (the alarm was set anew meanwhile).
            if (alarm_) {
                wait();
            }
            return;
        }
        // Taken out before the call, because the alarm may call wake_at, and clearing alarm_
        // afterwards would erase the new one.
        if (auto alarm = std::exchange(alarm_, nullptr)) {
            alarm(set ? Wake::clock_set : Wake::due);
        }
    }

    boost::asio::posix::stream_descriptor fd_;
    Alarm alarm_;
    bool waiting_ = false;
};

}  // namespace

std::unique_ptr<WallClock> system_wall_clock(boost::asio::io_context& io) { return std::make_unique<TimerfdClock>(io); }

}  // namespace orvaned
