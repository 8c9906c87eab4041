/*
 * Reports to systemd through sd_notify; once ready() finds a watchdog interval, beat() rearms the
 * one timer at half of it until a wait ends with an error.
 */
#include "service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <chrono>

namespace orvaned {

void ServiceManager::ready() {
    sd_notify(0, "READY=1");
    if (sd_watchdog_enabled(0, &watchdog_usec_) > 0 && watchdog_usec_ > 0) {
        beat();
    }
}

void ServiceManager::stopping() { sd_notify(0, "STOPPING=1"); }

void ServiceManager::beat() {
    sd_notify(0, "WATCHDOG=1");
    watchdog_.expires_after(std::chrono::microseconds(watchdog_usec_ / 2));
    watchdog_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            beat();
        }
    });
}

}  // namespace orvaned
