// main's part on Windows: Ctrl-C, which must not end the process while a
// packet is being written, and no monitor.
#include "main_platform.hpp"

#include "command_line.hpp"

#include <atomic>
#include <cstdio>

#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace orvane::cli::platform {
namespace {

// Windows ends a process on Ctrl-C from another thread, at any point: in
// the middle of WriteFile, the port would be closed with part of a packet
// sent. So the console handler ends the process itself only while no
// packet is being written; during one, it marks the stop and the packet's
// end() ends the process. Either way the exit status is the one Windows
// gives a process that Ctrl-C ended. (main flushes each line it prints, so
// nothing waits in a buffer; flushing here could wait on main's lock.)
void end_by_ctrl_c() {
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

enum State : int { idle, writing, stopping };
std::atomic<int> state{idle};
std::atomic<bool> stop_asked{false};

BOOL WINAPI on_console_event(DWORD event) {
    stop_asked.store(true);
    int expected = idle;
    const bool ctrl_c = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (state.compare_exchange_strong(expected, stopping)) {
        // Nothing on its way out, and no packet can start now.
        if (ctrl_c) {
            end_by_ctrl_c();
        }
        return FALSE;
    }
    if (ctrl_c) {
        return TRUE; // end() ends the process once the packet is out
    }
    // Closing the console, logging off, shutting down: the process ends
    // when this returns, so wait (a few seconds at most) for the packet.
    for (int i = 0; i < 300 && state.load() == writing; ++i) {
        Sleep(10);
    }
    return FALSE;
}

class ConsoleGuard final : public WriteGuard {
public:
    bool begin() noexcept override {
        int expected = idle;
        return !stop_asked.load() && state.compare_exchange_strong(expected, writing);
    }
    void end() noexcept override {
        state.store(idle);
        if (stop_asked.load()) {
            end_by_ctrl_c();
        }
    }
};

} // namespace

bool prepare_standard_streams() {
    return true;
}

bool input_is_terminal() {
    return _isatty(_fileno(stdin)) != 0;
}

WriteGuard* interruption_guard() {
    static ConsoleGuard guard;
    if (SetConsoleCtrlHandler(on_console_event, TRUE) == 0) {
        return nullptr; // the default: Ctrl-C ends the process wherever it is
    }
    return &guard;
}

int monitor(const MonitorOptions& /*options*/) {
    std::fputs("orvane: the monitor runs on Linux only\n", stderr);
    return exit_usage;
}

} // namespace orvane::cli::platform
