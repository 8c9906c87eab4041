// What `orvane monitor --help` says below its options: the two ways to give
// the monitor a line, and examples.
#ifndef ORVANE_TOOLS_MONITOR_MONITOR_HELP_HPP
#define ORVANE_TOOLS_MONITOR_MONITOR_HELP_HPP

#include <string_view>

namespace orvane::cli {

// Holds the help text as one constant, joined from adjacent literals when compiled, so each line
// needs its own "\n". Its statements describe behaviour set elsewhere and have to change with it:
// monitor() announces the path before anything else, SerialLine opens the port for reading only,
// and the loop only reads from the line. The examples use the option names as a user types them.
inline constexpr std::string_view monitor_help =
    "The monitor takes the card's place: it reads what a host sends, shows each\n"
    "command with its time and the relays it leaves on, off or unknown, and\n"
    "never writes to the line.\n"
    "\n"
    "--virtual creates a pseudo-terminal that stands in for a card. Its path is\n"
    "the first line printed (--link makes a symlink to it); a host opens that\n"
    "path as it would a serial port. No hardware is needed.\n"
    "\n"
    "To watch a real line, give the monitor a port of its own: a second serial\n"
    "adapter whose receive wire joins the card's line (the host's transmit\n"
    "wire and ground), or a loop-back (null-modem) cable between the host's\n"
    "port and the second one in place of the card. The port is read at the\n"
    "card's settings (2400 baud, 8N1, raw).\n"
    "\n"
    "Examples:\n"
    "  orvane monitor --virtual --link /tmp/card   # then: orvane --port /tmp/card set 1 3\n"
    "  orvane monitor --port /dev/ttyUSB1          # a second adapter on the card's line\n"
    "  orvane monitor --virtual --json             # one JSON object per line\n";

} // namespace orvane::cli

#endif
