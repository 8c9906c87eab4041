#include "core/log.hpp"

#include <cstdio>
#include <string>

namespace orvaned {

void log_line(std::string_view line) {
    std::string text = "orvaned: ";
    text += line;
    text += '\n';
    // Standard error is where a failure would be told: a line it does not
    // take has nowhere else to go.
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace orvaned
