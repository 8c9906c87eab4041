#include "monitor.hpp"

#include "card_link.hpp"
#include "decoder.hpp"
#include "event_printer.hpp"
#include "line_loop.hpp"
#include "output.hpp"
#include "printable.hpp"
#include "read_times.hpp"
#include "serial_line.hpp"
#include "virtual_card.hpp"

#include <chrono>
#include <filesystem>

#include <unistd.h>

namespace orvane::cli {
namespace {

// How long what is left to print may take once the monitor stops.
constexpr std::chrono::milliseconds last_words{1000};

void report(Output& err, const Failure& f) {
    std::string line = "orvane: " + f.what;
    if (f.error) {
        line += ": " + f.error.message();
    }
    err.append(line + "\n");
    if (!f.hint.empty()) {
        err.append("orvane: hint: " + f.hint + "\n");
    }
}

// A link that pointed elsewhere: hosts that open it now reach this monitor,
// and a monitor still running on the old terminal hears nothing through it.
std::string takeover_warning(const std::string& link, const std::string& old_target, const std::string& target) {
    std::error_code error;
    const bool alive = std::filesystem::exists(old_target, error);
    return "orvane: warning: --link " + commands::printable(link) + " pointed to " + commands::printable(old_target) +
           (alive ? " (another monitor's virtual card, perhaps still running)"
                  : " (which is gone: left behind by a monitor that was killed)") +
           "; it now points to " + target + "\n";
}

int monitor(const MonitorOptions& options, int stop, Output& out, Output& err) {
    VirtualCard card;
    SerialLine serial;
    LoopInput in;
    in.stop = stop;
    if (options.virtual_card) {
        if (const MaybeFailure f = card.open()) {
            report(err, *f);
            return 1;
        }
        in.line = card.fd();
        in.path = card.path();
        in.card = &card;
    } else {
        if (const MaybeFailure f = serial.open(options.port)) {
            report(err, *f);
            return 1;
        }
        in.line = serial.fd();
        in.path = commands::printable(options.port);
    }
    CardLink link;
    if (!options.link.empty()) {
        if (const MaybeFailure f = link.make(options.link, card.path())) {
            report(err, *f);
            return 1;
        }
    }
    // A script waits for these lines to learn where to send: the first
    // names the path and nothing else.
    Output& announce = options.json ? err : out;
    announce.append((options.virtual_card ? "virtual card: " : "listening on ") + in.path + "\n");
    if (!options.link.empty()) {
        announce.append("link: " + commands::printable(options.link) + "\n");
    }
    // After the lines a script waits for, so that they stay first.
    if (link.replaced()) {
        err.append(takeover_warning(options.link, *link.replaced(), card.path()));
    }

    ReadTimes times;
    EventPrinter printer(out, times, options.json);
    Decoder decoder(printer);
    const MaybeFailure failure = run_line_loop(in, decoder, times, out, err);
    decoder.finish();
    printer.summary();
    if (failure) {
        report(err, *failure);
        return 1;
    }
    return 0;
}

} // namespace

int run_monitor(const MonitorOptions& options, int stop) {
    Output out(STDOUT_FILENO);
    Output err(STDERR_FILENO);
    const int status = monitor(options, stop, out, err);
    drain(out, err, stop, last_words);
    return status;
}

} // namespace orvane::cli
