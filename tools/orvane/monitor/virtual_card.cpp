#include "virtual_card.hpp"

#include "card_line.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace orvane::cli {

MaybeFailure VirtualCard::open() {
    master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0 ||
        ptsname_r(master_.get(), name, sizeof name) != 0) {
        return failed("cannot create a pseudo-terminal");
    }
    path_ = name;
    slave_ = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    if (!slave_ || tcgetattr(slave_.get(), &t) != 0) {
        return failed("cannot open " + path_);
    }
    orvane::detail::make_card_line(t);
    if (tcsetattr(slave_.get(), TCSANOW, &t) != 0) {
        return failed("cannot set up " + path_);
    }
    // A host marks the port exclusive while it has it open. The library
    // lifts the mark when it closes, but a host that dies without closing
    // leaves it behind on a terminal that this end keeps alive, refusing
    // every later open but root's; so the mark is lifted whenever a host's
    // end is released.
    watch_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch_ || inotify_add_watch(watch_.get(), name, IN_CLOSE_WRITE) < 0) {
        return failed("cannot watch " + path_ + " for hosts closing it");
    }
    return std::nullopt;
}

void VirtualCard::host_closed() const {
    alignas(inotify_event) char events[4096];
    while (::read(watch_.get(), events, sizeof events) > 0) {
    }
    (void)ioctl(slave_.get(), TIOCNXCL);
}

} // namespace orvane::cli
