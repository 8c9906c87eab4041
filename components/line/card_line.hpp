// The card's line in termios terms, for everything on this side that opens
// a serial port: raw (0x0D and 0x0A pass unchanged), 2400 baud both ways,
// 8 data bits, no parity, 1 stop bit, receiver on, modem lines ignored, no
// flow control of either kind.
#ifndef ORVANE_COMPONENTS_LINE_CARD_LINE_HPP
#define ORVANE_COMPONENTS_LINE_CARD_LINE_HPP

#include <termios.h>

namespace orvane::detail {

inline void make_card_line(termios& t) noexcept {
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
}

} // namespace orvane::detail

#endif
