// One line of `orvane batch`: a command in the words of the command line,
// a pause, or nothing (blank, or only a comment).
#ifndef ORVANE_TOOLS_BATCH_HPP
#define ORVANE_TOOLS_BATCH_HPP

#include "send.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cli {

struct BatchLine {
    enum class Kind { nothing, commands, wait, bad };
    Kind kind = Kind::nothing;
    std::vector<Request> requests;      // Kind::commands: one per command
    std::chrono::milliseconds wait{0}; // Kind::wait
    std::string error;                  // Kind::bad: what is wrong
};

// Reads one line: "set 1 1-4", "wait 500", "# a comment". A # starts a
// comment anywhere in the line; words are separated by blanks.
BatchLine read_batch_line(std::string_view line);

} // namespace orvane::cli

#endif
