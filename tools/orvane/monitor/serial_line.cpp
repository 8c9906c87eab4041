/*
 * Opens a real port read-only and gives it the card's line settings, reporting the first step that
 * fails.
 */
#include "serial_line.hpp"

#include "card_line.hpp"
#include "port_hint.hpp"
#include "printable.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace orvane::cli {

MaybeFailure SerialLine::open(const std::string& port) {
    const std::string shown = commands::printable(port);
    // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK avoids waiting
    // for a carrier.
    fd_ = UniqueFd(::open(port.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_) {
        Failure f = failed("cannot open " + shown);
        f.hint = port_hint(port, f.error.value());
        return f;
    }
    termios t{};
    // Also turns away a path that opens but is no terminal.
    if (tcgetattr(fd_.get(), &t) != 0) {
        Failure f = failed("cannot use " + shown);
        f.hint = port_hint(port, f.error.value());
        return f;
    }
    orvane::detail::make_card_line(t);
    if (tcsetattr(fd_.get(), TCSANOW, &t) != 0) {
        return failed("cannot set up " + shown);
    }
    return std::nullopt;
}

} // namespace orvane::cli
