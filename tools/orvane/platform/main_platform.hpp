// What main does differently on each platform: the standard streams, the
// stop signals or console events, and the monitor. One implementation per
// platform: main_posix.cpp, main_windows.cpp. Only main includes this.
#ifndef ORVANE_TOOLS_MAIN_PLATFORM_HPP
#define ORVANE_TOOLS_MAIN_PLATFORM_HPP

#include "monitor.hpp"
#include "write_guard.hpp"

namespace orvane::cli::platform {

// Makes the standard streams fit for use before anything is opened; false
// when that failed and the program must end.
bool prepare_standard_streams();

// Whether standard input is a terminal (a batch typed line by line).
bool input_is_terminal();

// The guard for each packet's write against an interruption, or nullptr
// where none is needed. Installs what catches the interruption.
WriteGuard* interruption_guard();

// `orvane monitor` with the stop signals; returns the exit status.
int monitor(const MonitorOptions& options);

} // namespace orvane::cli::platform

#endif
