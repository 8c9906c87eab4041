// The gateway's log: one line on standard error, "orvaned: " first, where
// systemd's journal picks it up.
#ifndef ORVANE_GATEWAY_LOG_HPP
#define ORVANE_GATEWAY_LOG_HPP

#include <string_view>

namespace orvaned {

// Writes "orvaned: LINE" and a line end in one piece.
void log_line(std::string_view line);

}  // namespace orvaned

#endif
