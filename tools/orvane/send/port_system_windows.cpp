#include "port_system.hpp"

#include <algorithm>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace orvane::cli {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// "COM" and digits, in any case: "com3", "COM10".
bool is_com_name(const std::string& port) {
    return port.size() > 3 && upper(port[0]) == 'C' && upper(port[1]) == 'O' && upper(port[2]) == 'M' &&
           std::all_of(port.begin() + 3, port.end(), is_digit);
}

} // namespace

const char* const example_port = "COM3";

std::string system_port_name(const std::string& port) {
    // A bare COM10 would name a file COM10 in the current folder; the
    // device form reaches the port for COM1 to COM9 as well.
    return is_com_name(port) ? "\\\\.\\" + port : port;
}

bool is_busy(std::error_code error) noexcept {
    // A COM port is opened exclusively: the second opener is told "access
    // denied" (a sharing violation for some drivers).
    return error.category() == std::system_category() &&
           (error.value() == ERROR_ACCESS_DENIED || error.value() == ERROR_SHARING_VIOLATION);
}

} // namespace orvane::cli
