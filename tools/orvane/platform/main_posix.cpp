// main's part on Linux: descriptors 0 to 2, the monitor's stop signals.
#include "main_platform.hpp"

#include "command_line.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace orvane::cli::platform {

// Descriptors 0, 1 and 2 that the program was started without are opened
// onto /dev/null. Otherwise the port (or the monitor's pseudo-terminal)
// would take one of their numbers and receive the program's own text.
bool prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is this one: those below are open.
        if (::open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

bool input_is_terminal() {
    return ::isatty(STDIN_FILENO) != 0;
}

// Each packet goes whole into the kernel's buffer in one write (see
// write_guard.hpp): SIGINT's default action ends the process between them.
WriteGuard* interruption_guard() {
    return nullptr;
}

// The monitor ends on SIGINT, SIGTERM or SIGHUP. They are blocked and
// arrive on a descriptor that the monitor waits on with all else, so that
// one ends it at once, whatever it waits for. A reader of its output that
// goes away ends it through a failed write, not SIGPIPE.
int monitor(const MonitorOptions& options) {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, s);
    }
    const UniqueFd stop(sigprocmask(SIG_BLOCK, &stops, nullptr) == 0 ? signalfd(-1, &stops, SFD_CLOEXEC) : -1);
    if (!stop) {
        std::fprintf(stderr, "orvane: cannot set up the stop signals: %s\n",
                     std::error_code(errno, std::generic_category()).message().c_str());
        return exit_failed;
    }
    return run_monitor(options, stop.get());
}

} // namespace orvane::cli::platform
