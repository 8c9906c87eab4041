// The monitor's loop: reads the line into the decoder, tells the decoder
// when the line is quiet, writes the outputs as their readers take them,
// and ends at once on a stop signal, whatever it was waiting for.
#ifndef ORVANE_TOOLS_MONITOR_LINE_LOOP_HPP
#define ORVANE_TOOLS_MONITOR_LINE_LOOP_HPP

#include "decoder.hpp"
#include "failure.hpp"
#include "output.hpp"
#include "virtual_card.hpp"

#include <chrono>
#include <string>

namespace orvane::cli {

struct LoopInput {
    int line = -1;                     // where the host's bytes arrive
    std::string path;                  // its name, printable, for messages
    const VirtualCard* card = nullptr; // a virtual card: hosts closing it
    int stop = -1;                     // readable when the monitor is to stop
};

// Runs until the stop descriptor is readable (none) or something fails.
MaybeFailure run_line_loop(const LoopInput& in, Decoder& decoder, Output& out, Output& err);

// Writes what the outputs hold, giving up on a stop signal or after
// `patience`: a reader that takes nothing must not keep the monitor from
// ending.
void drain(Output& out, Output& err, int stop, std::chrono::milliseconds patience);

} // namespace orvane::cli

#endif
