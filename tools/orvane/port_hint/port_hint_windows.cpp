// Advice for a port that could not be opened on Windows, from the
// GetLastError() value that OpenDevice left.
#include "port_hint.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace orvane::cli {

std::string port_hint(const std::string& /*port*/, int error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such COM port; Device Manager lists them under Ports (COM & LPT)";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "another program holds the port; close it and try again";
    case ERROR_INVALID_NAME:
        return "not a port name; give COM3, or \\\\.\\COM10";
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
        return "this is not a serial port";
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BAD_COMMAND:
        return "the port has gone away; is the adapter still plugged in?";
    default: return "";
    }
}

} // namespace orvane::cli
